// The Restart Manager's shutdown of the programs that hold a file being replaced.
#include <winsim/sim_restartmanager.h>

#include "state.h"

#include <windows.h>

namespace winsim {

namespace {

constexpr UINT HUNG_PROGRAM_TIMEOUT_MS = 5000;

// Sends `message` to every window still there; whether each answered non-zero in time.
bool SendToAll(const std::vector<HWND>& windows, UINT message, WPARAM wParam, LPARAM lParam)
{
    bool allAgreed = true;
    for (HWND handle : windows) {
        if (WindowOf(handle) == nullptr) {
            continue;
        }
        DWORD_PTR answer = 0;
        const LRESULT sent = SendMessageTimeoutW(handle, message, wParam, lParam, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                                                 HUNG_PROGRAM_TIMEOUT_MS, &answer);
        allAgreed = allAgreed && sent != 0 && answer != 0;
    }
    return allAgreed;
}

// The top-level windows, on either desktop of their session, of those of `processes` that still run.
std::vector<HWND> WindowsOf(Machine& machine, const std::vector<Process*>& processes)
{
    std::vector<HWND> windows;
    for (Process* process : processes) {
        if (process->ended) {
            continue;
        }
        for (Desktop* desktop : {process->session->userDesktop.get(), process->session->logonDesktop.get()}) {
            for (Window* window : machine.TopLevelWindows(desktop)) {
                if (window->process == process) {
                    windows.push_back(window->handle);
                }
            }
        }
    }
    return windows;
}

bool AllEnded(const std::vector<Process*>& processes)
{
    for (Process* process : processes) {
        if (!process->ended) {
            return false;
        }
    }
    return true;
}

}  // namespace

RestartManagerResult ReplaceProgramFile(Machine& machine, const std::wstring& path, uint64_t waitMs,
                                        MsiRmShutdown shutdown)
{
    const std::string program = Narrow(path);
    const bool force = shutdown == MsiRmShutdown::ForceShutdown;
    std::vector<Process*> holders;
    for (Process* process : machine.Processes()) {
        if (!process->ended && Lower(process->image) == Lower(path)) {
            holders.push_back(process);
        }
    }
    machine.journal.Add("RestartManager", {{"action", "shutdown"},
                                           {"program", program},
                                           {"processes", std::to_string(holders.size())},
                                           {"force", force ? "1" : "0"}});
    const uint64_t deadline = machine.Now() + waitMs;
    machine.ActAs(nullptr);
    const std::vector<HWND> windows = WindowsOf(machine, holders);
    const LPARAM closeApp = static_cast<LPARAM>(ENDSESSION_CLOSEAPP);
    const bool agreed = SendToAll(windows, WM_QUERYENDSESSION, 0, closeApp);
    SendToAll(windows, WM_ENDSESSION, agreed ? TRUE : FALSE, closeApp);
    if (!agreed && !force) {
        machine.journal.Add("RestartManager", {{"action", "refused"}, {"program", program}});
        return RestartManagerResult::Refused;
    }
    if (agreed) {
        // A program that is still there after WM_ENDSESSION is asked once more, as a user closes it.
        SendToAll(WindowsOf(machine, holders), WM_CLOSE, 0, 0);
    }
    const bool ended = machine.RunUntil([&holders] { return AllEnded(holders); },
                                        deadline > machine.Now() ? deadline - machine.Now() : 0);
    if (ended) {
        machine.journal.Add("RestartManager", {{"action", "closed"}, {"program", program}});
        return RestartManagerResult::Closed;
    }
    if (!force) {
        machine.journal.Add("RestartManager", {{"action", "timed-out"}, {"program", program}});
        return RestartManagerResult::TimedOut;
    }
    for (Process* process : holders) {
        if (!process->ended) {
            EndProcess(*process, FORCED_SHUTDOWN_EXIT_CODE);
        }
    }
    machine.RunUntilIdle();
    machine.journal.Add("RestartManager", {{"action", "killed"}, {"program", program}});
    return RestartManagerResult::Killed;
}

}  // namespace winsim
