// Starts the on-screen keyboard through TavikLogon's own launch code, several times, so that
// tests/wine/run --bench can measure from Linux what one launch costs the processor. Under Wine
// TavikLogon itself never gets that far (no desktop reports that it takes input, and WMI
// delivers no key), so this program calls the launch directly, as the keyboard key would.
//
// Prints, per launch and flushed at once:
//   before N          then idles 500 ms; the launch starts when that time is up
//   after N MS FOUND  right after the launch returned (MS: its length, FOUND: 1 when the
//                     keyboard's window was up), then idles 500 ms and closes the keyboard
// The idle times leave the reader room to take its snapshots while this process sleeps.
#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <cwchar>

#include "common/OnScreenKeyboard.h"
#include "logon/LogonKeyboard.h"

namespace {

constexpr DWORD IDLE_MS = 500;
constexpr DWORD CLOSE_WAIT_MS = 5000;

void WaitKeyboardGone()
{
    const DWORD start = GetTickCount();
    while (FindKeyboardWindow() != nullptr && GetTickCount() - start < CLOSE_WAIT_MS) {
        Sleep(20);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const int launches = argc > 1 ? std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10))) : 5;
    // A keyboard left over from an earlier run would make the first launch find it at once.
    CloseLogonKeyboard();
    WaitKeyboardGone();
    for (int i = 1; i <= launches; ++i) {
        std::printf("before %d\n", i);
        std::fflush(stdout);
        Sleep(IDLE_MS);
        const DWORD start = GetTickCount();
        LaunchLogonKeyboard();
        const DWORD length = GetTickCount() - start;
        const bool found = FindKeyboardWindow() != nullptr;
        std::printf("after %d %lu %d\n", i, static_cast<unsigned long>(length), found ? 1 : 0);
        std::fflush(stdout);
        Sleep(IDLE_MS);
        CloseLogonKeyboard();
        WaitKeyboardGone();
    }
    return 0;
}
