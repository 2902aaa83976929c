/*
 * Drives TavikLogon in a chosen session and plays the parties around it: the lock screen, the
 * firmware's key and the process holding the hand-off event. Functions with an optional session
 * fall back to the machine's first one. The start functions run the machine until it is idle, so
 * the window can be looked up straight afterwards.
 */
#include "support/Logon.h"

#include <winsim/firmware.h>

namespace tavik::test {

winsim::Process& StartLogonHere(winsim::Machine& machine, winsim::Session* session)
{
    winsim::Process& process = StartLogon(machine, session);
    machine.RunUntilIdle();
    return process;
}

winsim::Process& StartLogonAtLockScreen(winsim::Machine& machine, winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    target.Lock();
    return StartLogonHere(machine, &target);
}

HWND LogonWindow(winsim::Machine& machine, winsim::Session* session)
{
    winsim::Window* window = machine.FindWindowByClass(LOGON_CLASS, LogonDesktop(machine, session));
    return window != nullptr ? window->handle : nullptr;
}

winsim::Desktop* LogonDesktop(winsim::Machine& machine, winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    return target.logonDesktop.get();
}

std::vector<winsim::Window*> KeyboardsOn(winsim::Machine& machine, winsim::Desktop* desktop)
{
    std::vector<winsim::Window*> keyboards;
    for (winsim::Window* window : machine.TopLevelWindows(desktop)) {
        if (window->className == KEYBOARD_WINDOW_CLASS) {
            keyboards.push_back(window);
        }
    }
    return keyboards;
}

winsim::Process& HoldHandoffEvent(winsim::Machine& machine, winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\Vantor\\Tavik\\handoff-holder.exe";
    options.session = &target;
    options.elevated = true;
    // The lambda below copies the name because it still needs it after this function has returned.
    std::wstring name = L"Global\\TavikEvent_Session" + std::to_wstring(target.id) + L"_" + target.userName;
    options.main = [name] {
        // A manual-reset event that starts unset: once set, it stays set until something resets
        // it, however many waits it satisfies.
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        Sleep(INFINITE);
        CloseHandle(event);
        return 0;
    };
    winsim::Process& holder = machine.StartProcess(options);
    // Lets the holder create the event before the caller goes on; a program that opens it earlier
    // would not find it.
    machine.RunUntilIdle();
    return holder;
}

EndProgramsAtExit::~EndProgramsAtExit()
{
    for (winsim::Process* process : machine_.Processes()) {
        if (process->ended || (process->name != L"TavikLogon.exe" && process->name != L"TavikCtrl.exe")) {
            continue;
        }
        // Each program gets up to 60'000 ms to end, and one that doesn't is passed over without a
        // failure.
        EndProgram(machine_, *process, 60'000);
    }
}

void PressKeyboardKey(winsim::Machine& machine)
{
    winsim::firmware::FireEvent(machine, HOTKEY_KEYBOARD);
}

std::vector<std::string> LogonLeaks(bool handoffEvent, int keyboardLaunches)
{
    std::vector<std::string> leaks;
    if (handoffEvent) {
        leaks.push_back(std::string("handle Event '") + HANDOFF_EVENT_1 + "'");
    }
    // One line per launch, since HeldAtExit counts duplicates: (true, 2) gives the event line and
    // two osk.exe lines.
    for (int i = 0; i < keyboardLaunches; ++i) {
        leaks.push_back("handle Process osk.exe");
    }
    return leaks;
}

}  // namespace tavik::test
