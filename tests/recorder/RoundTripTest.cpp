// A session recorded and replayed: examples/field.session is played into a simulated tablet with
// the agent and TavikRecord side by side; replaying what TavikRecord wrote gives the agent's
// same display changes, firmware calls and keystrokes, at the same times within a timer tick.
#include <gtest/gtest.h>
#include <winsim/firmware.h>
#include <winsim/sim_files.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "recorder/RecorderSupport.h"
#include "replay/Replay.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

constexpr uint64_t TIMER_TICK_MS = 50;   // the agent's shortest timer

struct Action {
    uint64_t time;
    std::string what;   // the journal line without its time
};

std::string ReadExample(const std::string& name)
{
    std::ifstream file(std::string(TAVIK_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The agent's display changes, firmware calls and keys, from the replay's JSON lines.
std::vector<Action> Replay(const std::string& text, replay::Options options, std::string name)
{
    replay::Session session;
    std::string error;
    EXPECT_TRUE(replay::ParseSession(text, name, session, error)) << error;
    options.agentModule = TAVIK_AGENT_MODULE;
#ifdef TAVIK_LOGON_MODULE
    options.logonModule = TAVIK_LOGON_MODULE;
#endif
    std::vector<Action> actions;
    replay::Result result = replay::Run(session, options, [&actions](const replay::Line& line) {
        for (const char* event : {"display", "firmware", "key"}) {
            if (line.json.find(",\"event\":\"" + std::string(event) + "\"") != std::string::npos &&
                line.json.find("\"process\":\"TavikCtrl.exe\"") != std::string::npos) {
                std::string what = line.json.substr(line.json.find(",\"event\""));
                actions.push_back({line.time, what});
            }
        }
    });
    EXPECT_TRUE(result.ran) << result.failure;
    return actions;
}

}  // namespace

TEST(RoundTrip, ReplayOfTheRecordingMatchesReplayOfTheOriginal)
{
    const std::string original = ReadExample("field.session");
    ASSERT_FALSE(original.empty());

    // The original, with TavikRecord beside the agent.
    std::string recorded;
    winsim::Process* recorder = nullptr;
    replay::Options recording;
    recording.started = [&recorder](winsim::Machine& machine) {
        winsim::firmware::SettingsOf(machine).methodsForUsers = true;
        recorder = &StartRecorder(machine, SESSION_FILE);
    };
    recording.ending = [&recorder, &recorded](winsim::Machine& machine) {
        ASSERT_NE(recorder, nullptr);
        EXPECT_FALSE(recorder->ended);
        EXPECT_EQ(CloseRecorder(machine, *recorder), 0u);
        recorded = FileText(machine);
    };
    const std::vector<Action> expected = Replay(original, recording, "field.session");
    ASSERT_FALSE(recorded.empty());

    // What TavikRecord wrote, replayed alone.
    const std::vector<Action> actual = Replay(recorded, {}, "recorded.session");

    ASSERT_GT(expected.size(), 10u);
    std::string listing;
    const size_t count = std::max(expected.size(), actual.size());
    bool same = expected.size() == actual.size();
    for (size_t i = 0; i < count; ++i) {
        const Action* e = i < expected.size() ? &expected[i] : nullptr;
        const Action* a = i < actual.size() ? &actual[i] : nullptr;
        bool match = e != nullptr && a != nullptr && e->what == a->what &&
                     (e->time > a->time ? e->time - a->time : a->time - e->time) <= TIMER_TICK_MS;
        same = same && match;
        listing += (match ? "   " : "!! ") + (e != nullptr ? std::to_string(e->time) + e->what : "-") + "  |  " +
                   (a != nullptr ? std::to_string(a->time) + a->what : "-") + "\n";
    }
    EXPECT_TRUE(same) << listing;

    // The recording holds what was recordable of the original.
    const std::vector<std::string> lines = EventLines(recorded);
    auto count_of = [&lines](const std::string& part) {
        return std::count_if(lines.begin(), lines.end(),
                             [&part](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count_of(",accel,"), 2400 - 60);   // none while the accelerometer is gone
    EXPECT_EQ(count_of(",sensor,leave"), 1);
    EXPECT_EQ(count_of(",sensor,arrive"), 1);
    EXPECT_EQ(count_of(",session,"), 4);
    EXPECT_EQ(count_of(",hotkey,"), 11);
    EXPECT_GE(count_of(",display,"), 4);
}
