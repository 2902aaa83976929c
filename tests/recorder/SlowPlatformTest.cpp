// TavikRecord on a slow platform: WMI that takes its time or hangs, and a sensor stack whose
// calls meet the recorder's stop. A slow platform delays only the lines that wait for it.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/latency.h>
#include <winsim/sensorplatform.h>

#include <algorithm>

#include "recorder/RecorderSupport.h"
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
// end), and a close or the end of the session at 4 s is answered at once.
TEST(RecorderSlowPlatform, SlowOrHungWmiDelaysOnlyTheLinesThatWaitForIt)
{
    const SlowWmiCase cases[] = {
        {"the answer comes at 3 s", 3000, false,
         {"0,display,1280,800,0", "1000,accel,-0.92,0.03,-0.33", "1000,rotation-lock,off", "3000,rotation-lock,off",
          "3000,hotkey,245", "4000,end"},
         {}},
        {"20 s, closed", 20000, false,
         {"0,display,1280,800,0", "1000,accel,-0.92,0.03,-0.33", "4000,hotkey,245", "4000,end"}, {NOT_ANSWERED}},
        {"20 s, the session ends", 20000, true,
         {"0,display,1280,800,0", "1000,accel,-0.92,0.03,-0.33", "4000,hotkey,245", "4000,end"}, {NOT_ANSWERED}},
        {"never, closed", winsim::NEVER_RETURNS, false,
         {"0,display,1280,800,0", "1000,accel,-0.92,0.03,-0.33", "4000,hotkey,245", "4000,end"}, {NOT_ANSWERED}},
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
    // The enumeration's SetEventSink stops until the stop has swept the map and waits at its
    // release of the manager (the second release of one; the first comes with its making); that
    // waits in turn until the enumeration releases its own reference.
    bool stopWaiting = false;
    bool enumerationEnding = false;
    sensors.PauseAt({"ISensor::SetEventSink", false, 0, [&stopWaiting] { return stopWaiting; }});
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
