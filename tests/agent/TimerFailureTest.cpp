// A timer that cannot be set: the flag that says the timer runs tells the truth, and what the timer
// serves goes on: an essential timer is set again at the next event that needs it, and the work
// goes on without one that is not.
#include <gtest/gtest.h>

#include <winsim/sim_programs.h>
#include <winsim/sim_registry.h>
#include <winsim/sim_shell.h>

#include <memory>

#include "support/Hotkeys.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

// Fails the agent's first `count` calls of SetTimer for timer `id`.
void FailAgentTimer(winsim::Machine& machine, UINT_PTR id, int count = 1)
{
    auto left = std::make_shared<int>(count);
    const std::string detail = std::to_string(id);
    machine.faults["SetTimer"] = [left, detail](const winsim::FaultCall& call) {
        if (call.process.name != L"TavikCtrl.exe" || call.detail != detail || *left == 0) {
            return false;
        }
        --*left;
        return true;
    };
}

HWND ViewerWindow()
{
    winsim::ProgramWindowOptions options;
    options.image = L"C:\\Program Files\\Viewer\\viewer.exe";
    options.className = L"ViewerWindow";
    return winsim::CreateProgramWindow(options);
}

struct TimerFailureCase {
    const char* site;
    UINT_PTR timer;
    // Runs the agent into the failed call and on; returns what the case shows, compared with
    // `expected`.
    std::function<std::string(winsim::Machine&)> run;
    std::string expected;
};

TEST(TimerFailure, EachTimerThatCannotBeSetLeavesItsWorkGoingOn)
{
    const TimerFailureCase cases[] = {
        // The debounce: the request is dropped and the sensors' next report starts a new one.
        {"the rotation debounce", TIMER_ROTATION_DEBOUNCE,
         [](winsim::Machine& machine) {
             SetDisplay(machine, 0);
             auto& platform = winsim::SensorPlatform::Of(machine);
             // Turned from the start: every request is the same.
             platform.Add(Accelerometer("a", 1, 0.0, -1.0, 0.1));
             StartAgent(machine);
             machine.Run(1000);
             for (int report = 0; report < 30; ++report) {
                 platform.Report("a", 0.0, -1.0, 0.1);
                 machine.Run(100);
             }
             return "orientation " + std::to_string(machine.display.orientation);
         },
         "orientation 1"},
        // The prune: the hold stays while a window is listed, and the timer is set again at the
        // next message (the sensor watch's tick), so that a window that went away unannounced
        // lets the display go.
        {"the default orientation's prune", TIMER_DEFAULT_ORIENTATION_PRUNE,
         [](winsim::Machine& machine) {
             SetDisplay(machine, 1);
             auto& platform = winsim::SensorPlatform::Of(machine);
             platform.Add(Accelerometer("a", 1, 0.0, -1.0, 0.1));
             StartAgent(machine);
             machine.Run(3000);
             HWND viewer = ViewerWindow();
             machine.RunUntilIdle();
             PostAsUser(machine, AgentWindow(machine), machine.RegisteredMessage(DEFAULT_ORIENTATION_MESSAGE),
                        reinterpret_cast<WPARAM>(viewer), 1);
             machine.Run(1000);
             const std::string held = "held at " + std::to_string(machine.display.orientation);
             // The viewer goes away without a word; the tablet stays turned.
             PostMessageW(viewer, WM_CLOSE, 0, 0);
             for (int report = 0; report < 120; ++report) {
                 platform.Report("a", 0.0, -1.0, 0.1);
                 machine.Run(100);
             }
             return held + ", then " + std::to_string(machine.display.orientation);
         },
         "held at 0, then 1"},
        // The sensor watch's idle timer: the sensors stay awake until the next message to the
        // window sets it, and sleep a whole idle period later.
        {"the sensor watch's idle timer", TIMER_SENSOR_IDLE,
         [](winsim::Machine& machine) {
             winsim::SensorPlatform::Of(machine).Add(Accelerometer("a", 1));
             StartAgent(machine);
             machine.Run(1000);
             BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
             machine.Run(40000);
             const auto released = JournalOf(machine).Of({"sensor unsubscribe"}).Timed();
             return released.empty() ? std::string("awake") : released.front();
         },
         "32000 sensor unsubscribe id=a"},
        // The switcher: it stays open for the user; the next home key that moves it on sets the
        // timer, which confirms the selection two seconds later.
        {"the home key's switcher", TIMER_SWITCHER,
         [](winsim::Machine& machine) {
             winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 1);
             winsim::CreateProgramWindow({});
             StartAgent(machine);
             machine.Run(1000);
             BroadcastHotkey(machine, HOTKEY_HOME);
             machine.Run(5000);
             const auto shellBefore = machine.journal.Texts({"shell"});
             const bool confirmedAlone =
                 !shellBefore.empty() && shellBefore.back().rfind("shell action=activate", 0) == 0;
             BroadcastHotkey(machine, HOTKEY_HOME);
             machine.Run(5000);
             const auto shell = machine.journal.Texts({"shell"});
             return std::string(confirmedAlone ? "confirmed alone" : "left open") + ", then " + shell.back();
         },
         "left open, then shell action=activate window=TestWindowClass"},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        FailAgentTimer(machine, c.timer);
        EXPECT_EQ(c.run(machine), c.expected) << c.site;
    }
}

}  // namespace
