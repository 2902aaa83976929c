// Hotkey dispatch and the home key's window switching.
#pragma once
#include <windows.h>

void HandleHotkey(int code, HWND window);
// The switcher timer's tick: confirms the selection once the presses have stopped.
void WindowSwitcherTick(HWND window);
