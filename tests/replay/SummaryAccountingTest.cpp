// The summary's accounts: every listed request has one outcome and counts once, the times it
// gives agree with what the agent did, and windows that meet split the figures of the whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "BuildPaths.h"
#include "replay/Cli.h"
#include "replay/Replay.h"
#include "replay/Timeline.h"

#include "support/Files.h"
#include "support/ReplayTool.h"
#include "support/TempFolder.h"

using namespace replay;
using tavik::test::ReadLines;

namespace {

const std::string DEMO = std::string(tavik::build::SOURCE_DIR) + "/examples/demo.session";

// The value of `key` in a flat JSON line: a number, or a string without escapes.
std::optional<int64_t> NumberOf(const std::string& line, const std::string& key)
{
    const size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const size_t value = at + key.size() + 3;
    if (value >= line.size() || !(line[value] == '-' || (line[value] >= '0' && line[value] <= '9'))) {
        return std::nullopt;
    }
    return std::stoll(line.substr(value));
}

std::string TextOf(const std::string& line, const std::string& key)
{
    const std::string opening = "\"" + key + "\":\"";
    const size_t at = line.find(opening);
    if (at == std::string::npos) {
        return {};
    }
    const size_t begin = at + opening.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

bool Is(const std::string& line, const std::string& event) { return TextOf(line, "event") == event; }

// A tablet carried about for `hours`, reported at 10 Hz: a new attitude every 6 s, now and then
// a turn taken back within the debounce, the wake key every 10 s but for two quiet minutes an
// hour, and every hour locks, a disconnect, the rotation lock, holds released, closed and
// hidden, the sensor leaving and coming back, and the other keys. Each hour starts with a wake key and a new
// attitude at its very first millisecond.
std::string GeneratedSession(int hours)
{
    static const char* const attitudes[] = {"-0.93,0.04,-0.33", "0.04,-0.93,-0.30", "0.92,0.03,-0.33",
                                            "0.03,0.93,-0.31"};
    std::ostringstream text;
    text << "# generated\n0,display,1280,800,0\n0,rotation-lock,off\n";
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    int attitude = 0, flicker = -1;
    const uint64_t end = static_cast<uint64_t>(hours) * 3600000;
    for (uint64_t t = 0; t < end; t += 100) {
        const uint64_t inHour = t % 3600000;
        const uint64_t minute = inHour / 60000;
        if (t % 6000 == 0) {
            attitude = (attitude + 1 + static_cast<int>(next() % 3)) % 4;
            flicker = next() % 5 == 0 ? (attitude + 2) % 4 : -1;
        }
        if (t % 10000 == 0 && minute != 20 && minute != 21) {
            text << t << ",hotkey,247\n";
        }
        auto at = [&](uint64_t minuteMs, const char* line) {
            if (inHour == minuteMs) {
                text << t << "," << line << "\n";
            }
        };
        at(300100, "session,lock");
        at(340000, "session,unlock");
        at(720000, "session,console-disconnect");
        at(750000, "session,console-connect");
        // The lock comes on with a request pending, which the session's lock then drops.
        at(1800100, "rotation-lock,on");
        at(1800100, "hotkey,245");
        at(1800200, "session,lock");
        at(1810000, "session,unlock");
        at(1920000, "rotation-lock,off");
        at(1920000, "hotkey,245");
        at(2400100, "hold,Viewer");   // with a request pending
        at(2460000, "release,Viewer");
        at(2700000, "hold,Presenter");
        at(2730000, "hold,Notes");
        at(2760000, "window,Presenter,close");
        at(2880000, "release,Notes");
        at(2940000, "hold,Slides");
        at(2962000, "window,Slides,hide");
        at(3000000, "sensor,leave");
        at(3060000, "sensor,arrive");
        at(3300000, "hotkey,246");
        at(3360000, "hotkey,243");
        at(3420000, "firmware-event,243");
        // A turn taken back: the other attitude for 200 ms first.
        const bool flickers = flicker >= 0 && t % 6000 < 200;
        text << t << ",accel," << attitudes[flickers ? flicker : attitude] << "\n";
    }
    text << end << ",end\n";
    return text.str();
}

// How long [begin, end) stretches cover of [from, to), overlaps counted once.
uint64_t Covered(std::vector<std::pair<uint64_t, uint64_t>> spans, uint64_t from, uint64_t to)
{
    std::sort(spans.begin(), spans.end());
    uint64_t total = 0, reached = from;
    for (const auto& [begin, end] : spans) {
        const uint64_t a = std::max(begin, reached), b = std::min(end, to);
        if (b > a) {
            total += b - a;
            reached = b;
        }
    }
    return total;
}

// Open and closed stretches of one kind of state, by name.
struct Stretches {
    std::map<std::string, uint64_t> open;
    std::vector<std::pair<uint64_t, uint64_t>> closed;
    void Begin(const std::string& name, uint64_t t) { open.emplace(name, t); }
    void End(const std::string& name, uint64_t t)
    {
        auto found = open.find(name);
        if (found != open.end()) {
            closed.emplace_back(found->second, t);
            open.erase(found);
        }
    }
    uint64_t Covered(uint64_t from, uint64_t to)
    {
        for (const auto& [name, begin] : open) {
            closed.emplace_back(begin, to);
        }
        open.clear();
        return ::Covered(closed, from, to);
    }
};

// The summary of a whole replay, worked out again from its journal's other lines alone.
Summary Recompute(const std::vector<std::string>& journal)
{
    Summary summary;
    summary.begin = static_cast<uint64_t>(*NumberOf(journal.back(), "from"));
    summary.end = static_cast<uint64_t>(*NumberOf(journal.back(), "to"));
    constexpr int64_t NONE = -1;
    int64_t asked = NONE, rotating = NONE;   // the listed request awaiting its outcome, the turn
    Stretches session, rotationLock, held, asleep;
    for (const std::string& line : journal) {
        const uint64_t t = NumberOf(line, "t").value_or(0);
        if (Is(line, "request")) {
            EXPECT_EQ(asked, NONE) << "a request listed before the last one's outcome: " << line;
            ++summary.requests;
            asked = static_cast<int64_t>(t);
        } else if (Is(line, "debounce")) {
            EXPECT_NE(asked, NONE) << "an outcome without a listed request: " << line;
            const std::string outcome = TextOf(line, "outcome");
            const bool underLock = line.find("\"rotation_locked\":true") != std::string::npos;
            if (outcome == "rotate") {
                rotating = asked;
            } else if (outcome == "satisfied") {
                ++summary.alreadyThere;
            } else if (outcome == "pending") {
                ++summary.pendingAtEnd;
            } else if (underLock) {
                ++summary.rotationLocked;
            } else if (outcome == "superseded") {
                ++summary.superseded;
            } else if (outcome == "dropped") {
                ++summary.sessionLocked;
            } else if (outcome == "held") {
                Count(summary.heldBy, TextOf(line, "program"));
            } else {
                ADD_FAILURE() << "unknown outcome: " << line;
            }
            asked = NONE;
        } else if (Is(line, "display") && TextOf(line, "process") == "TavikCtrl.exe" && rotating != NONE) {
            ++summary.rotations[*NumberOf(line, "orientation")];
            summary.delays.push_back(static_cast<uint32_t>(static_cast<int64_t>(t) - rotating));
            rotating = NONE;
        } else if (Is(line, "firmware") && NumberOf(line, "device_id") == 0x00050011 &&
                   NumberOf(line, "ctrl_param") == 1 && rotating != NONE) {
            ++summary.notTurned;   // the worker let the guard go without a turn
            rotating = NONE;
        } else if (Is(line, "input")) {
            const std::string input = TextOf(line, "input");
            const std::string change = TextOf(line, "change");
            if (input == "session") {
                if (change == "lock" || change == "console-disconnect") {
                    session.Begin(change == "lock" ? "locked" : "disconnected", t);
                } else {
                    session.End(change == "unlock" ? "locked" : "disconnected", t);
                }
            } else if (input == "rotation-lock") {
                if (line.find("\"on\":true") != std::string::npos) {
                    rotationLock.Begin("on", t);
                } else {
                    rotationLock.End("on", t);
                }
            } else if (input == "hotkey") {
                Count(summary.keys, HotkeyName(static_cast<uint32_t>(*NumberOf(line, "code"))));
            } else if (input == "firmware-event") {
                Count(summary.keys, HotkeyName(static_cast<uint32_t>(*NumberOf(line, "code"))) + " (firmware event)");
            }
        } else if (Is(line, "hold") && TextOf(line, "program").empty()) {
            // The agent's own hold of the display, from its start to its release.
            if (line.find("\"held\":true") != std::string::npos) {
                held.Begin("held", t);
            } else {
                held.End("held", t);
            }
        } else if (Is(line, "sensor")) {
            const std::string state = TextOf(line, "state");
            if (state == "asleep") {
                asleep.Begin("asleep", t);
            } else if (state == "awake") {
                asleep.End("asleep", t);
            }
        }
    }
    summary.sessionLockedMs = session.Covered(summary.begin, summary.end);
    summary.rotationLockedMs = rotationLock.Covered(summary.begin, summary.end);
    summary.heldMs = held.Covered(summary.begin, summary.end);
    summary.asleepMs = asleep.Covered(summary.begin, summary.end);
    return summary;
}

uint64_t NotRotated(const Summary& s)
{
    uint64_t total = s.superseded + s.rotationLocked + s.sessionLocked + s.alreadyThere + s.notTurned + s.pendingAtEnd;
    for (const auto& [program, count] : s.heldBy) {
        total += count;
    }
    return total;
}

uint64_t Rotations(const Summary& s) { return s.rotations[0] + s.rotations[1] + s.rotations[2] + s.rotations[3]; }

class Accounting : public tavik::test::ReplayToolTest {};

// The whole replay, or a window of it, told to no one: its figures.
Result Replay(const Session& session, std::optional<std::pair<uint64_t, uint64_t>> window = {})
{
    Options options;
    options.agentModule = tavik::build::AGENT_MODULE;
    options.logonModule = tavik::build::LOGON_MODULE;
    if (window) {
        options.windowed = true;
        options.from = window->first;
        options.to = window->second;
    }
    Result result = replay::Run(session, options, {});
    EXPECT_TRUE(result.ran) << result.failure;
    return result;
}

Session Parse(const std::string& text)
{
    Session session;
    std::string error;
    EXPECT_TRUE(ParseSession(text, "test.session", session, error)) << error;
    return session;
}

}  // namespace

// Every request the timeline lists has exactly one outcome line, and the summary counts each
// once: as a rotation or under one reason it did not become one. The demo has a request that the
// display already met a second time (its outcome was left out) and a lock that caught no listed
// request (an outcome was told for none).
TEST_F(Accounting, EveryListedRequestHasOneOutcomeAndCountsOnce)
{
    const std::string flips = Write("flips.session",
                                    "0,display,1280,800,0\n0,accel,-0.93,0.04,-0.33\n"
                                    // turned and back within the debounce
                                    "1000,accel,0.04,-0.93,-0.30\n1100,accel,-0.93,0.04,-0.33\n"
                                    "3000,hotkey,247\n"
                                    "4000,accel,0.04,-0.93,-0.30\n4200,session,lock\n5000,session,unlock\n"
                                    "6000,accel,0.04,-0.93,-0.30\n6100,end\n");
    for (const std::string& session : {DEMO, flips}) {
        ASSERT_EQ(Run({session, "--journal", Path("out.jsonl")}), EXIT_REPLAYED) << err_.str();
        const std::string timeline = out_.str();
        std::vector<std::string> journal = ReadLines(Path("out.jsonl"));
        ASSERT_GT(journal.size(), 2u);
        journal.erase(journal.begin());   // the format line
        // Outcome lines follow their request one to one, in the journal and in the timeline.
        const Summary recomputed = Recompute(journal);
        size_t asks = 0, outcomes = 0;
        std::istringstream lines(timeline);
        for (std::string line; std::getline(lines, line);) {
            asks += line.find("  TavikCtrl   asks for ") != std::string::npos;
            outcomes += line.find("  TavikCtrl   request for ") != std::string::npos;
        }
        EXPECT_EQ(asks, recomputed.requests) << session;
        EXPECT_EQ(outcomes, recomputed.requests) << timeline;
        const std::string& summary = journal.back();
        EXPECT_EQ(NumberOf(summary, "requests"), static_cast<int64_t>(recomputed.requests)) << summary;
        EXPECT_EQ(SummaryJson(recomputed), summary) << session;
    }
    // The demo: 9 requests, 7 rotations and 2 met by the display (at 00:06.600 and 01:35.000).
    ASSERT_EQ(Run({DEMO, "--journal", Path("out.jsonl")}), EXIT_REPLAYED);
    EXPECT_NE(out_.str().find("01:35.300  TavikCtrl   request for landscape (0) stood 300 ms; the display already "
                              "shows landscape: rotation worker does nothing\n"),
              std::string::npos)
        << out_.str();
    EXPECT_EQ(out_.str().find("dropped: the session went away"), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("  requests: 9\n  rotations: 7 "), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("  requests that did not become rotations: 2 "), std::string::npos) << out_.str();
    // The flips: the turn taken back is superseded and the display already shows what follows,
    // the lock drops the request pending then, and the last is pending when the replay ends.
    ASSERT_EQ(Run({flips, "--summary"}), EXIT_REPLAYED);
    EXPECT_NE(out_.str().find("  requests: 5\n  rotations: 0 (to landscape 0, portrait 0, "), std::string::npos)
        << out_.str();
    EXPECT_NE(out_.str().find("  requests that did not become rotations: 5 (superseded within the debounce 1, rotation "
                              "locked 0, held by a window 0, session locked 1, display already there 2, display did not "
                              "turn 0, pending at the end 1)\n"),
              std::string::npos)
        << out_.str();
}

// A generated three-hour session with locks, disconnects, the rotation lock, holds that end in
// each way, the sensor leaving and quiet minutes: its summary is what its journal's other lines
// come to, figure by figure.
TEST_F(Accounting, SummaryOfALongSessionIsWhatItsJournalComesTo)
{
    const std::string session = Write("hours.session", GeneratedSession(3));
    ASSERT_EQ(Run({session, "--quiet", "--journal", Path("hours.jsonl")}), EXIT_REPLAYED) << err_.str();
    std::vector<std::string> journal = ReadLines(Path("hours.jsonl"));
    ASSERT_GT(journal.size(), 1000u);
    EXPECT_EQ(journal.front(), R"({"t":0,"event":"format","format":"tavik-journal","version":3})");
    journal.erase(journal.begin());
    const Summary recomputed = Recompute(journal);
    EXPECT_EQ(SummaryJson(recomputed), journal.back());
    // Each kind of figure is there to compare.
    EXPECT_GT(Rotations(recomputed), 100u);
    EXPECT_FALSE(recomputed.heldBy.empty()) << journal.back();
    for (const uint64_t figure : {recomputed.superseded, recomputed.rotationLocked, recomputed.sessionLocked,
                                  recomputed.alreadyThere,
                                  recomputed.sessionLockedMs, recomputed.rotationLockedMs, recomputed.heldMs,
                                  recomputed.asleepMs}) {
        EXPECT_GT(figure, 0u) << journal.back();
    }
    EXPECT_EQ(recomputed.requests, Rotations(recomputed) + NotRotated(recomputed));
}

// Windows that meet split the whole replay's figures between them: what happens at a window's
// end belongs to the next one, and a request counts in the window it was made in, wherever its
// outcome falls. Each hour of the generated session starts with a wake key and a new attitude.
TEST(WindowAccounting, HourlyWindowsAddUpToTheWholeReplay)
{
    const Session session = Parse(GeneratedSession(3));
    const Summary whole = Replay(session).summary;
    Summary sum;
    std::vector<uint32_t> delays;
    std::map<std::string, uint64_t> keys, heldBy, flags;
    const std::pair<uint64_t, uint64_t> windows[] = {{0, 3600000}, {3600000, 7200000}, {7200000, UINT64_MAX}};
    for (const auto& window : windows) {
        const Summary part = Replay(session, window).summary;
        EXPECT_EQ(part.requests, Rotations(part) + NotRotated(part)) << window.first;
        sum.requests += part.requests;
        for (int i = 0; i < 4; ++i) {
            sum.rotations[i] += part.rotations[i];
        }
        sum.superseded += part.superseded;
        sum.rotationLocked += part.rotationLocked;
        sum.sessionLocked += part.sessionLocked;
        sum.alreadyThere += part.alreadyThere;
        sum.notTurned += part.notTurned;
        sum.pendingAtEnd += part.pendingAtEnd;
        sum.sessionLockedMs += part.sessionLockedMs;
        sum.rotationLockedMs += part.rotationLockedMs;
        sum.heldMs += part.heldMs;
        sum.asleepMs += part.asleepMs;
        delays.insert(delays.end(), part.delays.begin(), part.delays.end());
        for (const auto& [name, count] : part.keys) {
            keys[name] += count;
        }
        for (const auto& [name, count] : part.heldBy) {
            heldBy[name] += count;
        }
        for (const auto& [name, count] : part.flags) {
            flags[name] += count;
        }
    }
    EXPECT_EQ(sum.requests, whole.requests);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sum.rotations[i], whole.rotations[i]) << i;
    }
    EXPECT_EQ(sum.superseded, whole.superseded);
    EXPECT_EQ(sum.rotationLocked, whole.rotationLocked);
    EXPECT_EQ(sum.sessionLocked, whole.sessionLocked);
    EXPECT_EQ(sum.alreadyThere, whole.alreadyThere);
    EXPECT_EQ(sum.notTurned, whole.notTurned);
    EXPECT_EQ(sum.pendingAtEnd, whole.pendingAtEnd);
    EXPECT_EQ(sum.sessionLockedMs, whole.sessionLockedMs);
    EXPECT_EQ(sum.rotationLockedMs, whole.rotationLockedMs);
    EXPECT_EQ(sum.heldMs, whole.heldMs);
    EXPECT_EQ(sum.asleepMs, whole.asleepMs);
    std::vector<uint32_t> wholeDelays = whole.delays;
    std::sort(delays.begin(), delays.end());
    std::sort(wholeDelays.begin(), wholeDelays.end());
    EXPECT_EQ(delays, wholeDelays);
    auto asMap = [](const std::vector<std::pair<std::string, uint64_t>>& counts) {
        return std::map<std::string, uint64_t>(counts.begin(), counts.end());
    };
    EXPECT_EQ(keys, asMap(whole.keys));
    EXPECT_EQ(heldBy, asMap(whole.heldBy));
    EXPECT_EQ(flags, asMap(whole.flags));
    EXPECT_EQ(whole.keys.front(), (std::pair<std::string, uint64_t>{"sensor-wake key", 3 * 360 - 3 * 12}));
}

// The session lock and the firmware's rotation lock are two figures, each under its own name.
TEST(WindowAccounting, RotationLockAndSessionLockAreTimedApart)
{
    const Session session = Parse("0,display,1280,800,0\n0,rotation-lock,off\n2000,rotation-lock,on\n2000,hotkey,245\n"
                                  "7000,rotation-lock,off\n7000,hotkey,245\n8000,session,lock\n9500,session,unlock\n"
                                  "12000,end\n");
    const Summary summary = Replay(session).summary;
    EXPECT_EQ(summary.rotationLockedMs, 5000u);
    EXPECT_EQ(summary.sessionLockedMs, 1500u);
    EXPECT_NE(SummaryText(summary).find("  time session locked 00:01.500, rotation locked 00:05.000, held 00:00.000, "
                                        "sensor asleep 00:00.000\n"),
              std::string::npos)
        << SummaryText(summary);
    EXPECT_NE(SummaryJson(summary).find(R"("session_locked_ms":1500,"rotation_locked_ms":5000,)"), std::string::npos)
        << SummaryJson(summary);
}

// A hold ends when the agent lets it go: at a release as it comes, and for a hidden or closed
// window at the agent's next 5-s check of the holding windows, not when the window went. The
// timeline, the journal, the chart and the summary give that one end.
TEST(WindowAccounting, AHoldEndsWhenTheAgentLetsItGo)
{
    struct Case {
        const char* name;
        std::string events;   // after the scene
        std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> holds;   // program, begin, end
        uint64_t heldMs;
        std::vector<std::string> lines;   // timeline lines about the end, each as "time text"
    };
    const Case cases[] = {
        {"released", "1000,hold,Viewer\n4000,release,Viewer\n", {{"Viewer", {1000, 4000}}}, 3000,
         {"00:04.000 default orientation no longer held"}},
        {"closed", "1000,hold,Viewer\n2000,window,Viewer,close\n", {{"Viewer", {1000, 6000}}}, 5000,
         {"00:06.000 default orientation no longer held (Viewer.exe's window went at 00:02.000)"}},
        {"hidden", "1000,hold,Viewer\n7500,window,Viewer,hide\n", {{"Viewer", {1000, 11000}}}, 10000,
         {"00:11.000 default orientation no longer held (Viewer.exe's window went at 00:07.500)"}},
        {"hidden and shown again before the check",
         "1000,hold,Viewer\n2000,window,Viewer,hide\n3000,window,Viewer,show\n9000,release,Viewer\n",
         {{"Viewer", {1000, 9000}}}, 8000, {"00:09.000 default orientation no longer held"}},
        {"closed while another holds",
         "1000,hold,Viewer\n1500,hold,Other\n2000,window,Viewer,close\n8000,release,Other\n",
         {{"Viewer", {1000, 6000}}, {"Other", {1500, 8000}}}, 7000,
         {"00:06.000 no longer holds the default orientation for Viewer.exe, whose window went at 00:02.000",
          "00:08.000 default orientation no longer held"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> journal, timeline;
        Options options;
        options.agentModule = tavik::build::AGENT_MODULE;
        const Session session = Parse(std::string("0,display,1280,800,0\n0,accel,-0.93,0.04,-0.33\n") + c.events +
                                      "14000,end\n");
        Result result = replay::Run(session, options, [&](const Line& line) {
            journal.push_back(line.json);
            timeline.push_back(FormatTime(line.time) + " " + line.text);
        });
        ASSERT_TRUE(result.ran) << result.failure;
        std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> holds;
        for (const Interval& hold : result.chart.holds) {
            holds.push_back({hold.label, {hold.begin, hold.end}});
        }
        EXPECT_EQ(holds, c.holds) << c.name;
        EXPECT_EQ(result.summary.heldMs, c.heldMs) << c.name;
        std::vector<std::string> ends;
        for (const std::string& line : timeline) {
            if (line.find("no longer h") != std::string::npos) {   // "holds" and "held"
                ends.push_back(line);
            }
        }
        EXPECT_EQ(ends, c.lines) << c.name;
        // The journal's release of the display is where the last hold ends.
        uint64_t released = 0;
        for (const std::string& line : journal) {
            const bool letGo = line.find("\"held\":false") != std::string::npos;
            if (Is(line, "hold") && letGo && TextOf(line, "program").empty()) {
                released = static_cast<uint64_t>(*NumberOf(line, "t"));
            }
        }
        uint64_t last = 0;
        for (const auto& hold : c.holds) {
            last = std::max(last, hold.second.second);
        }
        EXPECT_EQ(released, last) << c.name;
    }
}

// The outcome line gives what the request really waited: the debounce, the system timer's ticks,
// and a rotation worker that was still turning the display. It is the journal's time from the
// request to its outcome.
TEST(WindowAccounting, TheOutcomeLineGivesTheRealWait)
{
    struct Case {
        const char* name;
        std::string session;
        uint32_t timerResolution;
        std::string line;   // "time text" of the outcome looked for
    };
    const Case cases[] = {
        {"exact", "0,display,1280,800,0\n0,accel,-0.92,0.03,-0.33\n1000,accel,0.04,-0.93,-0.30\n3000,end\n", 0,
         "00:01.300 request for portrait (1) stood 300 ms: rotation worker turns the display to portrait (1)"},
        {"Windows' default timer",
         "0,display,1280,800,0\n0,accel,-0.92,0.03,-0.33\n1000,accel,0.04,-0.93,-0.30\n3000,end\n",
         15625, "00:01.375 request for portrait (1) stood 375 ms: rotation worker turns the display to portrait (1)"},
        {"asked between two ticks",
         "0,display,1280,800,0\n0,accel,-0.92,0.03,-0.33\n1006,accel,0.04,-0.93,-0.30\n3000,end\n", 15625,
         "00:01.375 request for portrait (1) stood 369 ms: rotation worker turns the display to portrait (1)"},
        {"behind a rotation",
         "0,display,1280,800,0\n0,accel,0.04,-0.93,-0.30\n1000,accel,-0.92,0.03,-0.33\n5000,end\n", 0,
         "00:01.850 request for landscape (0) stood 850 ms (it waited for the rotation in progress): rotation "
         "worker turns the display to landscape (0)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> journal, timeline;
        Options options;
        options.agentModule = tavik::build::AGENT_MODULE;
        options.timerResolutionMicroseconds = c.timerResolution;
        Result result = replay::Run(Parse(c.session), options, [&](const Line& line) {
            journal.push_back(line.json);
            timeline.push_back(FormatTime(line.time) + " " + line.text);
        });
        ASSERT_TRUE(result.ran) << result.failure;
        EXPECT_NE(std::find(timeline.begin(), timeline.end(), c.line), timeline.end()) << c.name;
        // Every outcome's wait is its journal time less its request's.
        uint64_t asked = 0;
        size_t outcome = 0;
        for (size_t i = 0; i < journal.size(); ++i) {
            if (Is(journal[i], "request")) {
                asked = static_cast<uint64_t>(*NumberOf(journal[i], "t"));
            } else if (Is(journal[i], "debounce")) {
                const uint64_t waited = static_cast<uint64_t>(*NumberOf(journal[i], "t")) - asked;
                EXPECT_NE(timeline[i].find(" stood " + std::to_string(waited) + " ms"), std::string::npos)
                    << c.name << ": " << timeline[i];
                ++outcome;
            }
        }
        EXPECT_GT(outcome, 0u) << c.name;
    }
}

// The summary of a window, pinned: its figures count what was asked, held and pressed within it.
TEST_F(Accounting, WindowSummariesOfTheDemo)
{
    struct Case {
        std::vector<std::string> window;
        const char* json;
    };
    const Case cases[] = {
        // A request made and met within the window.
        {{"--from", "00:06", "--to", "00:07"},
         R"j({"t":7000,"event":"summary","from":6000,"to":7000,"requests":1,)j"
         R"j("rotations":{"landscape":0,"portrait":0,"landscape flipped":0,"portrait flipped":0},)j"
         R"j("not_rotated":{"superseded":0,"rotation_locked":0,"held":{},"session_locked":0,"already_there":1,)j"
         R"j("not_turned":0,"pending_at_end":0},"delay_ms":{"count":0},)j"
         R"j("session_locked_ms":0,"rotation_locked_ms":0,"held_ms":0,"asleep_ms":0,"keys":{},"flags":{}})j"},
        // Met within the window, asked before it: counted in the window it was asked in.
        {{"--from", "00:06.700", "--to", "00:07"},
         R"j({"t":7000,"event":"summary","from":6700,"to":7000,"requests":0,)j"
         R"j("rotations":{"landscape":0,"portrait":0,"landscape flipped":0,"portrait flipped":0},)j"
         R"j("not_rotated":{"superseded":0,"rotation_locked":0,"held":{},"session_locked":0,"already_there":0,)j"
         R"j("not_turned":0,"pending_at_end":0},"delay_ms":{"count":0},)j"
         R"j("session_locked_ms":0,"rotation_locked_ms":0,"held_ms":0,"asleep_ms":0,"keys":{},"flags":{}})j"},
        // Held from before the window to 01:02: 7 s of it inside.
        {{"--from", "00:55", "--to", "01:40.5"},
         R"j({"t":100500,"event":"summary","from":55000,"to":100500,"requests":3,)j"
         R"j("rotations":{"landscape":1,"portrait":1,"landscape flipped":0,"portrait flipped":0},)j"
         R"j("not_rotated":{"superseded":0,"rotation_locked":0,"held":{},"session_locked":0,"already_there":1,)j"
         R"j("not_turned":0,"pending_at_end":0},"delay_ms":{"count":2,"min":350,"median":350,"max":350},)j"
         R"j("session_locked_ms":9000,"rotation_locked_ms":0,"held_ms":7000,"asleep_ms":0,)j"
         R"j("keys":{"sensor-wake key":5,"home key":3,"keyboard key":1,"keyboard key (firmware event)":2},)j"
         R"j("flags":{}})j"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {DEMO, "--summary", "--journal", Path("window.jsonl")};
        arguments.insert(arguments.end(), c.window.begin(), c.window.end());
        ASSERT_EQ(Run(arguments), EXIT_REPLAYED) << err_.str();
        EXPECT_EQ(ReadLines(Path("window.jsonl")).back(), c.json) << c.window[1];
    }
}
