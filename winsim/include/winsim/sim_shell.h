// winsim: how tests shape and watch the shell (see winsim/shell.h, winsim/input.h, winsim/dwm.h).
//
// Files. The machine knows which program files exist (by full path, case-insensitive); a start
// of any other path fails with ERROR_FILE_NOT_FOUND. On a default machine they are:
//     <Windows>\explorer.exe, <System>\osk.exe,
//     <native common files>\microsoft shared\ink\TabTip.exe
// and on 64-bit Windows also <Windows>\SysWOW64\explorer.exe and
//     <32-bit common files>\microsoft shared\ink\TabTip32.exe.
// The common files folder is "C:\Program Files\Common Files", for a 32-bit program on 64-bit
// Windows "C:\Program Files (x86)\Common Files".
//
// File-system redirection. Every program of ours is a 32-bit program; on 64-bit Windows its
// threads' accesses under the system directory go to <Windows>\SysWOW64 until the thread calls
// Wow64EnableWow64FsRedirection(FALSE). GetSystemDirectoryW still reports the system directory,
// as on Windows. Journal: "fs-redirection enabled=<0|1>" for each switch, and
// "GetSystemDirectory redirected=<0|1>" for each read (whether the reader's accesses there are
// redirected at that moment).
//
// Windows directories. GetSystemWindowsDirectoryW reports the Windows directory. So does
// GetWindowsDirectoryW, unless the machine gives each user a private Windows directory, as a
// terminal server does for programs not marked as aware of it (ours are not):
// SetPrivateWindowsDirectory.
//
// ShellExecuteW journals "ShellExecute verb=<verb> file=<file> parameters=<parameters>", then
// finds the file: a full path as the caller's thread sees it (redirection applied), a bare name
// in the caller's own folder, the system directory (redirection applied) and the Windows
// directory, in this order. Explorer (<Windows>\explorer.exe) asked to open a program path starts
// it, as the signed-in user and not elevated, in the caller's session on the caller's desktop;
// the 32-bit Explorer in SysWOW64 does the same but sees that path redirected. Any other program,
// an "explorer.exe" in another folder too, starts with the caller's own elevation. Each start journals "launch program=<path> desktop=<name>"
// (with " error=<code>" when nothing could be started). Faults: "ShellExecuteW",
// "SHGetSpecialFolderPathW", "GetSystemDirectoryW".
//
// ShellRequests lists every ShellExecuteW and ShellExecuteExW call as the caller made it, in call
// order, with what the journal lines leave out: the owner window, the directory, the show command,
// and whether the verb, parameters and directory were null or empty texts (ShellExecuteExW also
// the structure's size and mask). A call that fails (a fault too) is listed all the same.
//
// Keystrokes (keybd_event) journal "key vk=<decimal> up=<0|1>" (with scan=, flags=, extra= when
// not 0, and dropped=1 when the caller's desktop does not take input, so the keys go nowhere).
// The shell of the session's user desktop answers them as Windows does:
//   Ctrl+Alt+Tab opens the classic switcher: a window of class "TaskSwitcherWnd", title
//     "Task Switching", of explorer.exe;
//   Ctrl+Win+Tab, while composition is on, the three-dimensional one: class "Flip3D", empty
//     title, of dwm.exe;
//   both stay open when the keys are released; Tab moves the selection to the next window,
//   Enter activates the selected window and closes the switcher, Escape closes it;
//   Win+D shows the desktop.
// The switcher offers the visible top-level windows of the user's desktop, front first; it opens
// with the second one selected. The shell decides at the key; its program shows or hides the
// window when its thread runs next. Journal (event "shell"):
//   shell action=switcher-open form=<classic|flip3d>
//   shell action=switcher-next window=<title, or class when untitled>
//   shell action=switcher-close form=<classic|flip3d>
//   shell action=activate window=<title, or class>
//   shell action=show-desktop
//
// Program modules. A program of ours registered with RegisterProgramModule is started by path
// (by the shell or the Task Scheduler) as a process that loads its module. A program whose
// manifest asks for an administrator (requireAdministrator) cannot be started without
// elevation by a plain process creation, as the Task Scheduler's is: the start fails with
// ERROR_ELEVATION_REQUIRED (740), journaled "launch program=<path> desktop=<name> error=740".
//
// Accounts. Every account is a member of the local Users group ("S-1-5-32-545"); every account
// is also an administrator (a member of "S-1-5-32-544"), unless MakeStandardUser made it a
// standard user.
//
// Desktop composition (DwmIsCompositionEnabled in "dwmapi"): on by default. Each query journals
// "DwmIsCompositionEnabled enabled=<0|1>". machine.faults["LoadLibraryW"] or
// RemoveExport(L"dwmapi", "DwmIsCompositionEnabled") take the function away.
#pragma once
#include <winsim/sim.h>

#include <optional>
#include <string>
#include <vector>

namespace winsim {

void AddFile(Machine& machine, const std::wstring& path);
void RemoveFile(Machine& machine, const std::wstring& path);
bool FileExists(Machine& machine, const std::wstring& path);

// A private Windows directory that GetWindowsDirectoryW then reports.
void SetPrivateWindowsDirectory(Machine& machine, const std::wstring& path);

// Whether `thread` currently has file-system redirection turned off.
bool FsRedirectionDisabled(Thread& thread);

enum class SwitcherForm { None, Classic, Flip3D };
struct SwitcherStatus {
    SwitcherForm form = SwitcherForm::None;   // the switcher open in the shell, if any
    HWND selected = nullptr;
    std::vector<HWND> entries;
};
SwitcherStatus Switcher(Machine& machine, Session* session = nullptr);
// What the user does with the real keyboard or the mouse (session 1 by default): opens a
// switcher, clicks one of its windows (activating it and closing the switcher), or dismisses it.
void UserOpensSwitcher(Machine& machine, SwitcherForm form, Session* session = nullptr);
void UserPicksWindow(Machine& machine, HWND window, Session* session = nullptr);
void UserDismissesSwitcher(Machine& machine, Session* session = nullptr);

struct ShellRequest {
    std::string function;                     // "ShellExecuteW" or "ShellExecuteExW"
    std::wstring process;                     // image name of the caller
    HWND owner = nullptr;
    std::optional<std::wstring> verb;         // std::nullopt: a null pointer
    std::optional<std::wstring> file;
    std::optional<std::wstring> parameters;
    std::optional<std::wstring> directory;
    INT show = 0;
    DWORD size = 0;                           // ShellExecuteExW: cbSize
    ULONG mask = 0;                           // ShellExecuteExW: fMask
};
const std::vector<ShellRequest>& ShellRequests(Machine& machine);

void RegisterProgramModule(Machine& machine, const std::wstring& fileName, const std::string& modulePath,
                           bool requiresAdministrator);

void MakeStandardUser(Machine& machine, const std::wstring& account);
bool IsAdministrator(Machine& machine, const std::wstring& account);

void SetCompositionEnabled(Machine& machine, bool enabled);
bool CompositionEnabled(Machine& machine);

}  // namespace winsim
