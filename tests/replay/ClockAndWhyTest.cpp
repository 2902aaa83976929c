// Session format 2 in the replay: the format line, clock marks and the unknown rotation lock as
// the reader takes them; clock time beside session time in the timeline, the journal and the
// chart; --from, --to and --why given as clock times; --why's account of a moment; attitude
// changes that made no request; and what a window's starting state tells.
#include <gtest/gtest.h>

#include <sstream>

#include "BuildPaths.h"
#include "agent/Classification.h"
#include "replay/Attitude.h"

#include <cmath>
#include <tuple>
#include "replay/Cli.h"
#include "replay/Session.h"
#include "support/Files.h"
#include "support/ReplayTool.h"
#include "support/TempFolder.h"

using namespace replay;
using tavik::test::ReadFile;
using tavik::test::ReadLines;

namespace {

// Returns the message of a text that must not parse. EXPECT_FALSE records a failure but lets the
// function go on, so a text that parses by mistake still reaches the caller's comparison. The name
// passed here is the prefix of each expected message, as in "test.session:1:", where the number is
// the line at fault.
std::string ParseError(const std::string& text)
{
    Session session;
    std::string error;
    EXPECT_FALSE(ParseSession(text, "test.session", session, error)) << text;
    return error;
}

// A tablet carried across a change to daylight time: the clock jumps an hour ahead at 20 s.
const char* const CLOCKED =
    "0,format,tavik-session,2\n"
    "0,clock,2026-03-29T01:59:50.000+01:00,start\n"
    "0,display,1280,800,0\n"
    "0,rotation-lock,off\n"
    "0,accel,-0.92,0.03,-0.33\n"
    "5000,accel,0.04,-0.93,-0.30\n"         // portrait: turns
    "9000,rotation-lock,on\n"
    "9000,hotkey,245\n"
    "12000,accel,-0.91,0.02,-0.35\n"        // landscape, locked: not requested
    "20000,clock,2026-03-29T03:00:10.000+02:00,hour\n"
    "25000,end\n";

}  // namespace

// Reads CLOCKED once in full, then short texts with a single fault each, and compares whole
// messages, so a change of wording in the parser has to be made here too.
TEST(SessionFormat2, TheFormatLineClockMarksAndTheUnknownLock)
{
    Session session;
    std::string error;
    // The ASSERT ends the test on a failed parse; going on would call front() and index events on
    // a list that may be empty.
    ASSERT_TRUE(ParseSession(CLOCKED, "clocked.session", session, error)) << error;
    EXPECT_EQ(session.version, 2);
    EXPECT_EQ(session.events.front().kind, EventKind::Clock);   // the format line is no event
    EXPECT_EQ(session.events.front().line, 2);
    EXPECT_EQ(Describe(session.events.front()), "clock,2026-03-29T01:59:50.000+01:00,start");
    EXPECT_EQ(session.events[8].clock.UtcMs() - session.events.front().clock.UtcMs(), 20000);

    // Old files read as before; version 2's lines need the format line.
    ASSERT_TRUE(ParseSession("0,rotation-lock,on\n5,end\n", "old.session", session, error)) << error;
    // The session object still holds the result of the first parse with version 2, so this also
    // shows that a text without a format line sets the version back to 1.
    EXPECT_EQ(session.version, 1);
    // Three clock times are malformed in different ways: 29 February in 2026, which is no leap
    // year, a time without seconds, and an offset of 15 hours. The last case ends in Z and is
    // refused only for its reason, so Z itself passes as an offset.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"0,clock,2026-03-29T01:59:50.000+01:00\n",
         "test.session:1: a clock mark needs session format 2: expected its format line 0,format,tavik-session,2 as "
         "the first event line"},
        {"0,rotation-lock,unknown\n",
         "test.session:1: rotation-lock,unknown needs session format 2: expected its format line "
         "0,format,tavik-session,2 as the first event line"},
        {"0,display,1280,800,0\n0,format,tavik-session,2\n",
         "test.session:2: format line after the first event (line 1): expected it once, as the first event line"},
        {"0,format,tavik-session,2\n0,format,tavik-session,2\n",
         "test.session:2: format line after the format line (line 1): expected it once, as the first event line"},
        {"0,format,tavik-session,3\n0,end\n",
         "test.session:1: session format 3 is newer than this tavik-replay reads: expected 1 to 2 (update the "
         "repository)"},
        {"0,format,tavik-log,2\n", "test.session:1: unknown format \"tavik-log\": expected tavik-session"},
        {"5,format,tavik-session,2\n", "test.session:1: time 5 is out of range: expected 0 to 0 (the format line comes at 0)"},
        {"0,format,tavik-session,2\n", "test.session:1: no event (the file holds only comments and blank lines): "
                                       "expected one event a line, such as 0,display,1280,800,0"},
        {"0,format,tavik-session,2\n0,clock,2026-02-29T10:00:00.000+01:00\n",
         "test.session:2: malformed clock time \"2026-02-29T10:00:00.000+01:00\": expected the local time and its "
         "offset from UTC, such as 2026-12-18T10:42:05.250+01:00"},
        {"0,format,tavik-session,2\n0,clock,2026-03-01T10:00+01:00\n",
         "test.session:2: malformed clock time \"2026-03-01T10:00+01:00\": expected the local time and its offset "
         "from UTC, such as 2026-12-18T10:42:05.250+01:00"},
        {"0,format,tavik-session,2\n0,clock,2026-03-01T10:00:00.000+15:00\n",
         "test.session:2: malformed clock time \"2026-03-01T10:00:00.000+15:00\": expected the local time and its "
         "offset from UTC, such as 2026-12-18T10:42:05.250+01:00"},
        {"0,format,tavik-session,2\n0,clock,2026-03-01T10:00:00.000Z,later\n",
         "test.session:2: unknown clock mark reason \"later\": expected start, hour, time-change or resume"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseError(c.text), c.error) << c.text;
    }
}

// Checks the conversion in both directions against the same two marks, at 0 and 20000 ms, with the
// jump of the local time between them.
TEST(SessionFormat2, ClockTimesOfSessionTimesAndBack)
{
    Session session;
    std::string error;
    ASSERT_TRUE(ParseSession(CLOCKED, "clocked.session", session, error)) << error;
    ClockMarks marks;
    // Builds the marks from the parsed events in file order, as pairs of a session time and the
    // clock time that held then.
    for (const Event& event : session.events) {
        if (event.kind == EventKind::Clock) {
            marks.emplace_back(event.time, event.clock);
        }
    }
    // A mark applies from its own time until the next one. At 19999 the first still counts,
    // 01:59:50.000 plus 19.999 s at +01:00; one millisecond later the second takes over, and the
    // local time is an hour further on.
    EXPECT_EQ(FormatClockTime(*ClockAtTime(marks, 19999)), "2026-03-29T02:00:09.999+01:00");
    EXPECT_EQ(FormatClockTime(*ClockAtTime(marks, 20000)), "2026-03-29T03:00:10.000+02:00");
    // Without an offset the text is matched as local time: 02:00 is 10 s after the first mark, so
    // 10000, and 03:00:15 is 5 s after the second, so 25000. With an offset the instant counts:
    // 01:00:05Z is 02:00:05+01:00, 15 s after the first mark. The time column is compared only in
    // rows with found set to true.
    const struct {
        const char* clock;
        bool found;
        uint64_t time;
    } cases[] = {
        {"01:59:50", true, 0},
        {"02:00", true, 10000},
        {"02:00:09.5", true, 19500},
        {"02:00:10", false, 0},    // skipped by the jump to daylight time
        {"03:00:10", true, 20000},
        {"03:00:15", true, 25000},   // the end itself
        {"03:00:15.001", false, 0},
        {"2026-03-29T03:00:12", true, 22000},
        {"2026-03-28T03:00:12", false, 0},
        {"01:00:05Z", true, 15000},   // UTC
        {"03:00:12+02:00", true, 22000},
        {"01:59", false, 0},          // before the recording, the next day outside it
        {"2:00", false, 0},           // malformed
    };
    // The time and the problem are declared inside the loop, so no row can pass on a value left by
    // the one before.
    for (const auto& c : cases) {
        uint64_t time = 0;
        std::string problem;
        EXPECT_EQ(SessionTimeOfClock(c.clock, marks, 25000, time, problem), c.found) << c.clock << ": " << problem;
        if (c.found) {
            EXPECT_EQ(time, c.time) << c.clock;
        }
    }
    uint64_t time = 0;
    std::string problem;
    // With no marks there is nothing to convert by, so even a well-formed time fails. The problem
    // text is only the tail of a sentence: the command line puts the option and "needs" in front
    // of it, as the last check of the window test below shows.
    EXPECT_FALSE(SessionTimeOfClock("10:42", {}, 25000, time, problem));
    EXPECT_EQ(problem, "a session time: the session has no clock marks (TavikRecord writes them from session format 2 on)");
}

// Whether the replay reads the reading as the agent does: whether it asks, and for what.
testing::AssertionResult ReadAlike(float x, float y, float z)
{
    LONG target = -1, alternate = -1;
    const BOOL asks = ClassifyAcceleration(x, y, z, &target, &alternate);
    const auto read = ClassifyAttitude(x, y, z);
    // Both must agree on whether to ask, and if they ask, on target and alternate too. When
    // neither asks, !read ends the test before the empty optional is dereferenced, and whatever
    // the agent left in its two outputs is not compared.
    if (read.has_value() == (asks != FALSE) && (!read || (read->first == target && read->second == alternate))) {
        return testing::AssertionSuccess();
    }
    auto text = [](bool some, long first, long second) {
        return some ? std::to_string(first) + "/" + std::to_string(second) : std::string("nothing");
    };
    // Function arguments are evaluated before the call, so the conditionals on read are needed
    // even though text ignores the numbers when nothing was asked.
    return testing::AssertionFailure() << x << "," << y << "," << z << ": the agent asks for "
                                       << text(asks != FALSE, target, alternate) << ", the replay reads "
                                       << text(read.has_value(), read ? read->first : 0, read ? read->second : 0);
}

// The replay's reading of an attitude is the agent's, over every level of every axis, both sides
// of each bound and the ties between X and Y.
TEST(AttitudeReading, TheReplayReadsEveryAttitudeAsTheAgentDoes)
{
    // Each bound appears with a value 0.01 below and, except at -1.3, one 0.01 beyond it. Using
    // one list for the three axes gives the ties, such as x = y = 0.6 or x = -y.
    const float values[] = {0.0f,  0.39f, 0.4f,  0.41f, 0.59f, 0.6f,  0.61f, 0.89f, 0.9f,  0.91f, 1.29f, 1.3f,
                            1.31f, -0.39f, -0.4f, -0.41f, -0.59f, -0.6f, -0.61f, -0.89f, -0.9f, -0.91f, -1.29f, -1.3f};
    int compared = 0;
    for (float x : values) {
        for (float y : values) {
            for (float z : values) {
                // ASSERT stops at the first mismatch; with EXPECT a single wrong bound could print
                // thousands of failures.
                ASSERT_TRUE(ReadAlike(x, y, z));
                ++compared;
            }
        }
    }
    // 24 is the length of the list above, giving 13824 readings. It must change along with the
    // list.
    EXPECT_EQ(compared, 24 * 24 * 24);
}

// The agent compares a float reading with each bound as a double; the replay compares floats. The
// floats right around each bound, on each axis, read the same both ways.
TEST(AttitudeReading, TheFloatsAroundEachBoundReadAsTheAgentReadsThem)
{
    std::vector<float> near;
    for (double bound : {0.4, 0.6, 0.9, 1.3}) {
        // The cast rounds to the nearest float, which may lie on either side of the double: 0.6f
        // is slightly above 0.6, while 0.9f is slightly below 0.9. A reading of exactly 0.9f
        // therefore equals the bound as a float but falls short of it as a double, which is where
        // the two readings could part.
        float value = static_cast<float>(bound);
        // Goes three floats down from the rounded bound; the next loop then takes seven going up,
        // so the rounded bound is in the middle with three neighbours on each side. With both
        // signs and four bounds that makes 56 values.
        for (int step = 0; step < 3; ++step) {
            value = std::nextafter(value, 0.0f);
        }
        for (int step = 0; step < 7; ++step, value = std::nextafter(value, 2.0f)) {
            near.push_back(value);
            near.push_back(-value);
        }
    }
    // Values for the two remaining axes, none of them equal to a bound, so that the axis under
    // test meets small, middling and large companions.
    const float others[] = {0.0f, 0.5f, -0.75f, 1.0f, 0.95f};
    for (float v : near) {
        for (float a : others) {
            for (float b : others) {
                // Puts the value near the bound on each axis in turn, for 56 * 5 * 5 * 3 = 4200
                // readings in all.
                for (const auto& [x, y, z] : {std::tuple{v, a, b}, std::tuple{a, v, b}, std::tuple{a, b, v}}) {
                    ASSERT_TRUE(ReadAlike(x, y, z));
                }
            }
        }
    }
}

// Adds nothing to the fixture it derives from; it gives these tests a suite name of their own.
class ClockReplay : public tavik::test::ReplayToolTest {};

// Follows one run through its three outputs, the printed timeline, the journal and the chart, then
// repeats it with a session that has no marks.
TEST_F(ClockReplay, ClockTimeBesideSessionTimeFollowsTheMarks)
{
    const std::string session = Write("clocked.session", CLOCKED);
    ASSERT_EQ(Run({session, "--journal", Path("j.jsonl"), "--svg", Path("c.svg")}), EXIT_REPLAYED) << err_.str();
    const std::string timeline = out_.str();
    // The number in square brackets is the line in the session file, so the first mark shows as
    // [2] and the hourly one as [10].
    EXPECT_NE(timeline.find("00:00.000  01:59:50.000  log         [2] local time 2026-03-29T01:59:50.000+01:00 at "
                            "the start of the recording\n"),
              std::string::npos)
        << timeline;
    EXPECT_NE(timeline.find("00:20.000  03:00:10.000  log         [10] local time 2026-03-29T03:00:10.000+02:00 (the "
                            "hourly mark); the offset from UTC changed by 60 min\n"),
              std::string::npos)
        << timeline;
    // The attitude that the lock kept from a request.
    EXPECT_NE(timeline.find("00:12.000  02:00:02.000  TavikCtrl   not requested: rotation is locked (attitude x=-0.91 "
                            "y=+0.02 z=-0.35 g asks for landscape (0), line 9)\n"),
              std::string::npos)
        << timeline;
    const std::vector<std::string> journal = ReadLines(Path("j.jsonl"));
    // Guards the index below, and makes sure the loop has more to look through than a header.
    ASSERT_GT(journal.size(), 3u);
    EXPECT_EQ(journal[0], R"({"t":0,"event":"format","format":"tavik-journal","version":3})");
    bool sawClock = false, sawNotRequested = false;
    for (const std::string& line : journal) {
        if (line.find(R"("event":"summary")") != std::string::npos || line.find(R"("event":"format")") != std::string::npos) {
            continue;
        }
        // A result of 0 from find means that the line starts with this text, so the kind of event
        // at the end is left open. The clock is the second mark plus 5 s: 03:00:10 becomes
        // 03:00:15 at +02:00.
        sawClock = sawClock || line.find(R"({"t":25000,"clock":"2026-03-29T03:00:15.000+02:00",)") == 0;
        // Compares the whole line, so the order of the fields counts as well. The time is 12 s
        // after the first mark, 01:59:50 plus 12 s.
        sawNotRequested = sawNotRequested ||
                          line == R"({"t":12000,"clock":"2026-03-29T02:00:02.000+01:00","event":"not_requested",)"
                                  R"("target":0,"alternate":-1,"line":9,"reason":"rotation is locked"})";
    }
    EXPECT_TRUE(sawClock);
    EXPECT_TRUE(sawNotRequested);
    EXPECT_NE(ReadFile(Path("c.svg")).find("01:59:50 to 03:00:15 on 2026-03-29"), std::string::npos);

    // A file without marks is told as before: no clock column, no clock field.
    const std::string old = Write("old.session", "0,display,1280,800,0\n0,accel,-0.92,0.03,-0.33\n9000,end\n");
    ASSERT_EQ(Run({old, "--journal", Path("old.jsonl")}), EXIT_REPLAYED) << err_.str();
    EXPECT_EQ(out_.str().find("\"clock\""), std::string::npos);
    for (const std::string& line : ReadLines(Path("old.jsonl"))) {
        EXPECT_EQ(line.find("\"clock\""), std::string::npos) << line;
    }
}

// An @ in front makes the value a clock time; without it the option takes a session time, as in
// the later tests.
TEST_F(ClockReplay, WindowsByClockTimeAndClockTimesOutsideTheRecording)
{
    const std::string session = Write("clocked.session", CLOCKED);
    // The two ends fall under different marks: 02:00 is 10 s after the first, and 03:00:12 is 2 s
    // after the second, at 22 s.
    ASSERT_EQ(Run({session, "--from", "@02:00", "--to", "@2026-03-29T03:00:12", "--journal", Path("w.jsonl")}),
              EXIT_REPLAYED)
        << err_.str();
    EXPECT_NE(out_.str().find("told from 00:10.000 to 00:22.000"), std::string::npos) << out_.str();
    // The first two are well formed but match no moment of the recording, 02:30 because the local
    // time jumps from 02:00:10 to 03:00:10. The third gives an hour without minutes, so it gets
    // the message about the form instead.
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"--from", "@02:30"},
         "tavik-replay: --from @02:30 needs a clock time within the recording (2026-03-29T01:59:50.000+01:00 to "
         "2026-03-29T03:00:15.000+02:00)\n"},
        {{"--to", "@2026-03-30T02:00"},
         "tavik-replay: --to @2026-03-30T02:00 needs a clock time within the recording (2026-03-29T01:59:50.000+01:00 "
         "to 2026-03-29T03:00:15.000+02:00)\n"},
        {{"--why", "@10"},
         "tavik-replay: --why @10 needs a clock time such as @10:42, @10:42:05.5 or @2026-12-18T10:42 (an offset such "
         "as +01:00 may follow)\n"},
    };
    for (const auto& c : cases) {
        // The journal is asked for in each case so that the check for its absence below means
        // something: a refused time must stop the run before that file is created.
        std::vector<std::string> arguments{session, "--journal", Path("bad.jsonl")};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Run(arguments), EXIT_BAD_INPUT) << c.message;
        // The exact comparison relies on Run starting with empty output, or the message of the
        // case before would still be in front.
        EXPECT_EQ(err_.str(), c.message);
        EXPECT_TRUE(out_.str().empty());
        EXPECT_FALSE(std::filesystem::exists(Path("bad.jsonl")));
    }
    const std::string old = Write("old.session", "0,display,1280,800,0\n9000,end\n");
    EXPECT_EQ(Run({old, "--from", "@10:42"}), EXIT_BAD_INPUT);
    EXPECT_EQ(err_.str(), "tavik-replay: --from @10:42 needs a session time: the session has no clock marks "
                          "(TavikRecord writes them from session format 2 on)\n");
}

// Why did it turn at 5.3 s, and why did it not turn at 12 s?
TEST_F(ClockReplay, WhyTellsTheStateTheLastChangeItsRequestAndWhatFollowed)
{
    // At 5.3 s the request made at 5 s has stood its 300 ms, yet the state is the one just before,
    // so the display still shows landscape and the request is pending. The turn at 5.350 comes
    // after the moment asked about, so the account has to look ahead of it.
    const std::string session = Write("clocked.session", CLOCKED);
    ASSERT_EQ(Run({session, "--why", "@01:59:55.300", "--journal", Path("why.jsonl")}), EXIT_REPLAYED) << err_.str();
    EXPECT_EQ(out_.str(),
              "Why at 00:05.300 (2026-03-29T01:59:55.300+01:00):\n"
              "  the state just before:\n"
              "    display shows landscape (0)\n"
              "    rotation lock off\n"
              "    no window holds the default orientation\n"
              "    session unlocked\n"
              "    sensor watch awake\n"
              "    accelerometer present\n"
              "  the last change of attitude: at 00:05.000 (line 6), attitude x=+0.04 y=-0.93 z=-0.30 g asks for "
              "portrait (1)\n"
              "    the agent asked for it at 00:05.000\n"
              "  pending: request for portrait (1) since 00:05.000\n"
              "  outcome: request for portrait (1) stood 300 ms: a rotation worker turns the display\n"
              "  rotation: the display turned to portrait (1) at 00:05.350\n"
              "  events at 00:05.300:\n"
              "    TavikCtrl request for portrait (1) stood 300 ms: rotation worker turns the display to portrait (1)\n"
              "    TavikCtrl rotation guard on: firmware device_ctrl 0x00050011 = 0\n");
    const std::vector<std::string> journal = ReadLines(Path("why.jsonl"));
    // Without this check, size() - 2 would wrap around to a huge index on a journal of fewer than
    // two lines.
    ASSERT_GE(journal.size(), 2u);
    // The account is the last line but one of the journal.
    const std::string& why = journal[journal.size() - 2];
    EXPECT_EQ(why.find(R"({"t":5300,"event":"why","clock":"2026-03-29T01:59:55.300+01:00","reached":true,)"
                       R"("state":{"orientation":0,"rotation_lock":false,"held_by":"","locked":false,"asleep":false,)"
                       R"("accelerometer":true},"change":{"t":5000,"line":6,"target":1,"alternate":-1,)"),
              0u)
        << why;
    // Checked apart from the beginning of the line, so the fields between the two are not pinned
    // down here.
    EXPECT_NE(why.find(R"("outcome":"rotate")"), std::string::npos) << why;

    // Nothing happens at 15 s itself. The account must reach back to the attitude of 12 s, which
    // the lock set at 9 s kept from becoming a request.
    ASSERT_EQ(Run({session, "--why", "00:15"}), EXIT_REPLAYED) << err_.str();
    const std::string locked = out_.str();
    EXPECT_NE(locked.find("    rotation lock on\n"), std::string::npos) << locked;
    EXPECT_NE(locked.find("  the last change of attitude: at 00:12.000 (line 9), attitude x=-0.91 y=+0.02 z=-0.35 g "
                          "asks for landscape (0)\n    not requested: rotation is locked\n"),
              std::string::npos)
        << locked;
    EXPECT_NE(locked.find("  rotation: none (not requested)\n  events at 00:15.000: none\n"), std::string::npos) << locked;

    // The session ends at 25 s, so 26 s is refused as bad input rather than answered with the
    // final state.
    EXPECT_EQ(Run({session, "--why", "00:26"}), EXIT_BAD_INPUT);
    EXPECT_EQ(err_.str(), "tavik-replay: --why 00:26 is past the end of the session (00:25.000)\n");
}

// Starts a window in each of the two phases of one turn. The request is made at 5.000 and stands
// until 5.300, so 5.100 finds it pending; the display turns at 5.350, so 5.320 finds the rotation
// under way.
TEST_F(ClockReplay, AWindowStartsWithItsPendingRequestAndTheRotationUnderWay)
{
    const std::string session = Write("clocked.session", CLOCKED);
    ASSERT_EQ(Run({session, "--from", "00:05.100", "--to", "00:06", "--journal", Path("p.jsonl")}), EXIT_REPLAYED)
        << err_.str();
    EXPECT_NE(out_.str().find("00:05.100  01:59:55.100  state       request for portrait (1) pending since 00:05.000, "
                              "from attitude x=+0.04 y=-0.93 z=-0.30 g\n"),
              std::string::npos)
        << out_.str();
    ASSERT_EQ(Run({session, "--from", "00:05.320", "--to", "00:06", "--journal", Path("r.jsonl")}), EXIT_REPLAYED)
        << err_.str();
    EXPECT_NE(out_.str().find("state       rotation to portrait (1) under way (asked at 00:05.000), rotation guard on\n"),
              std::string::npos)
        << out_.str();
    bool rotating = false;
    for (const std::string& line : ReadLines(Path("r.jsonl"))) {
        // The time is the start of the window, while request_t keeps the 5000 of a request made
        // before it, so the state has to be carried in from the part that is not told.
        rotating = rotating || line == R"({"t":5320,"clock":"2026-03-29T01:59:55.320+01:00","event":"state",)"
                                       R"("rotating":{"target":1,"request_t":5000,"guard":true}})";
    }
    EXPECT_TRUE(rotating);
}
