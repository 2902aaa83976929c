// Start-up, hidden window and exit of TavikLogon.
#pragma once
#include <windows.h>

// The whole life of the program; returns its exit code (always 0).
int RunLogon(HINSTANCE instance);

LRESULT CALLBACK LogonWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
