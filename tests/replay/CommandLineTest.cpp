// tavik-replay's command line: exit codes, messages, and output files written whole or not at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "replay/Cli.h"
#include "replay/OutputFile.h"

#include "support/Files.h"
#include "support/ReplayTool.h"
#include "support/TempFolder.h"

using namespace replay;
namespace fs = std::filesystem;
using tavik::test::ReadFile;

namespace {

// Fixture for the tests below. A test writes session files into folder_, runs the tool with Run,
// then compares the returned exit code, the captured out_ and err_, and the files left behind.
// Several tests call Run repeatedly and compare the streams whole, so they rely on each run
// starting with empty ones.
class CommandLine : public tavik::test::ReplayToolTest {
protected:
    // Files in the folder besides the session files of the test.
    std::vector<std::string> Outputs() const
    {
        std::vector<std::string> names;
        // The iterator does not descend: a subfolder counts as one name, and what lies inside it
        // has to be checked separately.
        for (const auto& entry : fs::directory_iterator(folder_)) {
            std::string name = entry.path().filename().string();
            // The length test comes first because size() is unsigned: for "sub", 3 - 8 would wrap
            // to a huge position and substr would throw. ".session" has eight characters.
            if (name.size() < 8 || name.substr(name.size() - 8) != ".session") {
                names.push_back(name);
            }
        }
        // Directory order is unspecified, so the names are sorted to let tests compare against a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST_F(CommandLine, BadInputGivesExitCodeTwoOneMessageAndNoOutput)
{
    struct Case {
        std::string text;
        // Starts with the number of the offending line, so "2: unknown event" also checks that the
        // valid line before it was counted.
        std::string error;   // after "tavik-replay: <file>:"
    };
    // Each text breaks one rule. The last has two well-formed lines and fails on their order
    // alone: 400 comes after 500, and the message names the line that set the limit.
    const Case cases[] = {
        {"0,display,1280,800,0\n10,shake,1\n", "2: unknown event \"shake\""},
        {"0,accel,0.5,0.5\n", "1: too few fields for \"accel\": expected T,accel,X,Y,Z"},
        {"0,accel,0.5,0.5,17\n", "1: Z acceleration 17 is out of range: expected -16 to 16 g"},
        {"0,hotkey,2x3\n", "1: malformed hotkey code \"2x3\""},
        {"500,hotkey,243\n400,hotkey,243\n", "2: time 400 goes backwards: expected 500 or later (line 1)"},
    };
    for (const Case& c : cases) {
        std::string session = Write("bad.session", c.text);
        EXPECT_EQ(Run({session, "--journal", Path("out.jsonl"), "--svg", Path("out.svg")}), EXIT_BAD_INPUT) << c.text;
        const std::string message = err_.str();
        // rfind with position 0 can match only at index 0, which makes it a "starts with" test.
        // The tests below use the same idiom.
        EXPECT_EQ(message.rfind("tavik-replay: " + session + ":" + c.error, 0), 0u) << message;
        // A single newline means a single message: parsing stops at the first error and no usage
        // text follows.
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_EQ(out_.str(), "");
        EXPECT_TRUE(Outputs().empty());
    }
}

TEST_F(CommandLine, MissingSessionFileIsBadInput)
{
    EXPECT_EQ(Run({Path("absent.session"), "--svg", Path("out.svg")}), EXIT_BAD_INPUT);
    // The whole of err_ is compared, including the system's text for ENOENT. No line number
    // follows the file name, since no line was read.
    EXPECT_EQ(err_.str(), "tavik-replay: " + Path("absent.session") +
                              ": cannot read the session file: No such file or directory\n");
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(CommandLine, EarlierOutputSurvivesBadInput)
{
    // Stands in for the journal of a previous run. It would be lost if the tool opened or
    // truncated its output before the session had been parsed.
    Write("out.jsonl", "earlier journal\n");
    std::string session = Write("bad.session", "0,end,now\n");
    EXPECT_EQ(Run({session, "--journal", Path("out.jsonl")}), EXIT_BAD_INPUT);
    EXPECT_EQ(ReadFile(Path("out.jsonl")), "earlier journal\n");
}

TEST_F(CommandLine, UsageErrors)
{
    // The session files are written while this list is built, so they exist before the first Run
    // and a refusal cannot come from a missing file. Among the resolutions, "15." and ".5" lack
    // digits on one side of the point, and "15.6251" has a fourth decimal where 15.625 is accepted
    // further down. "1000.001" has three decimals as well, so it is its size that is refused.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--svg"},
        {Write("a.session", "0,end\n"), "--journal"},
        {Write("a.session", "0,end\n"), "--colour"},
        {Write("a.session", "0,end\n"), Write("b.session", "0,end\n")},
        {Write("a.session", "0,end\n"), "--timer-resolution"},
        {Write("a.session", "0,end\n"), "--timer-resolution", "fast"},
        {Write("a.session", "0,end\n"), "--timer-resolution", "15."},
        {Write("a.session", "0,end\n"), "--timer-resolution", ".5"},
        {Write("a.session", "0,end\n"), "--timer-resolution", "15.6251"},
        {Write("a.session", "0,end\n"), "--timer-resolution", "-1"},
        {Write("a.session", "0,end\n"), "--timer-resolution", "1000.001"},
    };
    for (const auto& arguments : cases) {
        EXPECT_EQ(Run(arguments), EXIT_BAD_INPUT);
        EXPECT_NE(err_.str().find("usage: tavik-replay SESSION"), std::string::npos) << err_.str();
        EXPECT_EQ(out_.str(), "");
    }
    // Help that was asked for is a success and goes to standard output, whereas the same usage
    // text after a mistake goes to standard error.
    EXPECT_EQ(Run({"--help"}), EXIT_REPLAYED);
    EXPECT_EQ(out_.str().rfind("usage: tavik-replay SESSION", 0), 0u);
}

TEST_F(CommandLine, MissingAgentModuleFailsBeforeAnyOutput)
{
    // The session is valid, so the absent module is the one thing that can fail. That gives
    // EXIT_FAILED, which the tests keep apart from EXIT_BAD_INPUT for faults in the session or the
    // arguments.
    std::string session = Write("a.session", "0,end\n");
    EXPECT_EQ(Run({session, "--agent", Path("none.so"), "--svg", Path("out.svg")}), EXIT_FAILED);
    EXPECT_NE(err_.str().find("the agent module \"" + Path("none.so") + "\" cannot be read"), std::string::npos);
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(CommandLine, WritesTimelineJournalAndChart)
{
    std::string session = Write("short.session", "# two key presses\n0,display,1280,800,0\n1000,hotkey,244\n2000,end\n");
    ASSERT_EQ(Run({session, "--journal", Path("out.jsonl"), "--svg", Path("out.svg")}), EXIT_REPLAYED) << err_.str();
    EXPECT_EQ(err_.str(), "");
    const std::string timeline = out_.str();
    EXPECT_EQ(timeline.rfind("Replay of " + session + ": 3 events, 00:02.000 of log\n", 0), 0u) << timeline;
    EXPECT_NE(timeline.find("00:01.000  log         [3] hotkey service broadcasts 244 (a code without an action)\n"),
              std::string::npos)
        << timeline;
    EXPECT_NE(timeline.find("TavikCtrl ended with exit code 0, nothing leaked\n"), std::string::npos) << timeline;
    EXPECT_NE(timeline.find("Journal (JSON Lines): " + Path("out.jsonl")), std::string::npos);
    EXPECT_NE(timeline.find("Chart (SVG): " + Path("out.svg")), std::string::npos);
    EXPECT_EQ(Outputs(), (std::vector<std::string>{"out.jsonl", "out.svg"}));

    std::istringstream journal(ReadFile(Path("out.jsonl")));
    std::string line;
    int lines = 0;
    while (std::getline(journal, line)) {
        ++lines;
        // Each line has to be an object of its own that opens with its time, as JSON Lines
        // requires; an array or an object spread over several lines would fail here.
        EXPECT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
    // Keeps the loop above from passing on an empty or nearly empty journal.
    EXPECT_GT(lines, 3);
    // The pattern runs from the opening brace to the newline, so it fixes the order of the fields
    // and allows no further field after the code.
    EXPECT_NE(ReadFile(Path("out.jsonl")).find("{\"t\":1000,\"event\":\"input\",\"line\":3,\"input\":\"hotkey\",\"code\":244}\n"),
              std::string::npos);

    std::string svg = ReadFile(Path("out.svg"));
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_NE(svg.find("Replay of short.session"), std::string::npos);
    EXPECT_NE(svg.find("display orientation"), std::string::npos);
    // "</svg>" and its newline are seven characters. Finding them at the very end shows that the
    // chart was written to its end.
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

TEST_F(CommandLine, QuietPrintsNothing)
{
    // The recording has no end event and is still replayed successfully.
    std::string session = Write("a.session", "0,hotkey,244\n");
    EXPECT_EQ(Run({session, "--quiet"}), EXIT_REPLAYED);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandLine, UnwritableOutputFailsWithoutLeavingAPartialFile)
{
    std::string session = Write("a.session", "0,hotkey,244\n");
    // The folder is deliberately not created. The session is good, so the result is EXIT_FAILED
    // and not EXIT_BAD_INPUT.
    EXPECT_EQ(Run({session, "--quiet", "--svg", Path("missing-folder/out.svg")}), EXIT_FAILED);
    EXPECT_NE(err_.str().find(Path("missing-folder/out.svg") + ": cannot write: No such file or directory"),
              std::string::npos)
        << err_.str();
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(CommandLine, OutputFileIsReplacedWhole)
{
    std::string error;
    // Far longer than the new text: writing over it in place without truncating would leave a tail
    // of x's after "new\n".
    Write("out.txt", std::string(10000, 'x'));
    ASSERT_TRUE(WriteFileWhole(Path("out.txt"), "new\n", error)) << error;
    EXPECT_EQ(ReadFile(Path("out.txt")), "new\n");
    EXPECT_EQ(Outputs(), std::vector<std::string>{"out.txt"});   // no temporary file left
    struct stat info {};
    ASSERT_EQ(stat(Path("out.txt").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IRGRP, 0u);   // not the private mode of a temporary file

    if (geteuid() != 0) {   // root writes into read-only folders
        // Without write permission on the folder no file can be created or renamed in it, although
        // out.txt itself stays writable. The expected failure therefore shows that the function
        // does not fall back to rewriting the file in place.
        chmod(folder_.c_str(), 0555);
        EXPECT_FALSE(WriteFileWhole(Path("out.txt"), "newer\n", error));
        // Restored before the next check, so that the folder can be changed again whatever that
        // check finds.
        chmod(folder_.c_str(), 0755);
        EXPECT_EQ(ReadFile(Path("out.txt")), "new\n");
    }
}

// The debounce of six 50 ms timer ticks takes 300 ms with exact timing and 375 ms with Windows'
// default system timer, whose ticks come every 15.625 ms: each 50 ms period ends at the fourth.
TEST_F(CommandLine, TimerResolutionShowsTheDebounceAsWindowsTimesIt)
{
    // The device turns at 1000 ms, which is also a tick of the coarse timer (64 x 15.625), so no
    // waiting for a first tick blurs the result. Six exact periods end at 1000 + 6 x 50 = 1300;
    // with coarse ticks each period lasts 4 x 15.625 = 62.5 ms, and the sixth ends at 1375.
    const std::string session = Write("turn.session", "0,display,1280,800,0\n0,accel,-0.92,0.03,-0.33\n"
                                                      "1000,accel,0.04,-0.93,-0.30\n3000,end\n");
    struct Case {
        std::vector<std::string> options;
        const char* header;   // the line after the first, empty: none
        const char* debounce;
    };
    // A resolution of 0 means the same as leaving the option out: exact timing and no header line.
    // With 1 ms ticks the header appears but the time stays 1300, because 50 ms is a whole number
    // of ticks.
    const Case cases[] = {
        {{}, "", R"({"t":1300,"event":"debounce","target":1,"alternate":-1,"outcome":"rotate"})"},
        {{"--timer-resolution", "0"}, "", R"({"t":1300,"event":"debounce","target":1,"alternate":-1,"outcome":"rotate"})"},
        {{"--timer-resolution", "15.625"},
         "System timer: ticks every 15.625 ms; timers, Sleep and time-outs end at its ticks",
         R"({"t":1375,"event":"debounce","target":1,"alternate":-1,"outcome":"rotate"})"},
        {{"--timer-resolution", "1"}, "System timer: ticks every 1 ms; timers, Sleep and time-outs end at its ticks",
         R"({"t":1300,"event":"debounce","target":1,"alternate":-1,"outcome":"rotate"})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {session, "--journal", Path("out.jsonl")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        // Fatal on purpose: after a failed run out.jsonl could be missing or still hold the
        // journal of the previous case.
        ASSERT_EQ(Run(arguments), EXIT_REPLAYED) << err_.str();
        std::istringstream timeline(out_.str());
        std::string first, second;
        std::getline(timeline, first);
        std::getline(timeline, second);
        if (*c.header != 0) {
            EXPECT_EQ(second, c.header);
        } else {
            EXPECT_EQ(second.rfind("System timer", 0), std::string::npos) << second;
        }
        std::istringstream journal(ReadFile(Path("out.jsonl")));
        std::vector<std::string> debounces;
        std::string line;
        while (std::getline(journal, line)) {
            if (line.find("\"event\":\"debounce\"") != std::string::npos && line.find("\"target\":1") != std::string::npos) {
                const size_t process = line.find(",\"process\"");
                // Drops everything from the "process" field on and puts the closing brace back, so
                // the comparison does not depend on that field's value.
                debounces.push_back(process == std::string::npos ? line : line.substr(0, process) + "}");
            }
        }
        // Comparing the whole list also requires exactly one such debounce. Options are either
        // empty or a name and a value, so options[1] is the resolution shown on failure.
        EXPECT_EQ(debounces, std::vector<std::string>{c.debounce}) << (c.options.empty() ? "" : c.options[1]);
    }
}

// An output that would overwrite the session file or the other output is refused before anything
// is read: the same file however it is named (another spelling, a symbolic or a hard link), a file
// not there yet named twice, and standard output twice or beside the timeline.
TEST_F(CommandLine, OutputsThatNameTheSessionOrEachOtherAreRefused)
{
    const std::string recording = "0,display,1280,800,0\n1000,hotkey,244\n2000,end\n";
    // The session and both links to it end in ".session", so Outputs() leaves them out and just
    // "sub" is expected below. That folder has to exist for the paths through "sub/.." to resolve.
    const std::string session = Write("victim.session", recording);
    fs::create_directory(Path("sub"));
    fs::create_symlink(session, Path("link.session"));
    fs::create_hard_link(session, Path("hard.session"));
    struct Case {
        std::vector<std::string> options;
        std::string message;   // after "tavik-replay: "
    };
    // same.out does not exist, so there is no device and inode to compare: the two spellings have
    // to be recognised by where they lead. For "-", --quiet settles the clash with the timeline
    // but not the one between two outputs.
    const Case cases[] = {
        {{"--journal", session}, "--journal " + session + " is the session file: name another file"},
        {{"--svg", session, "--quiet"}, "--svg " + session + " is the session file: name another file"},
        {{"--journal", Path("sub/../victim.session")},
         "--journal " + Path("sub/../victim.session") + " is the session file: name another file"},
        {{"--journal", Path("link.session")}, "--journal " + Path("link.session") + " is the session file: name another file"},
        {{"--svg", Path("hard.session")}, "--svg " + Path("hard.session") + " is the session file: name another file"},
        {{"--journal", Path("same.out"), "--svg", Path("same.out")},
         "--svg " + Path("same.out") + " is the file of --journal too: name another file"},
        {{"--journal", Path("same.out"), "--svg", Path("sub/../same.out")},
         "--svg " + Path("sub/../same.out") + " is the file of --journal too: name another file"},
        {{"--journal", "-", "--svg", "-", "--quiet"}, "--svg - is the file of --journal too: name another file"},
        {{"--journal", "-"}, "--journal - is standard output, which gets the timeline and the summary: add --quiet"},
        {{"--svg", "-", "--summary"}, "--svg - is standard output, which gets the timeline and the summary: add --quiet"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {session};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(Run(arguments), EXIT_BAD_INPUT) << c.message;
        EXPECT_EQ(err_.str(), "tavik-replay: " + c.message + "\n");
        EXPECT_EQ(out_.str(), "");
        // The content shows that nothing was written through any of the names. The link check
        // covers the other way to do damage, a rename that puts a regular file in the link's
        // place.
        EXPECT_EQ(ReadFile(session), recording);
        EXPECT_TRUE(fs::is_symlink(Path("link.session")));
        EXPECT_EQ(Outputs(), std::vector<std::string>{"sub"}) << c.message;
        EXPECT_TRUE(fs::is_empty(Path("sub")));
    }
}

// "-" is standard output: the journal or the chart alone, with --quiet.
TEST_F(CommandLine, DashIsStandardOutput)
{
    const std::string session = Write("a.session", "0,display,1280,800,0\n1000,hotkey,244\n2000,end\n");
    ASSERT_EQ(Run({session, "--quiet", "--journal", "-"}), EXIT_REPLAYED) << err_.str();
    // The first byte already belongs to the journal, so no timeline or other text is mixed into
    // the stream.
    EXPECT_EQ(out_.str().rfind(R"({"t":0,)", 0), 0u) << out_.str();
    EXPECT_NE(out_.str().find(R"("event":"summary")"), std::string::npos);
    ASSERT_EQ(Run({session, "--quiet", "--svg", "-"}), EXIT_REPLAYED) << err_.str();
    EXPECT_EQ(out_.str().rfind("<svg ", 0), 0u);
    // Also shows that "-" was not taken as the name of a file in the folder.
    EXPECT_TRUE(Outputs().empty());
}

// A symbolic link is followed: its target is replaced whole (beside itself, in its own folder),
// the link stays a link; a link to a file not there yet makes that file.
TEST_F(CommandLine, SymbolicLinkOutputWritesItsTarget)
{
    const std::string session = Write("a.session", "0,display,1280,800,0\n1000,hotkey,244\n2000,end\n");
    fs::create_directory(Path("real"));
    Write("real/earlier.jsonl", "earlier\n");
    fs::create_symlink(Path("real/earlier.jsonl"), Path("journal.jsonl"));
    // A relative target counts from the folder that holds the link, not from the working directory
    // of the process. Resolving it the wrong way would put new.svg elsewhere or fail.
    fs::create_symlink("real/new.svg", Path("chart.svg"));   // relative, and dangling
    ASSERT_EQ(Run({session, "--quiet", "--journal", Path("journal.jsonl"), "--svg", Path("chart.svg")}), EXIT_REPLAYED)
        << err_.str();
    EXPECT_TRUE(fs::is_symlink(Path("journal.jsonl")));
    EXPECT_TRUE(fs::is_symlink(Path("chart.svg")));
    EXPECT_NE(ReadFile(Path("real/earlier.jsonl")).find(R"("event":"summary")"), std::string::npos);
    EXPECT_EQ(ReadFile(Path("real/new.svg")).rfind("<svg ", 0), 0u);
    EXPECT_EQ(Outputs(), (std::vector<std::string>{"chart.svg", "journal.jsonl", "real"}));
    // Outputs() does not look into "real", and a leftover temporary file would lie there, beside
    // the targets, so that folder is listed separately.
    std::vector<std::string> real;
    for (const auto& entry : fs::directory_iterator(Path("real"))) {
        real.push_back(entry.path().filename().string());
    }
    std::sort(real.begin(), real.end());
    EXPECT_EQ(real, (std::vector<std::string>{"earlier.jsonl", "new.svg"}));   // no temporary file left
}

// A FIFO is no file to replace: it is written into, and stays a FIFO.
TEST_F(CommandLine, FifoOutputIsWrittenStraightThrough)
{
    const std::string session = Write("a.session", "0,display,1280,800,0\n1000,hotkey,244\n2000,end\n");
    ASSERT_EQ(mkfifo(Path("journal.fifo").c_str(), 0600), 0);
    // Both ends held here, so that the tool's open neither waits for a reader nor blocks its
    // writes (a short journal fits in the pipe).
    const int fifo = open(Path("journal.fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(Run({session, "--quiet", "--journal", Path("journal.fifo")}), EXIT_REPLAYED) << err_.str();
    struct stat info {};
    // lstat looks at the name itself. Had the tool renamed a finished file over it, the name would
    // now be a regular file and the pipe would have received nothing.
    ASSERT_EQ(lstat(Path("journal.fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    std::string journal;
    char buffer[4096];
    // This descriptor also holds the write end, so an empty pipe does not report end of file.
    // Since it is non-blocking, read returns -1 once the pipe is drained, and that ends the loop.
    // The run has to be over by then, or the journal could be read incomplete.
    for (ssize_t count; (count = read(fifo, buffer, sizeof(buffer))) > 0;) {
        journal.append(buffer, static_cast<size_t>(count));
    }
    close(fifo);
    EXPECT_EQ(journal.rfind(R"({"t":0,)", 0), 0u) << journal;
    EXPECT_NE(journal.find(R"("event":"summary")"), std::string::npos) << journal;
    EXPECT_EQ(Outputs(), std::vector<std::string>{"journal.fifo"});
}

// Every output is checked before the replay, so that a mistake in its name costs no replay and
// prints nothing: a folder that is not there, a folder as the file, a file as the folder.
TEST_F(CommandLine, OutputsAreCheckedBeforeTheReplay)
{
    const std::string session = Write("a.session", "0,display,1280,800,0\n1000,hotkey,244\n2000,end\n");
    fs::create_directory(Path("folder"));
    struct Case {
        std::string option, path, error;
    };
    // The last case uses the session, a regular file, as if it were a folder, which the system
    // reports as "Not a directory". "folder/" checks that a trailing slash gives the same answer
    // as the plain name.
    const Case cases[] = {
        {"--svg", Path("nodir/c.svg"), Path("nodir/c.svg") + ": cannot write: No such file or directory"},
        {"--journal", Path("nodir/c.jsonl"), Path("nodir/c.jsonl") + ": cannot write: No such file or directory"},
        {"--svg", Path("folder"), Path("folder") + ": cannot write: Is a directory"},
        {"--journal", Path("folder/"), Path("folder/") + ": cannot write: Is a directory"},
        {"--svg", session + "/c.svg", session + "/c.svg: cannot write: Not a directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run({session, c.option, c.path}), EXIT_FAILED) << c.path;
        EXPECT_EQ(err_.str(), "tavik-replay: " + c.error + "\n");
        // The timeline would normally be printed here, as --quiet is not given, so an empty stream
        // proves that the check came before the replay.
        EXPECT_EQ(out_.str(), "") << c.path;   // nothing replayed
        EXPECT_EQ(Outputs(), std::vector<std::string>{"folder"});
    }
    if (geteuid() != 0) {   // root writes into read-only folders
        // The folder exists but admits no new file, so looking for its existence is not enough:
        // the check made in advance has to cover permission too.
        chmod(Path("folder").c_str(), 0555);
        EXPECT_EQ(Run({session, "--svg", Path("folder/c.svg")}), EXIT_FAILED);
        chmod(Path("folder").c_str(), 0755);
        EXPECT_EQ(err_.str(), "tavik-replay: " + Path("folder/c.svg") + ": cannot write: Permission denied\n");
        EXPECT_EQ(out_.str(), "");
    }
}

// An empty file, or one with nothing but a header of comments, is no recording.
TEST_F(CommandLine, FileWithoutEventsIsBadInput)
{
    // Nothing at all, comments alone, and blank lines alone: each can be read without a syntax
    // error and still yields no event.
    for (const char* text : {"", "# TavikRecord\n# nothing recorded\n", "\n\n"}) {
        const std::string session = Write("empty.session", text);
        EXPECT_EQ(Run({session, "--journal", Path("out.jsonl"), "--svg", Path("out.svg")}), EXIT_BAD_INPUT) << text;
        EXPECT_EQ(err_.str().rfind("tavik-replay: " + session + ":", 0), 0u) << err_.str();
        // The line number before this text and the explanation in the parentheses are left open.
        EXPECT_NE(err_.str().find(": no event ("), std::string::npos) << err_.str();
        const std::string message = err_.str();
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_EQ(out_.str(), "");
        EXPECT_TRUE(Outputs().empty());
    }
}

// A recording whose last line lacks its newline was cut off there: the complete lines are
// replayed, the cut one is not, and the message, the summary and the journal say so; that is no
// failure.
TEST_F(CommandLine, CutRecordingIsReplayedUpToItsLastWholeLine)
{
    // "3000,hotkey,244" looks complete, but without its newline nothing shows that more digits
    // were not to follow, so it is dropped too. "30" taken as a time would go backwards from 1000,
    // yet it must not turn the run into bad input.
    for (const char* cut : {"3000,hot", "3000,hotkey,244", "30"}) {
        const std::string session = Write("cut.session", std::string("0,display,1280,800,0\n1000,hotkey,244\n") + cut);
        ASSERT_EQ(Run({session, "--journal", Path("out.jsonl")}), EXIT_REPLAYED) << cut << ": " << err_.str();
        EXPECT_EQ(err_.str(), "tavik-replay: " + session +
                                  ": the recording ends mid-line at line 3: replayed up to line 2\n");
        EXPECT_NE(out_.str().find("  flagged: none\n  the recording ends mid-line at line 3: replayed up to line 2\n"),
                  std::string::npos)
            << out_.str();
        EXPECT_EQ(out_.str().find("00:03.000"), std::string::npos) << out_.str();   // not replayed
        const std::string journal = ReadFile(Path("out.jsonl"));
        EXPECT_EQ(journal.find(R"("event":"input","line":3)"), std::string::npos) << journal;
        std::vector<std::string> lines;
        std::istringstream stream(journal);
        for (std::string line; std::getline(stream, line);) {
            lines.push_back(line);
        }
        // Fatal, because the next check indexes the last line but one, and size() - 2 would wrap
        // with fewer than two lines.
        ASSERT_GE(lines.size(), 2u);
        // Just before the summary, which stays the last line.
        EXPECT_NE(lines[lines.size() - 2].find(R"(,"event":"cut_off","line":3,"replayed_to_line":2})"), std::string::npos)
            << journal;
        EXPECT_NE(lines.back().find(R"(,"event":"summary")"), std::string::npos) << journal;
    }
}
