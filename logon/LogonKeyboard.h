// The on-screen keyboard on the logon desktop and the hand-off event of the session.
#pragma once
#include <windows.h>

// The keyboard key: closes a showing keyboard, otherwise starts osk.exe.
void ToggleLogonKeyboard();
// Starts osk.exe, waits about a second for its window and moves it to the top centre.
BOOL LaunchLogonKeyboard();
// Asks the keyboard to close and waits until it has (at most 3000 ms).
BOOL CloseLogonKeyboard();
// Whether the keyboard window on this desktop belongs to `process`.
BOOL IsLaunchedKeyboard(HANDLE process);
// The id of the running process whose creation time is that of `process`, or 0.
DWORD FindProcessIdByCreationTime(HANDLE process);

// The on-screen keyboard's top-level window on the calling thread's desktop, or null.
