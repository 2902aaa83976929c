#include "common/OnScreenKeyboard.h"

#include "common/FormatPath.h"
#include "common/ProcAddress.h"

namespace {

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
using EnableRedirectionFunction = BOOLEAN(WINAPI*)(BOOLEAN);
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

// The "Sysnative" alias came with Windows Vista.
BOOL HasSysnativeAlias()
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return GetVersionExW(&version) && version.dwMajorVersion >= 6;
#pragma GCC diagnostic pop
}

BOOL FormatNativeKeyboardPath(WCHAR* path, BOOL* withoutRedirection)
{
    path[0] = L'\0';
    *withoutRedirection = FALSE;
    WCHAR folder[PATH_CHARS] = {};
    const BOOL sysnative = IsWow64() && HasSysnativeAlias();
    // The shared Windows directory, not a terminal-server user's private one.
    const UINT length =
        sysnative ? GetSystemWindowsDirectoryW(folder, PATH_CHARS) : GetSystemDirectoryW(folder, PATH_CHARS);
    if (length == 0 || length >= static_cast<UINT>(PATH_CHARS)) {
        return FALSE;
    }
    if (!FormatPath(path, sysnative ? NATIVE_KEYBOARD_PROGRAM_FORMAT : KEYBOARD_PROGRAM_FORMAT, folder)) {
        return FALSE;
    }
    *withoutRedirection = !sysnative && IsWow64();
    return TRUE;
}

void SwitchFsRedirection(BOOL enable)
{
    auto enableRedirection = LookUpFunction<EnableRedirectionFunction>(L"kernel32", "Wow64EnableWow64FsRedirection");
    if (enableRedirection != nullptr) {
        enableRedirection(enable ? TRUE : FALSE);
    }
}
