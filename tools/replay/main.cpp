// tavik-replay: runs the agent over a recorded tablet session; see README.md.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "replay/Cli.h"
#include "replay/TempFiles.h"

int main(int argc, char** argv)
{
    replay::tempfiles::RemoveOnSignals();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int code = replay::RunTool(arguments, std::cout, std::cerr, replay::ConsoleOf(STDOUT_FILENO, STDERR_FILENO));
    // What standard output still holds, and its close: a full disk or a closed pipe is an error
    // here as anywhere else (RunTool has flushed its stream and checked it already).
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good();
    int saved = errno;
    bool closed = true;
    if (flushed && close(STDOUT_FILENO) != 0 && errno != EBADF) {
        closed = false;
        saved = errno;
    }
    if ((!flushed || !closed) && code == replay::EXIT_REPLAYED) {
        std::cerr << "tavik-replay: standard output: cannot write" << (saved != 0 ? ": " : "")
                  << (saved != 0 ? std::strerror(saved) : "") << "\n";
        code = replay::EXIT_FAILED;
    }
    return code;
}
