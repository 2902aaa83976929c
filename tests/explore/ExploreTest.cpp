// The programs' threads against each other under the schedule explorer: every seed gives another
// interleaving of the same scenario (and, from the seed too, another moment for the event that
// the threads race with), and each run checks what must hold in all of them: the program's end,
// the rotation guard given back, nothing held at the end, no task left registered, no sensor
// reference kept. The ThreadSanitizer build runs the same scenarios, so that a run is also checked
// for unordered accesses.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/sim_taskschd.h>

#include <algorithm>

#include <winsim/sim_files.h>

#include "BuildPaths.h"
#include "common/HotkeyCodes.h"
#include "support/Explore.h"
#include "support/Hotkeys.h"
#include "support/Logon.h"
#include "support/Orientation.h"

using namespace tavik::test;

#if defined(__SANITIZE_ADDRESS__)
// A program that ends while a delivery of WMI runs in its sink cuts that delivery off, as Windows
// ends a process's threads: what it held (the event objects, the stub, a string the sink made)
// Windows frees with the process, where here it stays allocated. winsim's own account of what
// the program held at its end is checked instead (ExpectHeldOnly). Leaks of anything else are
// still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:winsim/src/wbem\n"; }
#endif

namespace {

constexpr char GUARD_DEVICE[] = "327697";

// The rotation guard's last setting in the journal: "1" once given back ("1" too when never
// taken).
std::string LastGuard(const winsim::Machine& machine)
{
    std::string last = "1";
    for (const auto& entry : machine.journal.Entries()) {
        if (entry.event == "firmware" && entry.Field("method") == "device_ctrl" && entry.Field("device_id") == GUARD_DEVICE) {
            last = entry.Field("ctrl_param");
        }
    }
    return last;
}

// Each thing `program` held at its end starts with one of `allowed` (a kind, with or without
// its count).
void ExpectHeldOnly(const winsim::Process& program, const std::vector<std::string>& allowed)
{
    for (const std::string& held : program.leaksAtExit) {
        const bool known = std::any_of(allowed.begin(), allowed.end(),
                                       [&held](const std::string& kind) { return held.rfind(kind, 0) == 0; });
        EXPECT_TRUE(known) << "held at the end: " << held;
    }
}

// A moment within `span` ms, from the seed: the racing event moves across the threads' work.
uint64_t MomentOf(const winsim::MachineConfig& config, uint64_t span)
{
    return (config.exploreSeed * 7919) % span;
}

// Rotation against the session's lock and unlock: the worker's pause, mode change and settle
// meet the lock at any point, and the agent's end follows.
TEST(Explore, RotationAgainstTheLock)
{
    ForEachSeed([](const winsim::MachineConfig& config) {
        winsim::Machine machine(config);
        SetDisplay(machine, 0);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 2, static_cast<LPARAM>(-1));
        machine.Run(MomentOf(config, 1600));
        machine.FirstSession().Lock();
        machine.Run(200);
        machine.FirstSession().Unlock();
        machine.Run(3000);
        EXPECT_EQ(LastGuard(machine), "1");
        ASSERT_TRUE(EndProgram(machine, agent, 10'000));
        EXPECT_EQ(agent.exitCode, 0u);
        EXPECT_EQ(LastGuard(machine), "1");
        EXPECT_NO_LEAKS(agent);
    });
}

// The end of the session against a rotation and the launch workers of the touch keyboard, whose
// registration is slow: whenever the logoff comes, the guard is back and no task stays.
TEST(Explore, SessionEndAgainstLaunchWorkers)
{
    ForEachSeed([](const winsim::MachineConfig& config) {
        winsim::Machine machine(config);
        winsim::TaskScheduler(machine).registerDelayMs = 300;
        winsim::TaskScheduler(machine).startDelayMs = 300;
        SetDisplay(machine, 0);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 2, static_cast<LPARAM>(-1));
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(MomentOf(config, 900));
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(MomentOf(config, 70));
        machine.FirstSession().Logoff();
        EXPECT_TRUE(agent.ended);
        machine.Run(60'000);
        EXPECT_EQ(LastGuard(machine), "1");
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    });
}

// A sensor that leaves and comes back while reports arrive on the platform's threads and the
// agent's main thread subscribes and unsubscribes; then the agent ends.
TEST(Explore, SensorLeaveAndArrival)
{
    ForEachSeed([](const winsim::MachineConfig& config) {
        winsim::Machine machine(config);
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1, 0.0, -1.0, 0.0));
        platform.Add(Accelerometer("b", 2, 0.0, -1.0, 0.0));
        winsim::Process& agent = StartAgent(machine);
        machine.Run(10 + MomentOf(config, 20));
        platform.Report("a", -1.0, 0.0, 0.0);
        platform.Leave("a");
        platform.Report("b", -1.0, 0.0, 0.0);
        machine.Run(MomentOf(config, 30));
        platform.Return("a");
        platform.Report("a", 0.0, 1.0, 0.0);
        machine.Run(2000);
        ASSERT_TRUE(EndProgram(machine, agent, 10'000));
        EXPECT_EQ(agent.exitCode, 0u);
        EXPECT_NO_LEAKS(agent);
        EXPECT_EQ(platform.SensorReferences(agent, "a"), 0u);
        EXPECT_EQ(platform.SensorReferences(agent, "b"), 0u);
        EXPECT_EQ(LastGuard(machine), "1");
    });
}

// The keyboard hand-off: TavikLogon at the lock screen, keys of the firmware arriving over WMI on
// its sink's thread, and the unlock ending it at any moment; the agent holds the hand-off event.
TEST(Explore, LogonExitAgainstItsWmiSink)
{
    ForEachSeed([](const winsim::MachineConfig& config) {
        winsim::Machine machine(config);
        HoldHandoffEvent(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        PressKeyboardKey(machine);
        machine.Run(MomentOf(config, 400));
        PressKeyboardKey(machine);
        machine.Run(MomentOf(config, 40));
        machine.FirstSession().Unlock();
        PressKeyboardKey(machine);
        ASSERT_TRUE(machine.RunUntil([&logon] { return logon.ended; }, 10'000));
        EXPECT_EQ(logon.exitCode, 0u);
        // What it keeps to its end: the hand-off event and its keyboard processes; and what a
        // delivery of WMI that is still running in the sink when the program ends holds (its
        // event object, the property's name, the stub and through it the sink: seed 16), which
        // Windows' end of the process takes back. Deliveries may reach the sink after the cancel,
        // and the program does not wait for them.
        ExpectHeldOnly(logon, {std::string("handle Event '") + HANDOFF_EVENT_1 + "'", "handle Process osk.exe",
                               "BSTR x", "COM IWbemClassObject x", "COM IWbemObjectSink stub x1",
                               "heap block x1 from (anonymous namespace)::EventSubscriptionThread(void*)"});
    });
}

// The hand-off between the two programs: TavikLogon at the lock screen hands its keyboard to the
// agent's hand-off thread at the unlock, which comes at any moment of the keys' handling.
TEST(Explore, KeyboardHandoffToTheAgent)
{
    ForEachSeed([](const winsim::MachineConfig& config) {
        winsim::Machine machine(config);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(100);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        PressKeyboardKey(machine);
        machine.Run(MomentOf(config, 500));
        machine.FirstSession().Unlock();
        ASSERT_TRUE(machine.RunUntil([&logon] { return logon.ended; }, 10'000));
        EXPECT_EQ(logon.exitCode, 0u);
        machine.Run(MomentOf(config, 3000));
        ASSERT_TRUE(EndProgram(machine, agent, 10'000));
        EXPECT_EQ(agent.exitCode, 0u);
        EXPECT_NO_LEAKS(agent);
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    });
}

// TavikRecord's workers against its close: reports, keys and a lock arrive while the close comes;
// the file ends with whole lines and the recorder gives everything back.
TEST(Explore, RecorderFlushAgainstItsClose)
{
    const wchar_t file[] = L"C:\\Users\\tablet\\session.txt";
    ForEachSeed([&file](const winsim::MachineConfig& config) {
        winsim::Machine machine(config);
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("accelerometer", 1, 0.0, 0.0, -1.0));
        winsim::firmware::SetRotationLock(machine, winsim::firmware::LOCK_FREE);
        winsim::ProcessOptions options;
        options.image = L"C:\\Program Files\\Vantor\\Tavik\\TavikRecord.exe";
        options.modulePath = tavik::build::RECORDER_MODULE;
        options.session = &machine.FirstSession();
        options.arguments = file;
        winsim::Process& recorder = machine.StartProcess(options);
        machine.RunUntilIdle();
        platform.Report("accelerometer", -0.92, 0.03, -0.33);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(MomentOf(config, 50));
        platform.Report("accelerometer", 0.5, 0.5, 0.5);
        machine.FirstSession().Lock();
        winsim::Window* window =
            machine.FindWindowByClass(L"Vantor Tavik Recorder Class", machine.FirstSession().userDesktop.get());
        ASSERT_NE(window, nullptr);
        PostAsUser(machine, window->handle, WM_CLOSE, 0, 0);
        platform.Report("accelerometer", 0.0, -1.0, 0.0);
        ASSERT_TRUE(machine.RunUntil([&recorder] { return recorder.ended; }, 10'000));
        EXPECT_EQ(recorder.exitCode, 0u);
        // A report still queued or running on a platform thread when the program ends holds the
        // platform's reference on the sensor and the report (seeds 2, 4, 340), which Windows' end
        // of the process takes back; the program itself holds nothing.
        ExpectHeldOnly(recorder, {"COM ISensor x", "COM ISensorDataReport x"});
        const std::string text = winsim::files::Contents(machine, file).value_or(std::string());
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line cut off at the end";
        EXPECT_FALSE(platform.HasEventSink(recorder, "accelerometer"));
    });
}

}  // namespace
