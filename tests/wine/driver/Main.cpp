// Test driver for the programs under Wine, started by tests/wine/run.
//
//   tavik-wine-driver check     --agent PATH --logon PATH --bare PATH [--wow64 yes|no] [--flood N]
//                               [--recorder PATH --record-file PATH]
//   tavik-wine-driver footprint --agent PATH --logon PATH --bare PATH [--wow64 yes|no]
//   tavik-wine-driver close CLASS
//
// Paths are Windows paths. Prints one line per check; the exit code is 1 when one failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Checks.h"
#include "Report.h"
#include "Watcher.h"

using namespace wine_driver;

namespace {

// A crash must end the program with its exception code and a backtrace on stderr, not wait
// for somebody to close a dialog.
void TurnOffCrashDialog()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        DWORD show = 0;
        RegSetValueExW(key, L"ShowCrashDialog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&show), sizeof(show));
        RegCloseKey(key);
    }
}

bool ReadPaths(int argc, wchar_t** argv, Paths& paths)
{
    for (int i = 2; i + 1 < argc; i += 2) {
        std::wstring option = argv[i];
        if (option == L"--agent") {
            paths.agent = argv[i + 1];
        } else if (option == L"--logon") {
            paths.logon = argv[i + 1];
        } else if (option == L"--bare") {
            paths.bare = argv[i + 1];
        } else if (option == L"--wow64" && (std::wstring(argv[i + 1]) == L"yes" || std::wstring(argv[i + 1]) == L"no")) {
            paths.wow64 = std::wstring(argv[i + 1]) == L"yes";
        } else if (option == L"--flood" && std::wcstol(argv[i + 1], nullptr, 10) >= 1000) {
            paths.floodCount = static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10));
        } else if (option == L"--recorder") {
            paths.recorder = argv[i + 1];
        } else if (option == L"--record-file") {
            paths.recordFile = argv[i + 1];
        } else {
            return false;
        }
    }
    return !paths.agent.empty() && !paths.logon.empty() && !paths.bare.empty();
}

int Usage()
{
    std::fprintf(stderr, "usage: tavik-wine-driver check|footprint --agent PATH --logon PATH --bare PATH"
                         " [--wow64 yes|no] [--flood N] [--recorder PATH --record-file PATH]\n"
                         "       tavik-wine-driver close CLASS\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        return Usage();
    }
    std::wstring mode = argv[1];
    TurnOffCrashDialog();
    if (mode == L"close" && argc == 3) {
        return CloseWindowsOfClass(argv[2]) ? 0 : 1;
    }
    Paths paths;
    if (!ReadPaths(argc, argv, paths)) {
        return Usage();
    }
    StartWatching();
    if (mode == L"check") {
        CheckAgent(paths);
        CheckLogon(paths);
        CheckRecorder(paths);
        Note("window watch", ShowEventsWork() ? "show events and 10 ms polling"
                                              : "10 ms polling only (this platform delivered no show event)");
    } else if (mode == L"footprint") {
        PrintFootprints(paths);
    } else {
        StopWatching();
        return Usage();
    }
    StopWatching();
    return FailedCount() == 0 ? 0 : 1;
}
