// The shell's folders, files and program starts, for winsim's own sources (the shell, the Task
// Scheduler, the registry's default values, process starts).
#pragma once
#include "state.h"

#include <winsim/sim_shell.h>

namespace winsim::shell {

// Folders as a native (64-bit on 64-bit Windows) program sees them, or as a program of ours,
// a 32-bit one, sees them by default. On 32-bit Windows both are the same.
std::wstring ProgramFilesFolder(bool native);
std::wstring CommonFilesFolder(bool native);
// "C:\Windows\SysWOW64": where a 32-bit program's accesses to the system directory go.
std::wstring Wow64SystemFolder();

// Whether the file-system accesses of `thread` under the system directory are redirected to
// SysWOW64: every program of ours is a 32-bit program, so on 64-bit Windows they are, until the
// thread turns redirection off.
bool Redirects(Thread& thread);
// `path` as seen by an accessor that does (or does not) redirect; a redirected accessor also
// sees the native system directory through the "Sysnative" alias of the Windows directory.
std::wstring RedirectedPath(const std::wstring& path, bool redirect);

// While a WOW64 thread has redirection off, the libraries the shell loads for a start resolve in
// the native system directory and fail to load: every shell start from it fails (the least kind
// reading of the advice to turn redirection off only around a single file call).
bool StartFailsWithoutRedirection(Thread& thread);
// Journals such a start: "launch program=<file> desktop=<desktop> error=126".
void JournalStartWithoutRedirection(const WCHAR* file);

bool FileExists(const std::wstring& path);

// Adds a call of ShellExecuteW or ShellExecuteExW, by the current process, to the machine's
// ShellRequests (`size` and `mask` only for ShellExecuteExW).
void RecordRequest(const char* function, HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                   LPCWSTR directory, INT show, DWORD size = 0, ULONG mask = 0);

// Starts the program file at `path` (already redirected as the caller sees it), registered by
// its file name in Machine::programs, in `session` on `desktop`. Journals
//     launch program=<path> desktop=<desktop>            (or ... error=<code> when it fails)
// and returns the process, or null with the Win32 error in `error`. The process runs as
// `account` (empty: the session's signed-in user).
Process* StartProgramFile(const std::wstring& path, Session* session, Desktop* desktop, bool elevated,
                          DWORD& error, const std::wstring& account = std::wstring());

}  // namespace winsim::shell
