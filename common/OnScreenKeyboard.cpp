#include "common/OnScreenKeyboard.h"

#include "common/ProcAddress.h"

namespace {

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
using Wow64EnableWow64FsRedirectionFunction = BOOLEAN(WINAPI*)(BOOLEAN);

}  // namespace

HWND FindKeyboardWindow()
{
    return FindWindowW(KEYBOARD_WINDOW_CLASS, nullptr);
}

BOOL CloseShowingKeyboard()
{
    HWND keyboard = FindKeyboardWindow();
    if (keyboard == nullptr || !IsWindowVisible(keyboard) || IsIconic(keyboard)) {
        return FALSE;
    }
    PostMessageW(keyboard, WM_SYSCOMMAND, SC_CLOSE, 0);
    return TRUE;
}

BOOL IsWow64()
{
    auto isWow64Process = LookUpFunction<IsWow64ProcessFunction>(L"kernel32", "IsWow64Process");
    BOOL wow64 = FALSE;
    return isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

void EnableFsRedirection(BOOLEAN enable)
{
    auto redirection =
        LookUpFunction<Wow64EnableWow64FsRedirectionFunction>(L"kernel32", "Wow64EnableWow64FsRedirection");
    if (redirection != nullptr) {
        redirection(enable);
    }
}
