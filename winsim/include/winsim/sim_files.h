// winsim: the machine's file system, as tests see and shape it.
//
// Paths are absolute ("C:\Users\tablet\session.txt", case-insensitive) or relative to the
// process's current directory, which is the user's profile folder for a process of a signed-in
// user and the system folder otherwise. A file can be created only in a folder that exists;
// folders are writable by elevated processes only unless listed as the user's (the profile folder
// and those below it). CreateFileW refuses a second opening that the sharing modes of the first
// do not allow (ERROR_SHARING_VIOLATION); a file is open until the last handle to it is closed,
// also by the end of its process. WriteFile puts the bytes into the file at once, as the
// system's cache holds them for every reader, so a process that is killed leaves what it wrote.
//
// Journal: "file create path=<path> disposition=<n>" for every file a process creates or opens
// for writing, with " error=<code>" when the call fails.
//
// Faults (machine.faults[name], for the calling process): "CreateFileW", "WriteFile".
#pragma once
#include <windows.h>
#include <winsim/sim.h>

#include <optional>
#include <string>

namespace winsim::files {

// A folder, creatable by any user (userWritable) or by elevated processes only.
void AddFolder(Machine& machine, const std::wstring& path, bool userWritable);
// The file's contents, or nothing when there is no such file.
std::optional<std::string> Contents(Machine& machine, const std::wstring& path);
// Whether a handle to the file is open.
bool IsOpen(Machine& machine, const std::wstring& path);
// A file put on the machine by a test.
void PutFile(Machine& machine, const std::wstring& path, const std::string& contents);

}  // namespace winsim::files
