// TavikLogon on a simulated machine: the lock screen, the firmware's keyboard key, the on-screen
// keyboard and the agent's side of the hand-off event.
#pragma once
#include "common/OnScreenKeyboard.h"
#include "support/Programs.h"

namespace tavik::test {

constexpr wchar_t LOGON_TITLE[] = L"Vantor Orla HotKey Logon Window";

// Locks `session` (session 1 by default), so that its logon desktop takes input, starts TavikLogon
// there and runs the machine until it waits for messages.
winsim::Process& StartLogonAtLockScreen(winsim::Machine& machine, winsim::Session* session = nullptr);
// Starts TavikLogon on the logon desktop as things are and runs the machine until it waits.
winsim::Process& StartLogonHere(winsim::Machine& machine, winsim::Session* session = nullptr);

// TavikLogon's hidden window in `session`, or null.
HWND LogonWindow(winsim::Machine& machine, winsim::Session* session = nullptr);

// The on-screen keyboard windows on `desktop`, topmost first.
std::vector<winsim::Window*> KeyboardsOn(winsim::Machine& machine, winsim::Desktop* desktop);
// The session's logon desktop (session 1 by default).
winsim::Desktop* LogonDesktop(winsim::Machine& machine, winsim::Session* session = nullptr);

// A stand-in for the agent's side of the hand-off: a process of the session that creates the
// event "Global\TavikEvent_Session<id>_<user>" and holds it open. Runs until the machine ends.
winsim::Process& HoldHandoffEvent(winsim::Machine& machine, winsim::Session* session = nullptr);
// The name of that event for session 1 and user "tablet", as the journal shows it.
constexpr char HANDOFF_EVENT_1[] = "Global\\TavikEvent_Session1_tablet";

// The keyboard key, as the firmware reports it over WMI.
void PressKeyboardKey(winsim::Machine& machine);

// What TavikLogon keeps until it ends: the hand-off event when it opened one, and the handle of
// every keyboard process it started (for EXPECT_HELD_AT_EXIT).
std::vector<std::string> LogonLeaks(bool handoffEvent, int keyboardLaunches);

// Ends the TavikLogon and TavikCtrl processes still running when it goes out of scope, as they end
// in use (EndProgram), so that the programs give back what they hold before the
// machine is torn down; a program cut off by the teardown would leave its COM objects behind.
// Declare it right after the machine.
class EndProgramsAtExit {
public:
    explicit EndProgramsAtExit(winsim::Machine& machine) : machine_(machine) {}
    ~EndProgramsAtExit();
    EndProgramsAtExit(const EndProgramsAtExit&) = delete;
    EndProgramsAtExit& operator=(const EndProgramsAtExit&) = delete;

private:
    winsim::Machine& machine_;
};

}  // namespace tavik::test
