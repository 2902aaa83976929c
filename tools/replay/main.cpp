// tavik-replay: runs the agent over a recorded tablet session; see README.md.
#include <unistd.h>

#include <iostream>

#include "replay/Cli.h"

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return replay::RunTool(arguments, std::cout, std::cerr, replay::ConsoleOf(STDOUT_FILENO, STDERR_FILENO));
}
