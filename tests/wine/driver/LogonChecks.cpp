// TavikLogon from outside. Under Wine no desktop reports that it takes input, so every start
// must end by itself, quietly, with exit code 0, whatever WMI could or could not do.
#include <algorithm>

#include "Checks.h"
#include "Platform.h"
#include "Report.h"
#include "Trace.h"
#include "Watcher.h"

namespace wine_driver {

namespace {

// Allows for the 32-bit runs under qemu-user, where a start takes several seconds.
constexpr DWORD LOGON_LIMIT_MS = 60000;

bool LoadedWmi(const Trace& trace)
{
    return std::any_of(trace.modules.begin(), trace.modules.end(),
                       [](const Module& module) { return Lower(FileName(module.path)) == L"wbemprox.dll"; });
}

std::string DescribeTrace(const Trace& trace)
{
    if (!trace.error.empty()) {
        return trace.error;
    }
    std::string text = DescribeExit(trace.exitCode, LOGON_LIMIT_MS) + Format(" after %.2f s", trace.seconds);
    for (const std::string& crash : trace.crashes) {
        text += "; " + crash;
    }
    return text;
}

bool EndedCleanly(const Trace& trace)
{
    return trace.error.empty() && trace.exitCode && *trace.exitCode == 0 && trace.crashes.empty();
}

void CheckAlone(const Paths& paths)
{
    std::string error;
    Started logon = Start(paths.logon, error);
    if (!Check("TavikLogon starts", static_cast<bool>(logon), error)) {
        return;
    }
    Watch(logon.Id(), "TavikLogon");
    uint64_t start = NowMicroseconds();
    std::optional<DWORD> code = logon.WaitExit(LOGON_LIMIT_MS);
    Check("TavikLogon where the desktop takes no input ends by itself with exit code 0", code && *code == 0,
          DescribeExit(code, LOGON_LIMIT_MS) + Format(" after %.2f s", (NowMicroseconds() - start) / 1e6));
}

// Under the debugging interface: an unhandled exception would show, and the loaded modules
// say whether it reached WMI.
void CheckTraced(const Paths& paths)
{
    Trace trace = RunTraced(paths.logon, LOGON_LIMIT_MS, "TavikLogon");
    Check("TavikLogon ends with exit code 0 and no unhandled exception", EndedCleanly(trace), DescribeTrace(trace));
    Note("TavikLogon and WMI", LoadedWmi(trace) ? "it created the WMI locator (wbemprox.dll loaded) before ending"
                                                : "it never loaded the WMI locator (wbemprox.dll)");
}

void CheckBesideAgent(const Paths& paths)
{
    RunningAgent agent = StartAgent(paths, "TavikLogon beside an agent");
    if (agent.window == nullptr) {
        return;
    }
    {
        // A keyboard that another program opened: TavikLogon must leave it alone, and since it
        // ends without having had input it must not signal the hand-off either (the agent
        // would then close this keyboard).
        KeyboardWindow keyboard;
        std::string error;
        Started logon = Start(paths.logon, error);
        if (Check("TavikLogon starts beside the agent", static_cast<bool>(logon), error)) {
            Watch(logon.Id(), "TavikLogon");
            std::optional<DWORD> code = logon.WaitExit(LOGON_LIMIT_MS);
            Check("TavikLogon beside a running agent ends with exit code 0", code && *code == 0,
                  DescribeExit(code, LOGON_LIMIT_MS));
            PumpFor(1000);
            Check("TavikLogon leaves another program's keyboard open and makes no hand-off",
                  keyboard.Open() && keyboard.CloseRequests() == 0,
                  Format("keyboard %s, %d SC_CLOSE requests", keyboard.Open() ? "open" : "closed",
                         keyboard.CloseRequests()));
        }
    }
    PostMessageW(agent.window, WM_CLOSE, 0, 0);
    constexpr DWORD AGENT_EXIT_LIMIT_MS = 15000;
    std::optional<DWORD> code = agent.process.WaitExit(AGENT_EXIT_LIMIT_MS);
    Check("TavikCtrl still ends with exit code 0 afterwards", code && *code == 0,
          DescribeExit(code, AGENT_EXIT_LIMIT_MS));
}

void CheckSecondCopy(const Paths& paths)
{
    // The driver holds the session's single-instance event, as a first copy would.
    HANDLE instance = CreateEventW(nullptr, FALSE, FALSE, LOGON_INSTANCE_EVENT);
    bool ours = instance != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    if (!Check("driver holds the event \"Vantor Orla Hotkey Logon Event\"", ours)) {
        if (instance != nullptr) {
            CloseHandle(instance);
        }
        return;
    }
    Trace trace = RunTraced(paths.logon, LOGON_LIMIT_MS, "TavikLogon");
    bool wmi = LoadedWmi(trace);
    Check("a second TavikLogon in the session ends at once with exit code 0, without WMI",
          EndedCleanly(trace) && !wmi,
          DescribeTrace(trace) + (wmi ? ", but it loaded the WMI locator" : ", WMI locator never loaded"));
    CloseHandle(instance);
}

}  // namespace

void CheckLogon(const Paths& paths)
{
    if (GetFileAttributesW(paths.logon.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Skip("TavikLogon", "TavikLogon.exe is not built yet");
        return;
    }
    CheckMenuResource(paths.logon, "TavikLogon");
    CheckAlone(paths);
    CheckTraced(paths);
    CheckBesideAgent(paths);
    CheckSecondCopy(paths);
    CheckSilence("TavikLogon");
}

}  // namespace wine_driver
