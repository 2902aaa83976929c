// winsim: the Restart Manager as Windows Installer uses it, when an installation replaces or
// removes a file that running programs hold.
//
// ReplaceProgramFile asks every running process whose image is `path` (in any session) to close,
// as the Restart Manager does for a GUI program: WM_QUERYENDSESSION (wParam 0) and then, when
// every window agreed, WM_ENDSESSION (wParam TRUE), both with lParam ENDSESSION_CLOSEAPP, are sent
// to each top-level window of those processes, each with the hung-program time-out of 5 s. When a
// window refuses or does not answer in time, the others get WM_ENDSESSION (wParam FALSE) instead,
// and the file is left to be replaced at the next restart. The processes are then given
// `waitMs` of virtual time to end; nothing is killed. Runs on the controller. Journal:
//     RestartManager action=shutdown program=<path> processes=<n>
//     RestartManager action=<closed|refused|timed-out> program=<path>
// (closed: every process ended; refused: a window said no; timed-out: a process still runs).
#pragma once
#include <winsim/sim.h>

#include <string>

namespace winsim {

enum class RestartManagerResult { Closed, Refused, TimedOut };

RestartManagerResult ReplaceProgramFile(Machine& machine, const std::wstring& path, uint64_t waitMs = 30'000);

}  // namespace winsim
