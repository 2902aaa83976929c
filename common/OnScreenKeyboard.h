// The system's on-screen keyboard (osk.exe) as both programs find, close and name it, and the
// 32-bit program's view of the system folder where it lives.
#pragma once
#include <windows.h>

// osk.exe is formatted with the system directory; its main window has this class.
inline constexpr WCHAR KEYBOARD_PROGRAM_FORMAT[] = L"%ls\\osk.exe";
inline constexpr WCHAR KEYBOARD_WINDOW_CLASS[] = L"OSKMainClass";

// The keyboard's window on the calling thread's desktop, or null.
HWND FindKeyboardWindow();

// The toggle's rule in both programs: a keyboard that is showing is closed, and TRUE returned.
// A hidden or minimised keyboard, or none, is left for the caller to start (FALSE): starting
// osk.exe brings a keyboard that already runs on the desktop up instead of a second one.
BOOL CloseShowingKeyboard();

// Whether this 32-bit program runs on 64-bit Windows (FALSE where the system cannot say).
BOOL IsWow64();

// The full path of the native osk.exe as this program starts it itself, into `path`
// (PATH_CHARS characters). Under WOW64 a 32-bit program's accesses to the system directory go
// to its 32-bit stand-in, which has no osk.exe; the "Sysnative" alias of the Windows directory
// names the native system directory without switching redirection off (which would break the
// libraries the shell loads during the start). Before Windows Vista there is no such alias:
// the path is then the system directory's, and `withoutRedirection` says that the start must
// switch redirection off around itself (SwitchFsRedirection). FALSE when a folder cannot be
// read or the path does not fit.
BOOL FormatNativeKeyboardPath(WCHAR* path, BOOL* withoutRedirection);

// Switches the calling thread's file-system redirection off (FALSE) or on again (TRUE), where the
// system has the switch.
void SwitchFsRedirection(BOOL enable);
