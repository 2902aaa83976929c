// winsim: the Restart Manager as Windows Installer uses it, when an installation replaces or
// removes a file that running programs hold.
//
// ReplaceProgramFile asks every running process whose image is `path` (in any session) to close,
// as the Restart Manager does for a GUI program ("Guidelines for Applications"):
//   1. WM_QUERYENDSESSION (wParam 0) and then, when every window agreed, WM_ENDSESSION (wParam
//      TRUE), both with lParam ENDSESSION_CLOSEAPP, are sent to each top-level window of those
//      processes, each with the hung-program time-out of 5 s. When a window refuses or does not
//      answer in time, the others get WM_ENDSESSION (wParam FALSE) instead: the shutdown is off,
//      and the file is left to be replaced at the next restart.
//   2. Right after WM_ENDSESSION, WM_CLOSE (wParam 0, lParam 0) is sent, with the same time-out,
//      to each top-level window that the processes still running have then.
//   3. The processes have until `waitMs` after the request began (the first WM_QUERYENDSESSION)
//      to end. Windows counts 30 s for an application.
// What happens to a process still running then is the installer's MSIRMSHUTDOWN property:
//   - "0", the default (MsiRmShutdown::Shutdown): nothing is killed; the file waits for a restart.
//   - "1" (MsiRmShutdown::ForceShutdown, RmShutdown's RmForceShutdown): the process is ended by
//     force at that time, as TerminateProcess ends it (its threads stop where they are, without
//     a further message), with exit code FORCED_SHUTDOWN_EXIT_CODE; a process whose window
//     refused is ended all the same, at the same time.
//   - "2" (RmShutdownOnlyRegistered: shut down only if every program registered for a restart
//     with RegisterApplicationRestart) is not modelled.
// Runs on the controller. Journal:
//     RestartManager action=shutdown program=<path> processes=<n> force=<0|1>
//     (the messages, as SendMessage entries of the system)
//     ProcessExit image=<name> code=<FORCED_SHUTDOWN_EXIT_CODE>   for each process killed
//     RestartManager action=<closed|refused|timed-out|killed> program=<path>
// (closed: every process ended by itself; refused: a window said no or did not answer, and
// nothing was forced; timed-out: a process still runs; killed: a process had to be ended.)
#pragma once
#include <winsim/sim.h>

#include <string>

namespace winsim {

enum class RestartManagerResult { Closed, Refused, TimedOut, Killed };

// The installer's MSIRMSHUTDOWN property, as far as it is modelled.
enum class MsiRmShutdown {
    Shutdown,        // 0: ask the programs to close; kill nothing
    ForceShutdown,   // 1: end by force the programs that have not closed by the time-out
};

// Windows does not document the exit code of a process ended by a forced shutdown.
constexpr DWORD FORCED_SHUTDOWN_EXIT_CODE = 1;

// How long an application has to close before a forced shutdown ends it.
constexpr uint64_t APPLICATION_SHUTDOWN_TIMEOUT_MS = 30'000;

RestartManagerResult ReplaceProgramFile(Machine& machine, const std::wstring& path,
                                        uint64_t waitMs = APPLICATION_SHUTDOWN_TIMEOUT_MS,
                                        MsiRmShutdown shutdown = MsiRmShutdown::Shutdown);

}  // namespace winsim
