// The window class of a program's hidden main window.
#pragma once
#include <windows.h>

// Registers `className` for `procedure`, with the program's icon and menu from its resources.
void RegisterMainWindowClass(HINSTANCE instance, WNDPROC procedure, WORD iconId, WORD menuId, const WCHAR* className);
// Withdraws the window's session notifications, as its WM_DESTROY must while it still exists. A
// withdrawal that fails is tried once more; one that fails again is left to the system.
void WithdrawSessionNotifications(HWND window);
