// The Restart Manager's shutdown of the programs that hold a file being replaced.
#include <winsim/sim_restartmanager.h>

#include "state.h"

#include <windows.h>

namespace winsim {

namespace {

constexpr UINT HUNG_PROGRAM_TIMEOUT_MS = 5000;

// Sends `message` to every window still there; whether each answered non-zero in time.
bool SendToAll(const std::vector<HWND>& windows, UINT message, WPARAM wParam)
{
    bool allAgreed = true;
    for (HWND handle : windows) {
        if (WindowOf(handle) == nullptr) {
            continue;
        }
        DWORD_PTR answer = 0;
        const LRESULT sent = SendMessageTimeoutW(handle, message, wParam, static_cast<LPARAM>(ENDSESSION_CLOSEAPP),
                                                 SMTO_NORMAL | SMTO_ABORTIFHUNG, HUNG_PROGRAM_TIMEOUT_MS, &answer);
        allAgreed = allAgreed && sent != 0 && answer != 0;
    }
    return allAgreed;
}

}  // namespace

RestartManagerResult ReplaceProgramFile(Machine& machine, const std::wstring& path, uint64_t waitMs)
{
    const std::string program = Narrow(path);
    std::vector<Process*> holders;
    for (Process* process : machine.Processes()) {
        if (!process->ended && Lower(process->image) == Lower(path)) {
            holders.push_back(process);
        }
    }
    machine.journal.Add("RestartManager", {{"action", "shutdown"},
                                           {"program", program},
                                           {"processes", std::to_string(holders.size())}});
    std::vector<HWND> windows;
    for (Process* process : holders) {
        for (Desktop* desktop : {process->session->userDesktop.get(), process->session->logonDesktop.get()}) {
            for (Window* window : machine.TopLevelWindows(desktop)) {
                if (window->process == process) {
                    windows.push_back(window->handle);
                }
            }
        }
    }
    machine.ActAs(nullptr);
    const bool agreed = SendToAll(windows, WM_QUERYENDSESSION, 0);
    SendToAll(windows, WM_ENDSESSION, agreed ? TRUE : FALSE);
    if (!agreed) {
        machine.journal.Add("RestartManager", {{"action", "refused"}, {"program", program}});
        return RestartManagerResult::Refused;
    }
    const bool ended = machine.RunUntil(
        [&holders] {
            for (Process* process : holders) {
                if (!process->ended) {
                    return false;
                }
            }
            return true;
        },
        waitMs);
    machine.journal.Add("RestartManager", {{"action", ended ? "closed" : "timed-out"}, {"program", program}});
    return ended ? RestartManagerResult::Closed : RestartManagerResult::TimedOut;
}

}  // namespace winsim
