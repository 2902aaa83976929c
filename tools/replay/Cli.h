// The command line of tavik-replay, callable from tests.
#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace replay {

// Exit codes: 0 replayed, 1 the replay could not run or its output not be written, 2 bad input
// (usage, session file).
constexpr int EXIT_REPLAYED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_BAD_INPUT = 2;

// What the tool knows of where its output goes: whether standard output and standard error are
// terminals, and a clock of wall time in seconds. A replay that runs longer than about two
// seconds shows a progress line on standard error when that is a terminal (not with --quiet).
struct Console {
    bool outIsTerminal = false;
    bool errIsTerminal = false;
    // Standard output's descriptor, -1: none (an output file that is the same file as standard
    // output is then not known as it).
    int outDescriptor = -1;
    std::function<double()> seconds;   // empty: the steady clock
};

// The console of these file descriptors (isatty), with the steady clock.
Console ConsoleOf(int outDescriptor, int errDescriptor);

int RunTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
int RunTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, const Console& console);

}  // namespace replay
