// TavikRecord on a slow platform: WMI that takes its time or hangs, and a sensor stack whose
// calls meet the recorder's stop. A slow platform delays only the lines that wait for it.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/firmware.h>
#include <winsim/latency.h>
#include <winsim/sensorplatform.h>

#include <algorithm>

#include "BuildPaths.h"
#include "recorder/Recorder.h"
#include "recorder/RecorderSupport.h"
#include "replay/Replay.h"
#include "support/ExactTime.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

void RunTo(winsim::Machine& machine, uint64_t time)
{
    if (time > machine.Now()) {
        machine.Run(time - machine.Now());
    }
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const std::string NOT_ANSWERED =
    "# the firmware had not answered a read of the rotation lock when the recording ended: the last "
    "rotation-lock keys are recorded without it";

struct SlowWmiCase {
    const char* name;
    uint64_t connectMs;   // how long each connection to WMI takes
    bool logoff;          // the recording ends with the session, else it is closed
    std::vector<std::string> lines;
    std::vector<std::string> comments;   // those about the rotation lock
};

// WMI answers the recorder's reads of the rotation lock late or never. A report at 1 s is in the
// file by 2 s all the same, a rotation-lock key at 1.5 s waits for the lock's answer (or for the
// end), and a close or the end of the session at 4 s is answered at once. The start's lock,
// unanswered within the recorder's wait, is written as unknown at 0, and its answer, if it comes,
// at its own time.
TEST(RecorderSlowPlatform, SlowOrHungWmiDelaysOnlyTheLinesThatWaitForIt)
{
    const SlowWmiCase cases[] = {
        {"the answer comes at 3 s", 3000, false,
         {"0,display,1280,800,0", "0,rotation-lock,unknown", "1000,accel,-0.92,0.03,-0.33", "3000,rotation-lock,off",
          "3000,rotation-lock,off", "3000,hotkey,245", "4000,end"},
         {}},
        {"20 s, closed", 20000, false,
         {"0,display,1280,800,0", "0,rotation-lock,unknown", "1000,accel,-0.92,0.03,-0.33", "4000,hotkey,245",
          "4000,end"}, {NOT_ANSWERED}},
        {"20 s, the session ends", 20000, true,
         {"0,display,1280,800,0", "0,rotation-lock,unknown", "1000,accel,-0.92,0.03,-0.33", "4000,hotkey,245",
          "4000,end"}, {NOT_ANSWERED}},
        {"never, closed", winsim::NEVER_RETURNS, false,
         {"0,display,1280,800,0", "0,rotation-lock,unknown", "1000,accel,-0.92,0.03,-0.33", "4000,hotkey,245",
          "4000,end"}, {NOT_ANSWERED}},
    };
    for (const SlowWmiCase& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The reading thread is still inside WMI when the process ends, holding WMI's objects,
        // which Windows frees with the process; LeakSanitizer would report them.
        if (c.connectMs > 4000) {
            continue;
        }
#endif
        winsim::Machine machine;
        SetUpTablet(machine);
        winsim::LatenciesOf(machine)["ConnectServer"] = c.connectMs;
        auto& sensors = winsim::SensorPlatform::Of(machine);
        winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
        RunTo(machine, 1000);
        ASSERT_NE(RecorderWindow(machine), nullptr) << c.name;
        sensors.Report(ACCELEROMETER, -0.92, 0.03, -0.33);
        RunTo(machine, 1500);
        BroadcastHotkey(machine, 245);
        RunTo(machine, 2000);
        EXPECT_TRUE(Contains(EventLines(FileText(machine)), "1000,accel,-0.92,0.03,-0.33")) << c.name;
        RunTo(machine, 4000);
        if (c.logoff) {
            machine.FirstSession().Logoff();
        } else {
            PostAsUser(machine, RecorderWindow(machine), WM_CLOSE, 0, 0);
        }
        EXPECT_TRUE(machine.RunUntil([&recorder] { return recorder.ended; }, 100)) << c.name;
        const std::string text = FileText(machine);
        EXPECT_EQ(EventLines(text), c.lines) << c.name;
        std::vector<std::string> lockComments;
        for (const std::string& line : CommentLines(text)) {
            if (line.find("rotation lock") != std::string::npos) {
                lockComments.push_back(line);
            }
        }
        EXPECT_EQ(lockComments, c.comments) << c.name;
        if (c.connectMs < 4000) {
            EXPECT_NO_LEAKS(recorder) << c.name;
        }
    }
}

// A sensor refuses the recorder's data sink just as the stop sweeps the map of watched sensors:
// the sweep has already given back the map's reference, so the refusal gives back nothing more.
TEST(RecorderSlowPlatform, ASinkRefusedWhileTheStopSweepsReleasesOnlyWhatItsSlotHolds)
{
    winsim::Machine machine;
    SetUpTablet(machine);
    auto& sensors = winsim::SensorPlatform::Of(machine);
    sensors.Device(ACCELEROMETER).setEventSinkResult = E_ACCESSDENIED;
    // The enumeration's SetEventSink stops until the stop has swept the map (its withdrawal of
    // the sink, on the stop's own thread, comes after the sweep has taken the slot) and waits at
    // its release of the manager (the second release of one; the first comes with its making);
    // that waits in turn until the enumeration releases its own reference. The stop's thread says
    // so from a pause that lets it go on at once: the scheduler looks at each waiting thread once
    // before the clock moves on, so a flag set while it looks reaches a thread looked at earlier
    // only once another thread has run.
    bool stopWaiting = false;
    bool enumerationEnding = false;
    sensors.PauseAt({"ISensor::SetEventSink", false, 0, [&stopWaiting] { return stopWaiting; }});
    sensors.PauseAt({"ISensor::SetEventSink", false, 0, [&stopWaiting] {
                         stopWaiting = true;
                         return true;
                     }});
    sensors.PauseAt({"ISensorManager::Release", false, 1, [&stopWaiting, &enumerationEnding] {
                         stopWaiting = true;
                         return enumerationEnding;
                     }});
    sensors.PauseAt({"ISensorManager::Release", false, 0, [&enumerationEnding] {
                         enumerationEnding = true;
                         return true;
                     }});
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    RunTo(machine, 1000);
    ASSERT_NE(RecorderWindow(machine), nullptr);
    EXPECT_EQ(CloseRecorder(machine, recorder), 0u);
    EXPECT_TRUE(enumerationEnding);
    EXPECT_FALSE(sensors.Paused());
    EXPECT_NO_LEAKS(recorder);
    EXPECT_SEQUENCE((std::vector<std::string>{"0,display,1280,800,0", "0,rotation-lock,off", "1000,end"}),
                    EventLines(FileText(machine)));
}

}  // namespace

namespace {

// The last lines and the end line before anything of the sensor stack at the end: a stack that
// never returns from withdrawing a sink holds up neither the file nor the end.
TEST(RecorderSlowPlatform, AHungSensorStackAtTheEndKeepsNeitherTheLastLinesNorTheEnd)
{
    struct Case {
        const char* name;
        bool logoff;   // the user signs out, else the recorder is closed
    };
    for (const Case& c : {Case{"signed out", true}, Case{"closed", false}}) {
        // The hung stack's bound at the end is pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        SetUpTablet(machine);
        auto& sensors = winsim::SensorPlatform::Of(machine);
        winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
        RunTo(machine, 500);
        ASSERT_NE(RecorderWindow(machine), nullptr) << c.name;
        winsim::LatenciesOf(machine)["ISensor::SetEventSink"] = winsim::NEVER_RETURNS;
        RunTo(machine, 1000);
        sensors.Report(ACCELEROMETER, -0.92, 0.03, -0.33);
        RunTo(machine, 1100);
        if (c.logoff) {
            machine.FirstSession().Logoff();
        } else {
            PostAsUser(machine, RecorderWindow(machine), WM_CLOSE, 0, 0);
            // A report while the stop waits still reaches the sink, which writes nothing more.
            RunTo(machine, 1600);
            ASSERT_FALSE(recorder.ended) << c.name;
            EXPECT_EQ(sensors.ObjectsWithSink(recorder, ACCELEROMETER), 1) << c.name;
            sensors.Report(ACCELEROMETER, 0.04, -0.93, -0.3);
            EXPECT_TRUE(machine.RunUntil([&recorder] { return recorder.ended; }, 60000)) << c.name;
            EXPECT_EQ(recorder.exitCode, 0u) << c.name;
        }
        // WM_ENDSESSION is answered, and the program ends, once the stop has waited its time for
        // the sensor stack: not at the system's 5 s, not never.
        EXPECT_TRUE(recorder.ended) << c.name;
        EXPECT_EQ(machine.Now(), 1100u + SENSOR_STOP_WAIT_MS) << c.name;
        EXPECT_SEQUENCE((std::vector<std::string>{"0,display,1280,800,0", "0,rotation-lock,off",
                                                  "1000,accel,-0.92,0.03,-0.33", "1100,end"}),
                        EventLines(FileText(machine)))
            << c.name;
    }
}

// WMI hung from the start and no key pressed: the start's lock line never comes, and the file
// says why, whether the recorder is closed or the user signs out.
TEST(RecorderSlowPlatform, WmiHungFromTheStartIsSaidAtTheEndWithoutAnyKey)
{
#if defined(__SANITIZE_ADDRESS__)
    // The reading thread is still inside WMI when the process ends (see above).
    GTEST_SKIP();
#endif
    for (const bool logoff : {false, true}) {
        winsim::Machine machine;
        SetUpTablet(machine);
        winsim::LatenciesOf(machine)["ConnectServer"] = winsim::NEVER_RETURNS;
        winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
        RunTo(machine, 4000);
        ASSERT_NE(RecorderWindow(machine), nullptr);
        if (logoff) {
            machine.FirstSession().Logoff();
        } else {
            EXPECT_EQ(CloseRecorder(machine, recorder), 0u);
        }
        EXPECT_TRUE(recorder.ended) << logoff;
        const std::string text = FileText(machine);
        EXPECT_SEQUENCE((std::vector<std::string>{"0,display,1280,800,0", "0,rotation-lock,unknown", "4000,end"}), EventLines(text)) << logoff;
        EXPECT_TRUE(Contains(CommentLines(text), NOT_ANSWERED)) << text;
    }
}

// A recording on a tablet whose sensor stack takes 6 s to enumerate, with or without an
// accelerometer: locked at 2 s, unlocked at 3 s, a report at 7 s, closed at 8 s. Returns the file.
std::string RecordWithASlowEnumeration(bool accelerometer)
{
    winsim::Machine machine;
    SetUpTablet(machine);
    auto& sensors = winsim::SensorPlatform::Of(machine);
    if (!accelerometer) {
        sensors.Leave(ACCELEROMETER);
    }
    winsim::LatenciesOf(machine)["ISensorManager::GetSensorsByType"] = 6000;
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    RunTo(machine, 2000);
    machine.FirstSession().Lock();
    RunTo(machine, 3000);
    machine.FirstSession().Unlock();
    RunTo(machine, 7000);
    if (accelerometer) {
        sensors.Report(ACCELEROMETER, -0.92, 0.03, -0.33);
    }
    RunTo(machine, 8000);
    EXPECT_EQ(CloseRecorder(machine, recorder), 0u);
    EXPECT_NO_LEAKS(recorder);
    return FileText(machine);
}

// The accelerometer is not there for the recording until the enumeration has found it, so the
// file says so at the start, whatever comes meanwhile; the one found at 6 s arrives, before its
// first report. A leave at 0 is what the replay reads as a tablet without an accelerometer: it
// leaves as soon as the agent has started.
TEST(RecorderSlowPlatform, ASlowEnumerationLeavesAtTheStartAndWhatItFindsArrives)
{
    struct Case {
        const char* name;
        bool accelerometer;
        std::vector<std::string> lines;
        std::vector<std::pair<uint64_t, std::string>> replayed;   // the replay's sensor lines
    };
    const Case cases[] = {
        {"no accelerometer",
         false,
         {"0,display,1280,800,0", "0,rotation-lock,off", "0,sensor,leave", "2000,session,lock", "3000,session,unlock",
          "8000,end"},
         {{0, "the accelerometer leaves"}}},
        {"an accelerometer",
         true,
         {"0,display,1280,800,0", "0,rotation-lock,off", "0,sensor,leave", "2000,session,lock", "3000,session,unlock",
          "6000,sensor,arrive", "7000,accel,-0.92,0.03,-0.33", "8000,end"},
         {{0, "the accelerometer leaves"}, {6000, "the accelerometer arrives"}}},
    };
    for (const Case& c : cases) {
        const std::string text = RecordWithASlowEnumeration(c.accelerometer);
        EXPECT_SEQUENCE(c.lines, EventLines(text)) << c.name;
        // What it read at 6 s is no reading of the start.
        for (const std::string& comment : CommentLines(text)) {
            EXPECT_EQ(comment.find("at the start the accelerometer read"), std::string::npos) << c.name;
        }

        replay::Session session;
        std::string error;
        ASSERT_TRUE(replay::ParseSession(text, "recorded.session", session, error)) << c.name << ": " << error;
        replay::Options options;
        options.agentModule = tavik::build::AGENT_MODULE;
        std::vector<std::pair<uint64_t, std::string>> replayed;
        const replay::Result result = replay::Run(session, options, [&replayed](const replay::Line& line) {
            // "[LINE] what the line does"
            if (line.who == "log" && line.text.find("accelerometer") != std::string::npos) {
                replayed.emplace_back(line.time, line.text.substr(line.text.find("] ") + 2));
            }
        });
        ASSERT_TRUE(result.ran) << c.name << ": " << result.failure;
        EXPECT_EQ(replayed, c.replayed) << c.name;
    }
}

}  // namespace
