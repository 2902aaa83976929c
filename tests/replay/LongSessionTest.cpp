// Long and compressed session files: read as a stream, checked whole before anything is
// replayed, the progress line on a terminal, and a chart that stays the same size for a day.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "replay/Chart.h"
#include "replay/Cli.h"
#include "replay/Session.h"
#include "replay/Timeline.h"

#include "support/Files.h"
#include "support/TempFolder.h"

using namespace replay;
namespace fs = std::filesystem;
using tavik::test::ReadFile;

namespace {

class LongSession : public tavik::test::TempFolderTest {
protected:
    std::string WriteCompressed(const std::string& name, const std::string& text) const
    {
        gzFile file = gzopen(Path(name).c_str(), "wb6");
        EXPECT_NE(file, nullptr);
        // In pieces, so that lines cross the reader's buffers as they would in a big file.
        for (size_t at = 0; at < text.size(); at += 7001) {
            const size_t count = std::min<size_t>(7001, text.size() - at);
            EXPECT_EQ(gzwrite(file, text.data() + at, static_cast<unsigned>(count)), static_cast<int>(count));
        }
        EXPECT_EQ(gzclose(file), Z_OK);
        return Path(name);
    }

    // Files in the folder other than sessions.
    std::vector<std::string> Outputs() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            std::string name = entry.path().filename().string();
            if (name.find(".session") == std::string::npos) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    int Run(const std::vector<std::string>& arguments, const Console& console = {})
    {
        out_.str("");
        err_.str("");
        return RunTool(arguments, out_, err_, console);
    }

    std::ostringstream out_, err_;
};

// A tablet turned now and then, at 100 Hz, with the sensor-wake key every 10 s: `reports` lines
// of reports after a display line, and the line number of the last.
std::string Reports(int reports)
{
    std::string text = "# generated\n0,display,1280,800,0\n";
    static const char* const attitudes[] = {"-0.98,0.05,-0.15", "0.04,-0.97,-0.18", "-0.97,0.02,-0.2", "0.03,0.96,-0.2"};
    for (int i = 0; i < reports; ++i) {
        const int time = i * 10;
        if (time % 10000 == 0) {
            text += std::to_string(time) + ",hotkey,247\n";
        }
        text += std::to_string(time) + ",accel," + attitudes[(time / 4000) % 4] + "\n";
    }
    return text;
}

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

// A bad line near the end of a long log: the message names it, and nothing is replayed or
// written, not even a journal begun as the replay would go.
TEST_F(LongSession, BadLineNearTheEndGivesTheErrorAndNoOutput)
{
    struct Case {
        std::string tail;
        std::string problem;
    };
    const Case cases[] = {
        {"399990,accel,0.1,0.2\n", "too few fields for \"accel\": expected T,accel,X,Y,Z"},
        {"399990,accel,0.1,0.2,-1\n399980,hotkey,247\n", "time 399980 goes backwards: expected 399990 or later"},
        {"399990,end\n399995,hotkey,247\n", "event after the end"},
        {"399990,accel,0.1,0.2,-1" + std::string(5000, ' ') + "\n", "line longer than 4096 characters"},
    };
    const std::string body = Reports(40000);
    for (const Case& c : cases) {
        const std::string text = body + c.tail;
        const int badLine = Lines(text);
        for (bool compressed : {false, true}) {
            std::string session = compressed ? WriteCompressed("long.session.gz", text) : Write("long.session", text);
            Write("out.jsonl", "earlier journal\n");
            EXPECT_EQ(Run({session, "--journal", Path("out.jsonl"), "--svg", Path("out.svg")}), EXIT_BAD_INPUT);
            const std::string message = err_.str();
            EXPECT_EQ(message.rfind("tavik-replay: " + session + ":" + std::to_string(badLine) + ": " + c.problem, 0), 0u)
                << message;
            EXPECT_EQ(Lines(message), 1) << message;
            EXPECT_EQ(out_.str(), "");
            EXPECT_EQ(Outputs(), std::vector<std::string>{"out.jsonl"});
            EXPECT_EQ(ReadFile(Path("out.jsonl")), "earlier journal\n");
            fs::remove(session);
        }
    }
}

// A compressed log replays to the very journal and timeline of its plain text.
TEST_F(LongSession, CompressedLogReplaysLikeItsPlainText)
{
    const std::string text = Reports(3000) + "# the keys\n31000,hotkey,246\n\n32000,hotkey,245\r\n40000,end\n";
    std::string plain = Write("day.session", text);
    std::string compressed = WriteCompressed("day.session.gz", text);
    ASSERT_EQ(Run({plain, "--journal", Path("plain.jsonl")}), EXIT_REPLAYED) << err_.str();
    std::string plainTimeline = out_.str();
    ASSERT_EQ(Run({compressed, "--journal", Path("compressed.jsonl")}), EXIT_REPLAYED) << err_.str();
    std::string compressedTimeline = out_.str();

    const std::string journal = ReadFile(Path("plain.jsonl"));
    EXPECT_GT(Lines(journal), 20);
    EXPECT_NE(journal.find("\"event\":\"display\""), std::string::npos) << journal;   // the agent turned it
    EXPECT_EQ(ReadFile(Path("compressed.jsonl")), journal);
    // The same but for the names of the files, in the first line and the last.
    auto withoutNames = [](std::string timeline, const std::string& session, const std::string& journal) {
        for (const std::string& name : {session, journal}) {
            for (size_t at; (at = timeline.find(name)) != std::string::npos;) {
                timeline.replace(at, name.size(), "NAME");
            }
        }
        return timeline;
    };
    EXPECT_EQ(withoutNames(compressedTimeline, compressed, Path("compressed.jsonl")),
              withoutNames(plainTimeline, plain, Path("plain.jsonl")));
    // Line numbers count the lines of the uncompressed text, comments and empty lines included.
    EXPECT_NE(compressedTimeline.find("00:31.000  log         [3007] hotkey service broadcasts 246"), std::string::npos)
        << compressedTimeline;
    EXPECT_NE(compressedTimeline.find("00:32.000  log         [3009] hotkey service broadcasts 245"), std::string::npos);
}

// What is wrong with a compressed file itself is bad input too.
TEST_F(LongSession, DamagedCompressedFilesAreBadInput)
{
    std::string whole = ReadFile(WriteCompressed("whole.session.gz", Reports(20000)));
    const struct {
        std::string name;
        std::string contents;
        std::string problem;
    } cases[] = {
        {"cut.session.gz", whole.substr(0, whole.size() / 2), "cannot read the session file: compressed data: "},
        {"plain.session.gz", "0,hotkey,247\n", "cannot read the session file: not gzip-compressed data"},
    };
    for (const auto& c : cases) {
        std::string session = Write(c.name, c.contents);
        EXPECT_EQ(Run({session, "--journal", Path("out.jsonl")}), EXIT_BAD_INPUT) << c.name;
        EXPECT_EQ(err_.str().rfind("tavik-replay: " + session + ": " + c.problem, 0), 0u) << err_.str();
        EXPECT_EQ(out_.str(), "");
        EXPECT_TRUE(Outputs().empty());
    }
}

// The progress line: only where standard error is a terminal, not with --quiet, and not before
// the replay has run two seconds. The clock here moves a second each time it is read.
TEST_F(LongSession, ProgressLineOnlyOnATerminal)
{
    std::string session = Write("long.session", Reports(12000));
    auto console = [](bool errIsTerminal) {
        Console result;
        result.errIsTerminal = errIsTerminal;
        result.seconds = [now = 0.0]() mutable { return now += 1; };
        return result;
    };
    ASSERT_EQ(Run({session}, console(true)), EXIT_REPLAYED) << err_.str();
    const std::string shown = err_.str();
    EXPECT_EQ(shown.rfind("\rreplayed ", 0), 0u) << shown;
    EXPECT_NE(shown.find(" of 01:59.990 ("), std::string::npos) << shown;
    EXPECT_NE(shown.find(" reports/s, about "), std::string::npos) << shown;
    EXPECT_NE(shown.find("replayed 01:59.990 of 01:59.990 (100%)"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");   // taken away at the end
    EXPECT_EQ(out_.str().find('\r'), std::string::npos);     // the timeline has none of it
    const std::string timeline = out_.str();

    ASSERT_EQ(Run({session}, console(false)), EXIT_REPLAYED);
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(out_.str(), timeline);
    ASSERT_EQ(Run({session, "--quiet"}, console(true)), EXIT_REPLAYED);
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(out_.str(), "");

    // A replay done within two seconds shows nothing.
    Console fast = console(true);
    fast.seconds = [] { return 5.0; };
    ASSERT_EQ(Run({session}, fast), EXIT_REPLAYED);
    EXPECT_EQ(err_.str(), "");
}

// Whether standard error is a terminal is what isatty says of it: a pseudo-terminal is one, a
// pipe is not.
TEST_F(LongSession, ConsoleOfATerminalAndOfAPipe)
{
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);

    Console console = ConsoleOf(pipeEnds[1], side);
    EXPECT_FALSE(console.outIsTerminal);
    EXPECT_TRUE(console.errIsTerminal);
    console = ConsoleOf(side, pipeEnds[1]);
    EXPECT_TRUE(console.outIsTerminal);
    EXPECT_FALSE(console.errIsTerminal);

    close(pipeEnds[0]);
    close(pipeEnds[1]);
    close(side);
    close(terminal);
}

// A day of reports keeps a bounded number of samples, with every stretch's extremes: a single
// spike in a day still shows, as do the lowest and highest values of each axis.
TEST(SampleReducer, KeepsExtremesOfEveryStretchWithinABound)
{
    SampleReducer reducer;
    const uint64_t day = 24ULL * 3600 * 1000;
    for (uint64_t time = 0; time < day; time += 100) {
        float wobble = static_cast<float>((time / 100) % 7) * 0.01f;
        ChartData::Sample sample{time, -0.5f + wobble, 0.5f - wobble, -1.0f, time < day / 2};
        if (time == 12345600) {
            sample.y = 3.5f;   // one knock
        }
        if (time == 50000000) {
            sample.z = -4.0f;
        }
        reducer.Add(sample);
    }
    std::vector<ChartData::Sample> samples = reducer.Samples();
    EXPECT_LE(samples.size(), 8 * SampleReducer::MAX_STRETCHES);
    EXPECT_GT(samples.size(), 1000u);
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.time < b.time; }));
    auto at = [&samples](uint64_t time) {
        return std::find_if(samples.begin(), samples.end(), [time](auto& s) { return s.time == time; });
    };
    ASSERT_NE(at(12345600), samples.end());
    EXPECT_EQ(at(12345600)->y, 3.5f);
    ASSERT_NE(at(50000000), samples.end());
    EXPECT_EQ(at(50000000)->z, -4.0f);
    EXPECT_EQ(samples.front().time, 0u);
    EXPECT_EQ(samples.back().time, day - 100);
    EXPECT_TRUE(samples.front().delivered);
    EXPECT_FALSE(samples.back().delivered);
    // Every stretch keeps its own lowest and highest X, so each pixel column still shows the wobble.
    size_t lows = 0, highs = 0;
    for (const auto& sample : samples) {
        lows += sample.x == -0.5f ? 1 : 0;
        highs += sample.x == -0.5f + 0.06f ? 1 : 0;
    }
    EXPECT_GE(lows, day / reducer.Width() / 2);
    EXPECT_GE(highs, day / reducer.Width() / 2);

    // A short log keeps every report.
    SampleReducer few;
    for (uint64_t time = 0; time < 5000; time += 10) {
        few.Add({time, 0.1f, 0.2f, static_cast<float>(time), true});
    }
    EXPECT_EQ(few.Samples().size(), 500u);
}

// A day's chart: its size does not grow with the turns and key presses, and every rotation,
// hold, lock and sleep is still marked (rotations within one pixel column share a mark that
// counts them).
TEST(DayChart, EveryRotationHoldLockAndSleepIsMarked)
{
    ChartData chart;
    const uint64_t day = 24ULL * 3600 * 1000;
    chart.endTime = day;
    chart.orientation.emplace_back(0, 0);
    for (uint64_t time = 5000; time < day; time += 5000) {
        chart.orientation.emplace_back(time, static_cast<uint32_t>(time / 5000 % 4));
        chart.rotations.push_back(time);
    }
    for (uint64_t time = 0; time < day; time += 10000) {
        chart.keys.push_back({time, 247, false});
    }
    chart.keys.push_back({3600000, 246, false});
    for (uint64_t time = 0; time < day; time += 1000) {
        chart.samples.push_back({time, -0.9f, 0.1f, -0.2f, true});
    }
    chart.holds.push_back({7200000, 7260000, "Viewer"});
    chart.sessionLocked.push_back({10000000, 10000400, "locked"});   // under a pixel wide
    chart.rotationLock.push_back({20000000, 30000000, "rotation lock"});
    chart.asleep.push_back({40000000, 40031000, "asleep"});
    chart.asleep.push_back({50000000, 50045000, "asleep"});

    const std::string svg = RenderChart(chart, "Replay of a day");
    EXPECT_LT(svg.size(), 400000u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    // Count the rotations the marks stand for.
    size_t rotations = 0, marks = 0;
    for (size_t at = 0; (at = svg.find("<title>", at)) != std::string::npos; ++at) {
        const std::string title = svg.substr(at + 7, svg.find("</title>", at) - at - 7);
        if (title.rfind("rotation at ", 0) == 0) {
            ++rotations;
            ++marks;
        } else if (title.find(" rotations, ") != std::string::npos) {
            rotations += std::stoul(title);
            ++marks;
        }
    }
    EXPECT_EQ(rotations, chart.rotations.size());
    EXPECT_LE(marks, 1100u);
    EXPECT_NE(svg.find("default orientation held 2:00:00.000 to 2:01:00.000 (Viewer)"), std::string::npos);
    EXPECT_NE(svg.find("session locked or disconnected 2:46:40.000 to 2:46:40.400 (locked)"), std::string::npos);
    EXPECT_NE(svg.find("rotation lock on 5:33:20.000 to 8:20:00.000"), std::string::npos);
    EXPECT_NE(svg.find("sensor watch asleep 11:06:40.000 to 11:07:11.000"), std::string::npos);
    EXPECT_NE(svg.find("sensor watch asleep 13:53:20.000 to 13:54:05.000"), std::string::npos);
    EXPECT_NE(svg.find("hotkey 246 at 1:00:00.000"), std::string::npos);
}
