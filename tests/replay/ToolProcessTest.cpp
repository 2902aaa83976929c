// tavik-replay as a process: input that can be read only once, standard output that fails, and
// the temporary files a signal would leave behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BuildPaths.h"

#include "support/Files.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;
using tavik::test::ReadFile;

namespace {

const std::string TOOL = tavik::build::REPLAY_PROGRAM;
const std::string DEMO = std::string(tavik::build::SOURCE_DIR) + "/examples/demo.session";

class ToolProcess : public tavik::test::TempFolderTest {
protected:
    // Runs a bash command line with TOOL standing for the tool and TMPDIR set to a folder of
    // the test's own; its standard error goes to err_. The exit code, or 128 + the signal.
    int Shell(std::string command)
    {
        for (size_t at; (at = command.find("TOOL")) != std::string::npos;) {
            command.replace(at, 4, TOOL);
        }
        fs::create_directories(Path("tmp"));
        const std::string line = "TMPDIR=" + Path("tmp") + " bash -c '" + command + "' 2>" + Path("err.txt");
        const int status = std::system(line.c_str());
        err_ = ReadFile(Path("err.txt"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The tool's temporary files in `folder`.
    static std::vector<std::string> Temporaries(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.find("tavik-replay") != std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }

    std::string err_;
};

}  // namespace

// The file is read twice (checked, then replayed): what can be read only once is copied first
// into TMPDIR, and the copy removed at the end. Each replays as the file itself does.
TEST_F(ToolProcess, InputThatCanBeReadOnlyOnceReplaysAsTheFile)
{
    ASSERT_EQ(Shell("TOOL " + DEMO + " --summary > " + Path("file.txt")), 0) << err_;
    const std::string expected = ReadFile(Path("file.txt"));
    ASSERT_NE(expected.find("rotations: 7"), std::string::npos) << expected;
    const std::string commands[] = {
        "cat " + DEMO + " | TOOL /dev/stdin --summary",
        "cat " + DEMO + " | TOOL - --summary",
        "TOOL - --summary < " + DEMO,
        "TOOL <(cat " + DEMO + ") --summary",
    };
    for (const std::string& command : commands) {
        EXPECT_EQ(Shell(command + " > " + Path("out.txt")), 0) << command << ": " << err_;
        EXPECT_EQ(ReadFile(Path("out.txt")), expected) << command;
        EXPECT_EQ(err_, "") << command;
        EXPECT_TRUE(Temporaries(Path("tmp")).empty()) << command;
    }
    // Messages name standard input as such, with the line.
    EXPECT_EQ(Shell("printf \"0,display,1280,800,0\\n5,shake\\n\" | TOOL - --quiet"), 2);
    EXPECT_EQ(err_.rfind("tavik-replay: standard input:2: unknown event \"shake\"", 0), 0u) << err_;
    EXPECT_TRUE(Temporaries(Path("tmp")).empty());
}

// A failed write to standard output fails the run (exit code 1, one message), whether the
// timeline, the summary, the usage or an output named "-" was being written.
TEST_F(ToolProcess, FailedWriteToStandardOutputIsAnError)
{
    const std::string commands[] = {
        "TOOL " + DEMO + " > /dev/full",
        "TOOL " + DEMO + " --summary > /dev/full",
        "TOOL " + DEMO + " --quiet --journal - > /dev/full",
        "TOOL --help > /dev/full",
    };
    for (const std::string& command : commands) {
        EXPECT_EQ(Shell(command), 1) << command;
        EXPECT_EQ(err_, "tavik-replay: standard output: cannot write: No space left on device\n") << command;
    }
}

// A device named as an output is written into, never replaced (as root, a rename would put a
// regular file in its place), and so is standard output's pipe named as /dev/stdout.
TEST_F(ToolProcess, DeviceOutputIsWrittenIntoNeverReplaced)
{
    EXPECT_EQ(Shell("TOOL " + DEMO + " --quiet --journal /dev/full"), 1);
    EXPECT_EQ(err_, "tavik-replay: /dev/full: cannot write: No space left on device\n");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_EQ(Shell("TOOL " + DEMO + " --quiet --journal /dev/stdout --svg /dev/null | cat > " + Path("out.txt")), 0)
        << err_;
    EXPECT_EQ(ReadFile(Path("out.txt")).rfind(R"({"t":0,)", 0), 0u);
    EXPECT_NE(ReadFile(Path("out.txt")).find(R"("event":"summary")"), std::string::npos);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// SIGINT and SIGTERM remove the temporary files (outputs beside their targets, the copy of the
// input in TMPDIR) and end the tool as the signal does.
TEST_F(ToolProcess, SignalsLeaveNoTemporaryFile)
{
    // An hour of reports, which takes long enough to replay for a signal to come in between.
    {
        std::ofstream session(Path("hour.session"));
        session << "0,display,1280,800,0\n";
        for (int i = 0; i < 360000; ++i) {
            session << i * 10 << ",accel," << (i / 500 % 2 == 0 ? "-0.92,0.03" : "0.04,-0.93") << ",-0.33\n";
        }
    }
    fs::create_directories(Path("tmp"));
    for (const int signal : {SIGINT, SIGTERM}) {
        for (const bool fromStandardInput : {false, true}) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                setenv("TMPDIR", Path("tmp").c_str(), 1);
                if (fromStandardInput) {   // a pipe that stays open: the copy of the input never ends
                    int ends[2];
                    if (pipe(ends) != 0 || dup2(ends[0], STDIN_FILENO) < 0) {
                        _exit(99);
                    }
                    (void)!write(ends[1], "0,display,1280,800,0\n", 21);
                }
                const std::string session = fromStandardInput ? "-" : Path("hour.session");
                execl(TOOL.c_str(), TOOL.c_str(), session.c_str(), "--quiet", "--journal", Path("out.jsonl").c_str(),
                      "--svg", Path("out.svg").c_str(), static_cast<char*>(nullptr));
                _exit(98);
            }
            const std::string folder = fromStandardInput ? Path("tmp") : folder_;
            bool seen = false;
            for (int i = 0; i < 20000 && !seen; ++i) {   // up to 20 s
                seen = !Temporaries(folder).empty();
                if (!seen) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            EXPECT_TRUE(seen) << "no temporary file appeared";
            kill(child, signal);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            EXPECT_TRUE(Temporaries(folder_).empty()) << signal;
            EXPECT_TRUE(Temporaries(Path("tmp")).empty()) << signal;
            EXPECT_FALSE(fs::exists(Path("out.jsonl")));
            EXPECT_FALSE(fs::exists(Path("out.svg")));
        }
    }
}
