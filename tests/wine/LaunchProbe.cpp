// Starts the on-screen keyboard through TavikLogon's own launch code, several times, so that
// tests/wine/run --bench can measure from Linux what one launch costs the processor. Under Wine
// TavikLogon itself never gets that far (no desktop reports that it takes input, and WMI
// delivers no key), so this program calls the launch directly, as the keyboard key would.
//
// Talks with the reader line by line, so that its snapshots fall just outside each launch:
//   before N          then waits for a line on standard input; the launch starts after it
//   after N MS FOUND  right after the launch returned (MS: its length, FOUND: 1 when the
//                     keyboard's window was up); the keyboard is closed after the next line read
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "common/OnScreenKeyboard.h"
#include "logon/LogonKeyboard.h"

namespace {

constexpr DWORD CLOSE_WAIT_MS = 5000;

void WaitKeyboardGone()
{
    const DWORD start = GetTickCount();
    while (FindKeyboardWindow() != nullptr && GetTickCount() - start < CLOSE_WAIT_MS) {
        Sleep(20);
    }
}

// The reader's go-ahead; at the end of its input the probe goes on alone.
void WaitForReader()
{
    char line[16];
    static_cast<void>(std::fgets(line, sizeof(line), stdin));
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
        WaitForReader();
        const DWORD start = GetTickCount();
        LaunchLogonKeyboard();
        const DWORD length = GetTickCount() - start;
        const bool found = FindKeyboardWindow() != nullptr;
        std::printf("after %d %lu %d\n", i, static_cast<unsigned long>(length), found ? 1 : 0);
        std::fflush(stdout);
        WaitForReader();
        CloseLogonKeyboard();
        WaitKeyboardGone();
    }
    return 0;
}
