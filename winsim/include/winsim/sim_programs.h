// winsim: the Windows programs that ours drive, registered in Machine::programs on every machine,
// and how tests shape them.
//
// osk.exe, the on-screen keyboard: some time after it starts (`windowDelayMs`) it opens its main
// window of class "OSKMainClass", title "On-Screen Keyboard", visible, `width` x `height`,
// centred at the bottom of the screen. It runs once per desktop: a start while a keyboard runs
// on the same desktop restores and shows that keyboard's window (journal "osk single-instance
// desktop=<name>") and the new process ends at once, without a window. The window closes
// (and the program ends) on WM_CLOSE or WM_SYSCOMMAND / SC_CLOSE; SC_MINIMIZE minimises it.
// A keyboard can be made slow to close (`closeDelayMs`, busy without looking at its queue) or
// can stop answering altogether some time after its window shows (`hangAfterMs`); Windows takes
// it for hung 5 s after it last looked at its queue.
//
// TabTip.exe, the Tablet PC Input Panel: at start it opens its main window of class
// "IPTip_Main_Window" with an empty title, shown or hidden as `visibleAtStart` says; each
// registered message "TabletInputPanelDeskBandClicked" toggles it between shown and hidden
// (journaled by ShowWindow). It runs until the machine ends.
#pragma once
#include <winsim/sim.h>

namespace winsim {

struct OnScreenKeyboardSettings {
    uint64_t windowDelayMs = 300;
    LONG width = 1000;
    LONG height = 300;
    uint64_t closeDelayMs = 0;
    uint64_t hangAfterMs = UINT64_MAX;   // never
};
OnScreenKeyboardSettings& OnScreenKeyboard(Machine& machine);

struct InputPanelSettings {
    bool visibleAtStart = true;
};
InputPanelSettings& InputPanel(Machine& machine);

// The input panel's program path: <native common files>\microsoft shared\ink\TabTip.exe.
std::wstring InputPanelPath(Machine& machine);

// Starts the input panel as the signed-in user of `session` (session 1 by default) on its user
// desktop, shown or hidden, and runs the machine until its window exists; returns the window.
HWND StartInputPanel(Machine& machine, bool visible, Session* session = nullptr);

// Starts osk.exe as the signed-in user of `session` on `desktop` (the session's user desktop by
// default) and runs the machine until its window exists; returns the window.
HWND StartOnScreenKeyboard(Machine& machine, Session* session = nullptr, Desktop* desktop = nullptr);

}  // namespace winsim
