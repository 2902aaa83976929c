// A session recorded and replayed: examples/field.session is played into a simulated tablet with
// the agent and TavikRecord side by side; replaying what TavikRecord wrote gives the agent's
// same display changes, firmware calls and keystrokes, at the same times within a timer tick.
#include <gtest/gtest.h>

#include <algorithm>

#include "BuildPaths.h"
#include "recorder/RecorderSupport.h"
#include "replay/RoundTrip.h"
#include "support/Files.h"

using namespace tavik::test;

namespace {

constexpr uint64_t TIMER_TICK_MS = 50;   // the agent's shortest timer

std::string ReadExample(const std::string& name)
{
    return ReadFile(std::string(tavik::build::SOURCE_DIR) + "/examples/" + name);
}

}  // namespace

TEST(RoundTrip, ReplayOfTheRecordingMatchesReplayOfTheOriginal)
{
    replay::Session session;
    std::string error;
    ASSERT_TRUE(replay::ParseSession(ReadExample("field.session"), "field.session", session, error)) << error;
    replay::Options options;
    options.agentModule = tavik::build::AGENT_MODULE;
    options.logonModule = tavik::build::LOGON_MODULE;
    replay::RoundTripResult result = replay::RecordAndReplay(session, options, tavik::build::RECORDER_MODULE);
    ASSERT_TRUE(result.ran) << result.failure;

    // Turns inside the rotation guard, the home key's switcher keys, the keyboard key's launch:
    // the session gives the agent plenty to do.
    ASSERT_GT(result.original.size(), 20u);
    std::string listing;
    EXPECT_TRUE(replay::SameActions(result.original, result.replayed, TIMER_TICK_MS, listing)) << listing;

    // The recording holds what was recordable of the original.
    const std::vector<std::string> lines = EventLines(result.recorded);
    auto count = [&lines](const std::string& part) {
        return std::count_if(lines.begin(), lines.end(),
                             [&part](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count(",accel,"), 2400 - 60);   // none while the accelerometer is gone
    EXPECT_EQ(count(",sensor,leave"), 1);
    EXPECT_EQ(count(",sensor,arrive"), 1);
    EXPECT_EQ(count(",session,"), 4);
    EXPECT_EQ(count(",hotkey,"), 11);
    EXPECT_EQ(count(",rotation-lock,"), 3);   // at the start and after each of the two keys
    EXPECT_GE(count(",display,"), 4);          // at the start and the agent's turns
    EXPECT_EQ(lines.back().substr(lines.back().find(',')), ",end");
}

// A session that the recorder could not see all of (a program holding the default orientation)
// is told apart: the comparison is not a formality.
TEST(RoundTrip, WhatTheRecorderCannotSeeShowsAsADifference)
{
    replay::Session session;
    std::string error;
    ASSERT_TRUE(replay::ParseSession("0,display,1280,800,0\n"
                                     "0,rotation-lock,off\n"
                                     "0,accel,-0.92,0.03,-0.33\n"
                                     "1000,hold,Viewer\n"
                                     "1500,accel,0.04,-0.93,-0.30\n"
                                     "4000,accel,0.05,-0.92,-0.31\n"
                                     "9000,end\n",
                                     "held.session", session, error))
        << error;
    replay::Options options;
    options.agentModule = tavik::build::AGENT_MODULE;
    replay::RoundTripResult result = replay::RecordAndReplay(session, options, tavik::build::RECORDER_MODULE);
    ASSERT_TRUE(result.ran) << result.failure;
    // Held, the agent never turned the display; without the hold, the replay of the recording does.
    auto turns = [](const std::vector<replay::AgentAction>& actions) {
        return std::count_if(actions.begin(), actions.end(), [](const replay::AgentAction& action) {
            return action.what.find("\"event\":\"display\"") != std::string::npos;
        });
    };
    EXPECT_EQ(turns(result.original), 0);
    EXPECT_EQ(turns(result.replayed), 1);
    std::string listing;
    EXPECT_FALSE(replay::SameActions(result.original, result.replayed, TIMER_TICK_MS, listing)) << listing;
}
