// Hotkeys that arrive while the agent waits and is then asked to close: none of them runs once the
// window is on its way out or the session ends, nested waits included.
#include <gtest/gtest.h>

#include <winsim/latency.h>
#include <winsim/sim_programs.h>
#include <winsim/sim_taskschd.h>

#include "support/Hotkeys.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

// An installer's restart manager, from a process of its own: asks the agent's window to close
// with ENDSESSION_CLOSEAPP and waits for each answer.
void StartCloser(winsim::Machine& machine)
{
    HWND window = AgentWindow(machine);
    winsim::ProcessOptions options;
    options.image = L"C:\\Windows\\System32\\msiexec.exe";
    options.elevated = true;
    options.main = [window] {
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 5000, &answer);
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 5000, &answer);
        return 0;
    };
    machine.StartProcess(options);
}

struct EndingHotkeyCase {
    const char* name;
    bool launchWait;     // the keyboard key starts a launch whose registration takes 2 s
    bool stuckRotation;  // a rotation stuck in its mode change when the request to close comes
    int sentKey;         // the key the hotkey service sends meanwhile
    bool keyBeforeClose; // sent before the request to close (during the launch wait), or during it
};

TEST(EndingHotkeys, AKeySentDuringAWaitDoesNothingOnceTheAgentIsAskedToClose)
{
    const EndingHotkeyCase cases[] = {
        {"a home key queued in a launch wait in which the close is handled", true, false, HOTKEY_HOME, true},
        {"a keyboard key sent while the close waits for a stuck rotation", false, true, HOTKEY_KEYBOARD, false},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        SetDisplay(machine, 0);
        winsim::TaskScheduler(machine).registerDelayMs = 2000;
        winsim::Process& agent = StartAgent(machine);
        if (c.stuckRotation) {
            winsim::StartInputPanel(machine, false);
        }
        machine.Run(1000);
        if (c.stuckRotation) {
            winsim::LatenciesOf(machine)["ChangeDisplaySettingsExW"] = winsim::NEVER_RETURNS;
            PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, static_cast<LPARAM>(-1));
            machine.Run(500);
        }
        if (c.launchWait) {
            BroadcastHotkey(machine, HOTKEY_KEYBOARD);
            machine.Run(100);
        }
        const uint64_t origin = machine.Now();
        if (c.keyBeforeClose) {
            SendHotkeyBroadcast(machine, c.sentKey);
            machine.Run(100);
            StartCloser(machine);
        } else {
            StartCloser(machine);
            machine.Run(100);
            SendHotkeyBroadcast(machine, c.sentKey);
        }
        machine.RunUntil([&agent] { return agent.ended; }, 10'000);
        ASSERT_TRUE(agent.ended) << c.name;
        EXPECT_SEQUENCE(std::vector<std::string>{}, JournalOf(machine)
                                                        .Since(origin)
                                                        .Of({"key", "ShowWindow", "SetTimer"})
                                                        .Texts())
            << c.name;
    }
}

}  // namespace
