// Start-up and shut-down of TavikCtrl, and the procedure of its hidden window.
#pragma once
#include <windows.h>

// The whole life of the process; returns its exit code.
int RunAgent(HINSTANCE instance);

LRESULT CALLBACK AgentWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
