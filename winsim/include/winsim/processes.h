// winsim: how tests shape the processes that programs see through winsim/process.h.
//
// EnumProcesses lists the processes that have not ended, in the order they were started (the
// System process first). GetProcessTimes reports `Process::creationTime` (FILETIME units: the
// virtual time of the start, taken at the system timer's last tick when the machine has a
// timer resolution, so that processes started within one tick share it; a test may set it, e.g.
// to give two processes the same one).
// OpenProcess refuses the System process, an elevated process to a caller that is not elevated,
// and any process whose ProcessAccess says so.
//
// ShellExecuteExW journals
//     ShellExecuteEx verb=<verb> file=<file> parameters=<parameters> mask=<0x..> show=<n>
// and, unless it fails before, starts the program file (a full path, as the calling thread sees
// it with WOW64 file-system redirection: winsim/sim_shell.h) on the caller's session and desktop,
// with its elevation: "launch program=<path> desktop=<name>" (with " error=<code>" when the file
// is missing or no program). Verbs other than none or "open" fail with ERROR_NO_ASSOCIATION.
// Each call, with the structure's fields as the caller set them, is also listed in
// ShellRequests (winsim/sim_shell.h).
//
// Faults (machine.faults[name], for the calling process): "OpenProcess", "GetProcessTimes",
// "EnumProcesses", "ShellExecuteExW".
#pragma once
#include <winsim/sim.h>

#include <set>
#include <string>
#include <vector>

namespace winsim {

// Per process: what other processes may do with it.
struct ProcessAccess {
    bool refuseOpen = false;    // OpenProcess fails with ERROR_ACCESS_DENIED (a protected process)
    bool refuseTimes = false;   // GetProcessTimes on a handle to it fails with ERROR_ACCESS_DENIED
};
ProcessAccess& AccessOf(Process& process);

// Machine-wide rules of ShellExecuteExW.
struct ShellLaunchRules {
    // Lower-case file names of programs that pass the request to an instance already running:
    // the shell reports success but hands out no process.
    std::set<std::wstring> withoutProcess;
};
ShellLaunchRules& LaunchRulesOf(Machine& machine);

// `count` processes of `image` in `session` (session 1 by default) that only sleep, to fill the
// process list.
std::vector<Process*> StartIdleProcesses(Machine& machine, int count, const std::wstring& image,
                                         Session* session = nullptr);

}  // namespace winsim
