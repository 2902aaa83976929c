#include "common/OnScreenKeyboard.h"

#include "common/FormatPath.h"
#include "common/ProcAddress.h"

namespace {

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
constexpr WCHAR NATIVE_KEYBOARD_PROGRAM_FORMAT[] = L"%ls\\Sysnative\\osk.exe";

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

BOOL FormatNativeKeyboardPath(WCHAR* path)
{
    path[0] = L'\0';
    WCHAR folder[PATH_CHARS] = {};
    const BOOL wow64 = IsWow64();
    // The shared Windows directory, not a terminal-server user's private one.
    const UINT length = wow64 ? GetSystemWindowsDirectoryW(folder, PATH_CHARS) : GetSystemDirectoryW(folder, PATH_CHARS);
    if (length == 0 || length >= static_cast<UINT>(PATH_CHARS)) {
        return FALSE;
    }
    return FormatPath(path, wow64 ? NATIVE_KEYBOARD_PROGRAM_FORMAT : KEYBOARD_PROGRAM_FORMAT, folder);
}
