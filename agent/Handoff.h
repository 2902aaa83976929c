// The on-screen keyboard hand-off from the logon desktop: TavikLogon signals the session's
// hand-off event when it ends with its keyboard open, and the agent toggles the keyboard on the
// user's desktop.
#pragma once
#include <windows.h>

DWORD WINAPI HandoffThread(LPVOID unused);
// Asks Explorer to start osk.exe from the system directory; always 1.
int LaunchOnScreenKeyboard();
