// tavik-replay's command line: exit codes, messages, and output files written whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "replay/Cli.h"
#include "replay/OutputFile.h"

#include "support/TempFolder.h"

using namespace replay;
namespace fs = std::filesystem;

namespace {

// Calls the replay tool's entry point in the test process with an argument list and two string
// streams, then checks the returned code, the captured text and the files left in a folder. A test
// usually writes a session file there, starts the tool through Run and inspects the results with
// Read and Outputs. Run empties the streams first, so they hold the text of the latest call only.
// Session files must end in .session, because Outputs counts other names as the tool's output.
class CommandLine : public tavik::test::TempFolderTest {
protected:
    // A file that cannot be opened reads as empty text, so a missing output shows as a failed
    // comparison in the caller.
    static std::string Read(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    int Run(const std::vector<std::string>& arguments)
    {
        out_.str("");
        err_.str("");
        return RunTool(arguments, out_, err_);
    }

    // Files in the folder besides the session files of the test.
    std::vector<std::string> Outputs() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            std::string name = entry.path().filename().string();
            // The length is tested first because size() - 8 is unsigned: for out.svg, with 7
            // characters, it would wrap to a huge position and substr would throw. A name that
            // short counts as output.
            if (name.size() < 8 || name.substr(name.size() - 8) != ".session") {
                names.push_back(name);
            }
        }
        // The directory iterator gives entries in no fixed order, and callers compare with a list
        // in alphabetical order.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::ostringstream out_, err_;
};

}  // namespace

TEST_F(CommandLine, BadInputGivesExitCodeTwoOneMessageAndNoOutput)
{
    struct Case {
        std::string text;
        std::string error;   // after "tavik-replay: <file>:"
    };
    // The number that starts an error is the line in the session text, counted from 1: shake
    // stands on the second line. The last case also names the earlier line whose time it falls
    // behind.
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
        // Searching backwards from position 0 can match only at the start, so this tests a prefix;
        // the message may go on after the expected text.
        EXPECT_EQ(message.rfind("tavik-replay: " + session + ":" + c.error, 0), 0u) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_EQ(out_.str(), "");
        EXPECT_TRUE(Outputs().empty());
    }
}

TEST_F(CommandLine, MissingSessionFileIsBadInput)
{
    EXPECT_EQ(Run({Path("absent.session"), "--svg", Path("out.svg")}), EXIT_BAD_INPUT);
    EXPECT_EQ(err_.str(), "tavik-replay: " + Path("absent.session") +
                              ": cannot read the session file: No such file or directory\n");
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(CommandLine, EarlierOutputSurvivesBadInput)
{
    Write("out.jsonl", "earlier journal\n");
    std::string session = Write("bad.session", "0,end,now\n");
    // The journal exists before the run, so opening it for writing before the session is parsed
    // would empty it and fail the next check.
    EXPECT_EQ(Run({session, "--journal", Path("out.jsonl")}), EXIT_BAD_INPUT);
    EXPECT_EQ(Read(Path("out.jsonl")), "earlier journal\n");
}

TEST_F(CommandLine, UsageErrors)
{
    // The session files here are valid, so it is the arguments that get refused. The resolutions
    // cover a missing value, a word, a point without digits on one side, a fourth decimal, a
    // negative number and a value just above 1000.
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
    EXPECT_EQ(Run({"--help"}), EXIT_REPLAYED);
    EXPECT_EQ(out_.str().rfind("usage: tavik-replay SESSION", 0), 0u);
}

TEST_F(CommandLine, MissingAgentModuleFailsBeforeAnyOutput)
{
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

    std::istringstream journal(Read(Path("out.jsonl")));
    std::string line;
    int lines = 0;
    while (std::getline(journal, line)) {
        ++lines;
        EXPECT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
    EXPECT_GT(lines, 3);
    // The closing brace and newline belong to the searched text, so a further field after the code
    // would fail the check.
    EXPECT_NE(Read(Path("out.jsonl")).find("{\"t\":1000,\"event\":\"input\",\"line\":3,\"input\":\"hotkey\",\"code\":244}\n"),
              std::string::npos);

    std::string svg = Read(Path("out.svg"));
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_NE(svg.find("Replay of short.session"), std::string::npos);
    EXPECT_NE(svg.find("display orientation"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

TEST_F(CommandLine, QuietPrintsNothing)
{
    // There is no end event, and the replay must still succeed.
    std::string session = Write("a.session", "0,hotkey,244\n");
    EXPECT_EQ(Run({session, "--quiet"}), EXIT_REPLAYED);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandLine, UnwritableOutputFailsWithoutLeavingAPartialFile)
{
    std::string session = Write("a.session", "0,hotkey,244\n");
    EXPECT_EQ(Run({session, "--quiet", "--svg", Path("missing-folder/out.svg")}), EXIT_FAILED);
    EXPECT_NE(err_.str().find(Path("missing-folder/out.svg") + ": cannot write: No such file or directory"),
              std::string::npos)
        << err_.str();
    // Subfolders are listed too, so creating the missing folder would also fail here.
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(CommandLine, OutputFileIsReplacedWhole)
{
    std::string error;
    // The old text is much longer than the new, so writing over it without truncation would leave
    // x characters behind.
    Write("out.txt", std::string(10000, 'x'));
    ASSERT_TRUE(WriteFileWhole(Path("out.txt"), "new\n", error)) << error;
    EXPECT_EQ(Read(Path("out.txt")), "new\n");
    EXPECT_EQ(Outputs(), std::vector<std::string>{"out.txt"});   // no temporary file left
    struct stat info {};
    ASSERT_EQ(stat(Path("out.txt").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IRGRP, 0u);   // not the private mode of a temporary file

    if (geteuid() != 0) {   // root writes into read-only folders
        // Only the folder refuses writes; the file keeps its own mode. The call must fail all the
        // same, because replacing the file whole needs a new entry in the folder.
        chmod(folder_.c_str(), 0555);
        // This check is non-fatal so that the folder's mode is restored even when it fails.
        EXPECT_FALSE(WriteFileWhole(Path("out.txt"), "newer\n", error));
        chmod(folder_.c_str(), 0755);
        EXPECT_EQ(Read(Path("out.txt")), "new\n");
    }
}

// The debounce of six 50 ms timer ticks takes 300 ms with exact timing and 375 ms with Windows'
// default system timer, whose ticks come every 15.625 ms: each 50 ms period ends at the fourth.
TEST_F(CommandLine, TimerResolutionShowsTheDebounceAsWindowsTimesIt)
{
    // The turn at 1000 ms falls exactly on a tick of the 15.625 ms timer, the 64th, so no part of
    // a tick is added: six periods of 62.5 ms end at 1375. With 1 ms ticks, 50 ms is a whole
    // number of ticks and the debounce still ends at 1300.
    const std::string session = Write("turn.session", "0,display,1280,800,0\n0,accel,-0.92,0.03,-0.33\n"
                                                      "1000,accel,0.04,-0.93,-0.30\n3000,end\n");
    struct Case {
        std::vector<std::string> options;
        const char* header;   // the line after the first, empty: none
        const char* debounce;
    };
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
        std::istringstream journal(Read(Path("out.jsonl")));
        std::vector<std::string> debounces;
        std::string line;
        while (std::getline(journal, line)) {
            if (line.find("\"event\":\"debounce\"") != std::string::npos && line.find("\"target\":1") != std::string::npos) {
                // The process field and what follows it are cut off and the brace is put back, so
                // the expected text need not name a process.
                const size_t process = line.find(",\"process\"");
                debounces.push_back(process == std::string::npos ? line : line.substr(0, process) + "}");
            }
        }
        // Comparing the whole list also demands exactly one debounce to target 1. The first case
        // has no options, so options[1] may be read only in the others.
        EXPECT_EQ(debounces, std::vector<std::string>{c.debounce}) << (c.options.empty() ? "" : c.options[1]);
    }
}
