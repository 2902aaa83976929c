// Known sessions replayed through the real agent, compared with their journals.
#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "replay/Replay.h"
#include "support/Programs.h"

using namespace replay;

namespace {

struct Replayed {
    Result result;
    std::vector<std::string> journal;   // JSON Lines
    std::vector<std::string> timeline;  // "time who text"
};

Replayed Replay(const std::string& text, bool withLogon = false)
{
    Session session;
    std::string error;
    EXPECT_TRUE(ParseSession(text, "known.session", session, error)) << error;
    Options options;
    options.agentModule = tavik::build::AGENT_MODULE;
    if (withLogon) {
        options.logonModule = tavik::build::LOGON_MODULE;
    }
    Replayed replayed;
    replayed.result = Run(session, options, [&replayed](const Line& line) {
        replayed.journal.push_back(line.json);
        replayed.timeline.push_back(FormatTime(line.time) + " " + line.who + " " + line.text);
    });
    EXPECT_TRUE(replayed.result.ran) << replayed.result.failure;
    EXPECT_EQ(replayed.result.agentExitCode, 0u);
    EXPECT_TRUE(replayed.result.agentLeaks.empty());
    return replayed;
}

// The journal lines whose event is one of `events`, without the acting process.
std::vector<std::string> Select(const Replayed& replayed, const std::set<std::string>& events)
{
    std::vector<std::string> selected;
    for (std::string line : replayed.journal) {
        for (const std::string& event : events) {
            if (line.find(",\"event\":\"" + event + "\"") != std::string::npos) {
                size_t process = line.find(",\"process\":");
                if (process != std::string::npos) {
                    line = line.substr(0, process) + "}";
                }
                selected.push_back(line);
                break;
            }
        }
    }
    return selected;
}

std::string Dump(const Replayed& replayed)
{
    std::string text;
    for (const auto& line : replayed.timeline) {
        text += line + "\n";
    }
    return text;
}

const std::set<std::string> ROTATION = {"request", "debounce", "firmware", "display"};

}  // namespace

// Picked up in landscape, turned to portrait and back: each turn is requested, debounced for
// 300 ms, and carried out inside the firmware's rotation guard.
TEST(ReplayJournal, TurnedToPortraitAndBack)
{
    Replayed replayed = Replay(
        "0,display,1280,800,0\n"
        "0,accel,-0.92,0.03,-0.33\n"
        "1000,accel,0.04,-0.93,-0.30\n"
        "5000,accel,-0.92,0.03,-0.33\n"
        "9000,end\n");
    EXPECT_SEQUENCE((std::vector<std::string>{
                        R"({"t":0,"event":"firmware","method":"device_status","device_id":524323})",
                        R"({"t":0,"event":"request","target":0,"alternate":-1,"line":2})",
                        R"({"t":300,"event":"debounce","target":0,"alternate":-1,"outcome":"satisfied"})",
                        R"({"t":1000,"event":"request","target":1,"alternate":-1,"line":3})",
                        R"({"t":1300,"event":"debounce","target":1,"alternate":-1,"outcome":"rotate"})",
                        R"({"t":1300,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":0})",
                        R"({"t":1350,"event":"display","width":800,"height":1280,"orientation":1,"flags":9})",
                        R"({"t":2600,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":1})",
                        R"({"t":5000,"event":"request","target":0,"alternate":-1,"line":4})",
                        R"({"t":5300,"event":"debounce","target":0,"alternate":-1,"outcome":"rotate"})",
                        R"({"t":5300,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":0})",
                        R"({"t":5350,"event":"display","width":1280,"height":800,"orientation":0,"flags":9})",
                        R"({"t":6600,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":1})",
                    }),
                    Select(replayed, ROTATION));
    EXPECT_EQ(replayed.result.endTime, 9000u);
    const auto& orientation = replayed.result.chart.orientation;
    EXPECT_EQ(orientation, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 0}, {1350, 1}, {5350, 0}}));
    EXPECT_EQ(replayed.result.chart.rotations, (std::vector<uint64_t>{1350, 5350}));
}

// While the firmware reports rotation as locked the agent asks for nothing; the lock key after the
// release makes it read the lock and turn to the attitude at once.
TEST(ReplayJournal, RotationLockHoldsTheDisplayUntilReleased)
{
    Replayed replayed = Replay(
        "0,rotation-lock,on\n"
        "0,accel,-0.92,0.03,-0.33\n"
        "1000,accel,0.04,-0.93,-0.30\n"
        "3000,rotation-lock,off\n"
        "3000,hotkey,245\n"
        "6000,end\n");
    EXPECT_SEQUENCE((std::vector<std::string>{
                        R"({"t":0,"event":"firmware","method":"device_status","device_id":524323})",
                        R"({"t":3000,"event":"firmware","method":"device_status","device_id":524323})",
                        R"({"t":3000,"event":"request","target":1,"alternate":-1,"line":5})",
                        R"({"t":3300,"event":"debounce","target":1,"alternate":-1,"outcome":"rotate"})",
                        R"({"t":3300,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":0})",
                        R"({"t":3350,"event":"display","width":800,"height":1280,"orientation":1,"flags":9})",
                        R"({"t":4600,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":1})",
                    }),
                    Select(replayed, ROTATION));
    ASSERT_EQ(replayed.result.chart.rotationLock.size(), 1u);
    EXPECT_EQ(replayed.result.chart.rotationLock[0].begin, 0u);
    EXPECT_EQ(replayed.result.chart.rotationLock[0].end, 3000u);
}

// A program holds the default orientation while the tablet is in portrait; once it lets go, the
// next report turns the display back.
TEST(ReplayJournal, DefaultOrientationHold)
{
    Replayed replayed = Replay(
        "0,accel,0.04,-0.93,-0.30\n"
        "3000,hold,Viewer\n"
        "4000,accel,0.05,-0.92,-0.31\n"
        "8000,release,Viewer\n"
        "8100,accel,0.05,-0.92,-0.31\n"
        "12000,end\n");
    EXPECT_SEQUENCE((std::vector<std::string>{
                        R"({"t":0,"event":"firmware","method":"device_status","device_id":524323})",
                        R"({"t":0,"event":"request","target":1,"alternate":-1,"line":1})",
                        R"({"t":300,"event":"debounce","target":1,"alternate":-1,"outcome":"rotate"})",
                        R"({"t":300,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":0})",
                        R"({"t":350,"event":"display","width":800,"height":1280,"orientation":1,"flags":9})",
                        R"({"t":1600,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":1})",
                        R"({"t":3000,"event":"hold","held":true})",
                        R"({"t":3000,"event":"request","target":0,"alternate":-1,"line":2})",
                        R"({"t":3300,"event":"debounce","target":0,"alternate":-1,"outcome":"rotate"})",
                        R"({"t":3300,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":0})",
                        R"({"t":3350,"event":"display","width":1280,"height":800,"orientation":0,"flags":9})",
                        R"({"t":4600,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":1})",
                        R"({"t":8000,"event":"hold","held":false})",
                        R"({"t":8000,"event":"resume"})",
                        R"({"t":8000,"event":"firmware","method":"device_status","device_id":524323})",
                        R"({"t":8100,"event":"request","target":1,"alternate":-1,"line":5})",
                        R"({"t":8400,"event":"debounce","target":1,"alternate":-1,"outcome":"rotate"})",
                        R"({"t":8400,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":0})",
                        R"({"t":8450,"event":"display","width":800,"height":1280,"orientation":1,"flags":9})",
                        R"({"t":9700,"event":"firmware","method":"device_ctrl","device_id":327697,"ctrl_param":1})",
                    }),
                    Select(replayed, {"request", "debounce", "firmware", "display", "hold", "resume"}));
    ASSERT_EQ(replayed.result.chart.holds.size(), 1u);
    EXPECT_EQ(replayed.result.chart.holds[0].label, "Viewer");
    EXPECT_EQ(replayed.result.chart.holds[0].end, 8000u);
}

// Without a wake the sensor watch sleeps 31 s after start; reports then reach no sink, and after
// a wake the next report is classified again.
TEST(ReplayJournal, ReportsWhileTheSensorWatchSleepsReachNoSink)
{
    Replayed replayed = Replay(
        "0,accel,-0.92,0.03,-0.33\n"
        "40000,accel,0.04,-0.93,-0.30\n"
        "40050,accel,0.04,-0.93,-0.30\n"
        "45000,hotkey,247\n"
        "45100,accel,0.04,-0.93,-0.30\n"
        "50000,end\n");
    EXPECT_SEQUENCE((std::vector<std::string>{
                        R"({"t":0,"event":"sensor subscribe","id":"accelerometer"})",
                        R"({"t":0,"event":"sensor","state":"watching"})",
                        R"({"t":0,"event":"request","target":0,"alternate":-1,"line":1})",
                        R"({"t":31000,"event":"sensor","state":"asleep"})",
                        R"({"t":31000,"event":"sensor unsubscribe","id":"accelerometer"})",
                        R"({"t":40000,"event":"sensor","state":"no sink","line":2})",
                        R"({"t":45000,"event":"sensor","state":"awake","dropped":2})",
                        R"({"t":45000,"event":"sensor subscribe","id":"accelerometer"})",
                        R"({"t":45100,"event":"request","target":1,"alternate":-1,"line":5})",
                        R"({"t":50000,"event":"sensor unsubscribe","id":"accelerometer"})",   // closed
                    }),
                    Select(replayed, {"sensor", "sensor subscribe", "sensor unsubscribe", "request"}));
    int delivered = 0;
    for (const auto& sample : replayed.result.chart.samples) {
        delivered += sample.delivered ? 1 : 0;
    }
    EXPECT_EQ(delivered, 2);
    ASSERT_EQ(replayed.result.chart.asleep.size(), 1u);
    EXPECT_EQ(replayed.result.chart.asleep[0].begin, 31000u);
    EXPECT_EQ(replayed.result.chart.asleep[0].end, 45000u);
}

// The accelerometer leaves and comes back: reports meanwhile go nowhere, the arrival subscribes
// it again, and the next report is classified.
TEST(ReplayJournal, SensorLeavesAndComesBack)
{
    Replayed replayed = Replay(
        "0,accel,-0.92,0.03,-0.33\n"
        "1000,sensor,leave\n"
        "1500,accel,0.04,-0.93,-0.30\n"
        "1550,accel,0.04,-0.93,-0.30\n"
        "3000,sensor,arrive\n"
        "3100,accel,0.04,-0.93,-0.30\n"
        "6000,end\n");
    EXPECT_SEQUENCE((std::vector<std::string>{
                        R"({"t":0,"event":"sensor subscribe","id":"accelerometer"})",
                        R"({"t":0,"event":"sensor","state":"watching"})",
                        R"({"t":0,"event":"request","target":0,"alternate":-1,"line":1})",
                        R"({"t":1500,"event":"sensor","state":"absent","line":3})",
                        R"({"t":3000,"event":"sensor subscribe","id":"accelerometer"})",
                        R"({"t":3100,"event":"request","target":1,"alternate":-1,"line":6})",
                        R"({"t":6000,"event":"sensor unsubscribe","id":"accelerometer"})",
                    }),
                    Select(replayed, {"sensor", "sensor subscribe", "sensor unsubscribe", "request"}));
}

// The home key three times and the keyboard key: the keystrokes and the launch as the user.
TEST(ReplayJournal, HomeKeyThreeTimesAndTheKeyboardKey)
{
    Replayed replayed = Replay(
        "0,home-key-type,1\n"
        "1000,hotkey,246\n"
        "1500,hotkey,246\n"
        "2000,hotkey,246\n"
        "6000,hotkey,243\n"
        "9000,home-key-type,2\n"
        "9000,hotkey,246\n"
        "12000,end\n");
    const std::string down = R"(,"up":false})";
    const std::string up = R"(,"up":true})";
    auto key = [](int time, int vk, const std::string& state) {
        return "{\"t\":" + std::to_string(time) + ",\"event\":\"key\",\"vk\":" + std::to_string(vk) + state;
    };
    EXPECT_SEQUENCE((std::vector<std::string>{
                        // Ctrl+Alt+Tab opens the classic switcher, each later press is a Tab...
                        key(1000, 17, down), key(1000, 18, down), key(1000, 9, down),
                        key(1030, 9, up), key(1030, 18, up), key(1030, 17, up),
                        key(1500, 9, down), key(1530, 9, up),
                        key(2000, 9, down), key(2030, 9, up),
                        // ...and Enter confirms the selection 2.0 to 2.1 s after the last press.
                        key(4030, 13, down), key(4060, 13, up),
                        // Win+D with "HomeKeyType" 2.
                        key(9000, 91, down), key(9000, 68, down), key(9000, 68, up), key(9000, 91, up),
                    }),
                    Select(replayed, {"key"}));
    auto launches = Select(replayed, {"launch"});
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NE(launches[0].find(R"("program":"C:\\Program Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe")"),
              std::string::npos)
        << launches[0];
    EXPECT_EQ(launches[0].rfind(R"({"t":6)", 0), 0u) << launches[0];
}

// On the lock screen TavikLogon takes the keyboard key; a keyboard of its own that is open at the
// unlock is handed over to the agent, which opens it again on the user's desktop.
TEST(ReplayJournal, KeyboardHandOffAtUnlock)
{
    Replayed replayed = Replay(
        "1000,session,lock\n"
        "1000,osk,lock-screen\n"
        "3000,hotkey,243\n"           // the broadcast reaches only the agent, which ignores it
        "3000,firmware-event,243\n"   // TavikLogon closes the keyboard that was open...
        "4500,firmware-event,243\n"   // ...and opens its own
        "8000,session,unlock\n"
        "12000,end\n",
        true);
    auto texts = Select(replayed, {"launch", "SetEvent", "ShellExecute", "ProcessStart", "ProcessExit"});
    std::vector<std::string> programs;
    for (const std::string& line : texts) {
        programs.push_back(line.substr(line.find(",\"event\"")));
    }
    EXPECT_SEQUENCE((std::vector<std::string>{
                        R"(,"event":"ProcessStart","image":"TavikCtrl.exe","session":1,"desktop":"Default","elevated":true})",
                        R"(,"event":"ProcessStart","image":"TavikLogon.exe","session":1,"desktop":"Winlogon","elevated":true})",
                        R"(,"event":"ProcessStart","image":"osk.exe","session":1,"desktop":"Winlogon","elevated":false})",
                        R"(,"event":"ProcessExit","image":"osk.exe","code":0})",
                        R"(,"event":"launch","program":"C:\\Windows\\system32\\osk.exe","desktop":"Winlogon"})",
                        R"(,"event":"ProcessStart","image":"osk.exe","session":1,"desktop":"Winlogon","elevated":true})",
                        R"(,"event":"ProcessExit","image":"osk.exe","code":0})",
                        R"(,"event":"SetEvent","name":"Global\\TavikEvent_Session1_tablet"})",
                        R"(,"event":"ShellExecute","verb":"open","file":"C:\\Windows\\explorer.exe","parameters":"C:\\Windows\\system32\\osk.exe"})",
                        R"(,"event":"launch","program":"C:\\Windows\\system32\\osk.exe","desktop":"Default"})",
                        R"(,"event":"ProcessStart","image":"osk.exe","session":1,"desktop":"Default","elevated":false})",
                        R"(,"event":"ProcessExit","image":"TavikLogon.exe","code":0})",
                        R"(,"event":"ProcessExit","image":"TavikCtrl.exe","code":0})",
                    }),
                    programs);
    ASSERT_EQ(replayed.result.chart.sessionLocked.size(), 1u);
    EXPECT_EQ(replayed.result.chart.sessionLocked[0].begin, 1000u);
    EXPECT_EQ(replayed.result.chart.sessionLocked[0].end, 8000u);
}

// Without an end the replay goes on until six seconds pass without the agent doing anything.
TEST(ReplayJournal, WithoutAnEndTheReplayStopsWhenQuiet)
{
    Replayed replayed = Replay("0,accel,-0.92,0.03,-0.33\n1000,accel,0.04,-0.93,-0.30\n");
    // The last action is the rotation guard's release at 2600; the replay runs on in half seconds
    // from the last event (1000) and ends on the first step 6 s or more after that action.
    EXPECT_EQ(replayed.result.endTime, 9000u) << Dump(replayed);
}
