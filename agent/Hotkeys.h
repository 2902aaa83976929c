// Hotkey dispatch and the home key's window switching.
#pragma once
#include <windows.h>

void HandleHotkey(int code, HWND window);
// Runs the hotkeys that had to wait for a key hold or a wait to end, if none is in progress now.
void RunPendingHotkeys();
// Forgets the hotkeys that wait to run: the window is on its way out, or the session ends. A run
// of the queue in progress further out (a hotkey whose wait handled the end) stops after the
// hotkey it is at.
void DropPendingHotkeys();
// The switcher timer's tick: confirms the selection once the presses have stopped.
void WindowSwitcherTick(HWND window);
