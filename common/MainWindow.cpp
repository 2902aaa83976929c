#include "common/MainWindow.h"

#include <wtsapi32.h>

void RegisterMainWindowClass(HINSTANCE instance, WNDPROC procedure, WORD iconId, WORD menuId, const WCHAR* className)
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(iconId));
    windowClass.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(iconId));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszMenuName = MAKEINTRESOURCEW(menuId);
    windowClass.lpszClassName = className;
    RegisterClassExW(&windowClass);
}

void WithdrawSessionNotifications(HWND window)
{
    if (!WTSUnRegisterSessionNotification(window)) {
        WTSUnRegisterSessionNotification(window);
    }
}
