// Reading a long session: one time format everywhere, a window into the session, and the summary.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "BuildPaths.h"
#include "replay/Chart.h"
#include "replay/Cli.h"
#include "replay/Timeline.h"

#include "support/Files.h"
#include "support/ReplayTool.h"
#include "support/TempFolder.h"

using namespace replay;
using tavik::test::ReadFile;
using tavik::test::ReadLines;

namespace {

// Built from the source folder, so the tests find the demo session whatever directory they are
// started in.
const std::string DEMO = std::string(tavik::build::SOURCE_DIR) + "/examples/demo.session";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number followed by " s" as a word: a time written in seconds.
bool HasSecondsText(const std::string& text)
{
    // Looks at three characters at a time: digit, space, s. "5 s" matches, while "5 steps" does
    // not, because the s is followed by another letter.
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        // The end-of-text test comes first so that text[i + 3] is read only when it exists. The
        // cast is needed because std::isalnum is undefined for negative char values.
        const bool wordEnds = i + 3 == text.size() || !(std::isalnum(static_cast<unsigned char>(text[i + 3])) ||
                                                        text[i + 3] == '_');
        if (IsDigit(text[i]) && text[i + 1] == ' ' && text[i + 2] == 's' && wordEnds) {
            return true;
        }
    }
    return false;
}

// Every longest run of digits, colons and points that holds a colon and a digit.
std::vector<std::string> ClockTexts(const std::string& text)
{
    std::vector<std::string> clocks;
    for (size_t i = 0; i < text.size();) {
        size_t end = i;
        while (end < text.size() && (IsDigit(text[end]) || text[end] == ':' || text[end] == '.')) {
            ++end;
        }
        const std::string run = text.substr(i, end - i);
        // A plain number such as "12.5" has no colon and is passed over, and so is a colon on its
        // own. Style text such as "width:2" would count, as ":2", and then fail the format check
        // in the chart test.
        if (run.find(':') != std::string::npos && run.find_first_of("0123456789") != std::string::npos) {
            clocks.push_back(run);
        }
        // When no run starts here `end` equals `i`, so the index has to move on by one or the loop
        // would never finish.
        i = end > i ? end : i + 1;
    }
    return clocks;
}

// "MM:SS.mmm", or "H:MM:SS.mmm" with any number of hours that does not start with 0.
bool IsTimelineTime(const std::string& text)
{
    // The length is checked first, which keeps the indexes up to 8 within the text. Only the shape
    // is checked, not that minutes and seconds stay below 60.
    const auto minutesForm = [](const std::string& t) {
        return t.size() == 9 && IsDigit(t[0]) && IsDigit(t[1]) && t[2] == ':' && IsDigit(t[3]) && IsDigit(t[4]) &&
               t[5] == '.' && IsDigit(t[6]) && IsDigit(t[7]) && IsDigit(t[8]);
    };
    if (minutesForm(text)) {
        return true;
    }
    const size_t colon = text.find(':');
    // No colon or no hours before it means neither form fits. The test for a leading 0 refuses
    // "0:12:34.567", which has to be written without its hours.
    if (colon == std::string::npos || colon == 0 || text[0] == '0') {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        if (!IsDigit(text[i])) {
            return false;
        }
    }
    // For "1:02:07.500" the part after the first colon is "02:07.500", nine characters in the
    // minutes form.
    return minutesForm(text.substr(colon + 1));
}

// Relies on "t" being the first key of a journal line, so that the first colon is the one before
// its number. std::stoull stops at the comma: {"t":55000,"event"... gives 55000. It throws if no
// number follows.
uint64_t TimeOf(const std::string& jsonLine)
{
    return std::stoull(jsonLine.substr(jsonLine.find(':') + 1));
}

class Replaying : public tavik::test::ReplayToolTest {};

}  // namespace

TEST(ParseTime, ReadsTheTimelinesOwnFormat)
{
    // The expected values follow from the fields: 14:30 is 14 * 60 + 30 = 870 seconds, and a bare
    // 90 is taken as seconds, although a field after a colon has to stay below 60. Fewer than
    // three decimals are filled up, so .5 is 500 ms; more than three are refused.
    struct Case {
        const char* text;
        bool ok;
        uint64_t milliseconds;
    } cases[] = {
        {"14:30", true, 870000},        {"02:07.500", true, 127500},   {"1:02:03.5", true, 3723500},
        {"90", true, 90000},            {"0", true, 0},                {"23:59:59.999", true, 86399999},
        {"1:60", false, 0},             {"1:02:60", false, 0},         {"1:2:3:4", false, 0},
        {"", false, 0},                 {"12.", false, 0},             {"1.2345", false, 0},
        {"-5", false, 0},               {"5 s", false, 0},             {"01:", false, 0},
        {":30", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects, so a ParseTime that returned true without
        // storing a result would be noticed.
        uint64_t milliseconds = 12345;
        EXPECT_EQ(ParseTime(c.text, milliseconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(milliseconds, c.milliseconds) << c.text;
            // What the timeline prints reads back as the same time.
            uint64_t again = 0;
            // For the input "90" the printed form is "01:30.000", a different text that has to
            // read back as the same 90000 ms.
            EXPECT_TRUE(ParseTime(FormatTime(milliseconds), again)) << FormatTime(milliseconds);
            EXPECT_EQ(again, milliseconds);
        }
    }
}

// Every time the chart prints, in its tooltips and on its axis, is written as the timeline
// writes it: a span's two ends alike.
TEST(ChartTimes, OneFormatForEveryTime)
{
    ChartData chart;
    // 10800500 ms, just over three hours, so the chart has to use both the form with hours and the
    // one without.
    chart.endTime = 3 * 3600 * 1000 + 500;
    chart.orientation = {{0, 0}, {1000, 1}, {1100, 2}};
    chart.rotations = {1000, 1100, 7300250};
    // The two 247 keys 10 ms apart have to share one tooltip, "2 sensor wakes", while 246 half a
    // second earlier keeps its own.
    chart.keys = {{61500, 246, false}, {62000, 247, false}, {62010, 247, false}, {4000000, 243, true}};
    chart.samples = {{0, -0.9f, 0.1f, -0.2f, true}, {chart.endTime, -0.9f, 0.1f, -0.2f, true}};
    chart.asleep.push_back({127500, 142000, "asleep"});
    // This span straddles the full hour by a millisecond on each side, so its two ends need
    // different forms: 59:59.999 and 1:00:00.001.
    chart.holds.push_back({3599999, 3600001, "Viewer"});
    chart.rotationLock.push_back({10000000, 10800500, "rotation lock"});

    const std::string svg = RenderChart(chart, "Replay of three hours");
    EXPECT_NE(svg.find("<title>sensor watch asleep 02:07.500 to 02:22.000 (asleep)</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>default orientation held 59:59.999 to 1:00:00.001 (Viewer)</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>rotation lock on 2:46:40.000 to 3:00:00.500 (rotation lock)</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>2 sensor wakes, 01:02.000 to 01:02.010</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>hotkey 246 at 01:01.500</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>rotation at 2:01:40.250</title>"), std::string::npos);

    // Nothing in seconds, and every clock-like text is one of the timeline's forms.
    EXPECT_FALSE(HasSecondsText(svg));
    size_t checked = 0;
    for (const std::string& text : ClockTexts(svg)) {
        EXPECT_TRUE(IsTimelineTime(text)) << text;
        ++checked;
    }
    // Guards the loop above against passing with little or nothing to check, for instance if the
    // chart stopped printing its times.
    EXPECT_GT(checked, 15u);
}

// A window's journal tells the state at its start first, then exactly what the whole replay's
// journal holds for that span (its end left out); its chart starts at the window.
TEST_F(Replaying, WindowTellsTheSameSpanAsTheWholeReplay)
{
    ASSERT_EQ(Run({DEMO, "--quiet", "--journal", Path("whole.jsonl")}), EXIT_REPLAYED) << err_.str();
    ASSERT_EQ(Run({DEMO, "--from", "00:55", "--to", "01:40.5", "--journal", Path("window.jsonl"), "--svg",
                   Path("window.svg")}),
              EXIT_REPLAYED)
        << err_.str();
    const std::string timeline = out_.str();

    std::vector<std::string> whole = ReadLines(Path("whole.jsonl"));
    std::vector<std::string> window = ReadLines(Path("window.jsonl"));
    ASSERT_GT(whole.size(), 3u);
    ASSERT_GT(window.size(), 7u);
    // Both start with the journal's format and version.
    EXPECT_EQ(whole.front(), R"({"t":0,"event":"format","format":"tavik-journal","version":3})");
    EXPECT_EQ(window.front(), R"({"t":55000,"event":"format","format":"tavik-journal","version":3})");
    whole.erase(whole.begin());
    window.erase(window.begin());
    // Both end with their summary.
    EXPECT_EQ(whole.back().find("{\"t\":"), 0u);
    EXPECT_NE(whole.back().find("\"event\":\"summary\""), std::string::npos);
    EXPECT_NE(window.back().find("\"event\":\"summary\",\"from\":55000,\"to\":100500"), std::string::npos)
        << window.back();
    whole.pop_back();
    window.pop_back();

    const std::vector<std::string> state(window.begin(), window.begin() + 6);
    EXPECT_EQ(state, (std::vector<std::string>{
                         R"({"t":55000,"event":"state","orientation":0})",
                         R"({"t":55000,"event":"state","rotation_lock":false})",
                         R"({"t":55000,"event":"state","held_by":"Presenter"})",
                         R"({"t":55000,"event":"state","asleep":false})",
                         R"({"t":55000,"event":"state","locked":false})",
                         R"({"t":55000,"event":"state","accelerometer":true})",
                     }));
    std::vector<std::string> cut;
    for (const std::string& line : whole) {
        if (TimeOf(line) >= 55000 && TimeOf(line) < 100500) {
            cut.push_back(line);
        }
    }
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(std::vector<std::string>(window.begin() + 6, window.end()), cut);

    // The printed timeline keeps to the window too, its state first.
    EXPECT_NE(timeline.find("told from 00:55.000 to 01:40.500\n"), std::string::npos) << timeline;
    EXPECT_NE(timeline.find("00:55.000  state       default orientation held by Presenter\n"), std::string::npos)
        << timeline;
    EXPECT_EQ(timeline.find("00:52.350"), std::string::npos) << timeline;
    EXPECT_EQ(timeline.find("01:41."), std::string::npos) << timeline;

    // The chart's axis starts at the window.
    const std::string svg = ReadFile(Path("window.svg"));
    EXPECT_NE(svg.find(">01:00.000</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">00:00.000</text>"), std::string::npos);
}

TEST_F(Replaying, BadWindowsAreRefusedWithNothingWritten)
{
    struct Case {
        std::vector<std::string> window;
        std::string message;
    } cases[] = {
        {{"--from", "1:00:00"}, "tavik-replay: --from 1:00:00 is past the end of the session (02:30.000)\n"},
        {{"--from", "01:10", "--to", "01:00"}, "tavik-replay: --to 01:00 is before --from 01:10\n"},
        {{"--from", "1:75"}, "tavik-replay: --from needs a time as the timeline writes it, e.g. 14:30 or 1:02:03.5, "
                             "or a clock time such as @10:42 (not \"1:75\")\n"},
        {{"--to", "soon"}, "tavik-replay: --to needs a time as the timeline writes it, e.g. 14:30 or 1:02:03.5, "
                           "or a clock time such as @10:42 (not \"soon\")\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {DEMO, "--journal", Path("out.jsonl"), "--svg", Path("out.svg")};
        arguments.insert(arguments.end(), c.window.begin(), c.window.end());
        EXPECT_EQ(Run(arguments), EXIT_BAD_INPUT) << c.message;
        EXPECT_EQ(out_.str(), "");
        EXPECT_EQ(err_.str().substr(0, c.message.size()), c.message);
        EXPECT_FALSE(std::filesystem::exists(Path("out.jsonl")));
        EXPECT_FALSE(std::filesystem::exists(Path("out.svg")));
    }
}

const char SUMMARY_TEXT[] =
    "Summary of 00:00.000 to 02:30.000 (02:30.000)\n"
    "  requests: 9\n"
    "  rotations: 7 (to landscape 3, portrait 4, landscape flipped 0, portrait flipped 0)\n"
    "  requests that did not become rotations: 2 (superseded within the debounce 0, rotation locked 0, held by a "
    "window 0, session locked 0, display already there 2, display did not turn 0, pending at the end 0)\n"
    "  from a steady new attitude to the display change: min 00:00.350, median 00:00.350, max 00:00.350\n"
    "  time session locked 00:09.000, rotation locked 00:10.000, held 00:10.000, sensor asleep 00:14.500\n"
    "  keys: sensor-wake key 11, rotation-lock key 2, home key 3, keyboard key 1, keyboard key (firmware event) 2\n"
    "  flagged: none\n";
const char SUMMARY_JSON[] =
    R"j({"t":150000,"event":"summary","from":0,"to":150000,"requests":9,)j"
    R"j("rotations":{"landscape":3,"portrait":4,"landscape flipped":0,"portrait flipped":0},)j"
    R"j("not_rotated":{"superseded":0,"rotation_locked":0,"held":{},"session_locked":0,"already_there":2,)j"
    R"j("not_turned":0,"pending_at_end":0},)j"
    R"j("delay_ms":{"count":7,"min":350,"median":350,"max":350},)j"
    R"j("session_locked_ms":9000,"rotation_locked_ms":10000,"held_ms":10000,"asleep_ms":14500,)j"
    R"j("keys":{"sensor-wake key":11,"rotation-lock key":2,"home key":3,"keyboard key":1,)j"
    R"j("keyboard key (firmware event)":2},"flags":{}})j";

// The summary of the demo session: printed alone with --summary, and as the journal's last line.
TEST_F(Replaying, SummaryOfTheDemoSession)
{
    ASSERT_EQ(Run({DEMO, "--summary", "--journal", Path("demo.jsonl")}), EXIT_REPLAYED) << err_.str();
    EXPECT_EQ(out_.str(), SUMMARY_TEXT);
    EXPECT_EQ(ReadLines(Path("demo.jsonl")).back(), SUMMARY_JSON);
}

// Without an end line the replay runs on after the last event until it is quiet: a window may
// start anywhere up to where the replay ends (a recorder that crashed leaves no end line). Past
// that end it is refused once the replay has found it, with nothing printed or written; past the
// latest end any such replay can have, before it runs.
TEST_F(Replaying, WithoutAnEndLineAWindowMayReachTheReplaysEnd)
{
    const std::string session = Write("crashed.session", "0,display,1280,800,0\n5000,hotkey,244\n");
    ASSERT_EQ(Run({session, "--journal", Path("whole.jsonl")}), EXIT_REPLAYED) << err_.str();
    const std::string whole = out_.str();
    const size_t endLine = whole.find("  replay      end of the replay");
    ASSERT_NE(endLine, std::string::npos) << whole;
    const std::string end = whole.substr(whole.rfind('\n', endLine) + 1, 9);   // the time it was printed at
    uint64_t endMs = 0;
    ASSERT_TRUE(ParseTime(end, endMs)) << end;
    ASSERT_GT(endMs, 8000u) << whole;

    for (const std::string& from : {std::string("0:08"), end}) {
        ASSERT_EQ(Run({session, "--from", from, "--journal", Path("window.jsonl")}), EXIT_REPLAYED)
            << from << ": " << err_.str();
        EXPECT_NE(out_.str().find("; told from " + FormatTime(from == end ? endMs : 8000) + " to the end\n"),
                  std::string::npos)
            << out_.str();
        EXPECT_NE(out_.str().find("state       display shows landscape (0)\n"), std::string::npos) << out_.str();
        EXPECT_NE(out_.str().find(end + "  replay      end of the replay"), std::string::npos) << out_.str();
        EXPECT_EQ(ReadLines(Path("window.jsonl")).back().rfind(R"({"t":)" + std::to_string(endMs) + R"(,"event":"summary")", 0),
                  0u);
    }

    struct Case {
        uint64_t from;
        std::string message;
    };
    // The latest end: the last event, two minutes of quiet at most, a step and a minute for the
    // agent to end once closed.
    const uint64_t latest = 5000 + 120000 + 500 + 60000;
    auto pastTheReplay = [&](uint64_t from) {
        return "tavik-replay: --from " + FormatTime(from) + " is past the end of the replay (" + end +
               "; the session has no end line and its last event is at 00:05.000)\n";
    };
    const Case cases[] = {
        {endMs + 1, pastTheReplay(endMs + 1)},
        {latest, pastTheReplay(latest)},
        {latest + 1, "tavik-replay: --from 03:05.501 is past the end of the session (03:05.500)\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run({session, "--from", FormatTime(c.from), "--journal", Path("out.jsonl"), "--svg",
                       Path("out.svg")}),
                  EXIT_BAD_INPUT)
            << c.from;
        EXPECT_EQ(err_.str(), c.message);
        EXPECT_EQ(out_.str(), "");
        EXPECT_FALSE(std::filesystem::exists(Path("out.jsonl")));
        EXPECT_FALSE(std::filesystem::exists(Path("out.svg")));
    }
}

// The median of the delays from a steady attitude to the display change is the lower of the two
// middle ones for an even count, the middle one for an odd count, whatever their order.
TEST(Summary, MedianIsTheLowerMedian)
{
    struct Case {
        std::vector<uint32_t> delays;
        const char* text;   // min, median, max
        const char* json;
    };
    const Case cases[] = {
        {{1000, 350, 2000, 400}, "min 00:00.350, median 00:00.400, max 00:02.000",
         R"("delay_ms":{"count":4,"min":350,"median":400,"max":2000})"},
        {{1000, 350, 2000}, "min 00:00.350, median 00:01.000, max 00:02.000",
         R"("delay_ms":{"count":3,"min":350,"median":1000,"max":2000})"},
        {{700, 300}, "min 00:00.300, median 00:00.300, max 00:00.700",
         R"("delay_ms":{"count":2,"min":300,"median":300,"max":700})"},
        {{450}, "min 00:00.450, median 00:00.450, max 00:00.450",
         R"("delay_ms":{"count":1,"min":450,"median":450,"max":450})"},
    };
    for (const Case& c : cases) {
        Summary summary;
        summary.delays = c.delays;
        EXPECT_NE(SummaryText(summary).find(std::string("display change: ") + c.text + "\n"), std::string::npos)
            << SummaryText(summary);
        EXPECT_NE(SummaryJson(summary).find(c.json), std::string::npos) << SummaryJson(summary);
    }
}
