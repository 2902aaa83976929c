// The hand-off thread waits on the session's hand-off event for the whole life of the agent and
// toggles the on-screen keyboard on each signal.
#include "agent/Handoff.h"

#include <shellapi.h>

#include "agent/AgentState.h"
#include "common/Atomic.h"
#include "common/FormatPath.h"
#include "common/HandoffEvent.h"
#include "common/OnScreenKeyboard.h"
#include "common/ScopedHandle.h"

namespace {

constexpr WCHAR EXPLORER_PROGRAM_FORMAT[] = L"%ls\\explorer.exe";

// Closes a keyboard that is showing on the agent's desktop; otherwise starts one. A hidden or
// minimised keyboard is left alone and a new one is started.
void ToggleOnScreenKeyboard()
{
    if (!CloseShowingKeyboard()) {
        LaunchOnScreenKeyboard();
    }
}

}  // namespace

DWORD WINAPI HandoffThread(LPVOID)
{
    ScopedHandle handoffEvent(CreateHandoffEvent());
    if (!handoffEvent.IsValid()) {
        return 0;
    }
    // The stop event comes first, so it wins when both are signalled.
    const HANDLE events[] = {AtomicLoad(agent.handoffStopEvent), handoffEvent.Get()};
    for (;;) {
        DWORD signalled = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (signalled != WAIT_OBJECT_0 + 1) {
            // The stop event, or a wait that fails: retrying it would only fail again.
            break;
        }
        // Reset before acting, so that a signal during the toggle causes one more.
        ResetEvent(handoffEvent.Get());
        ToggleOnScreenKeyboard();
    }
    return 0;
}

int LaunchOnScreenKeyboard()
{
    // Explorer is a native program and lives outside the system directory: neither its path nor
    // the keyboard's, which Explorer opens, is redirected, so redirection stays on. Switched off,
    // it would break every library the shell loads on this thread during the start.
    WCHAR systemDirectory[PATH_CHARS] = {};
    WCHAR keyboardPath[PATH_CHARS] = {};
    WCHAR windowsDirectory[PATH_CHARS] = {};
    WCHAR explorerPath[PATH_CHARS] = {};
    UINT systemLength = GetSystemDirectoryW(systemDirectory, PATH_CHARS);
    // The shared Windows directory: on a terminal server GetWindowsDirectoryW may report a
    // private one of the user's, where anybody could put an "explorer.exe".
    UINT windowsLength = GetSystemWindowsDirectoryW(windowsDirectory, PATH_CHARS);
    // Explorer, which runs as the signed-in user, starts the keyboard with the user's rights.
    // It is named by its full path: a bare name would be searched for first in the agent's own
    // folder and the current one, and whatever is found there would run elevated.
    if (systemLength > 0 && systemLength < PATH_CHARS && windowsLength > 0 && windowsLength < PATH_CHARS &&
        FormatPath(keyboardPath, KEYBOARD_PROGRAM_FORMAT, systemDirectory) &&
        FormatPath(explorerPath, EXPLORER_PROGRAM_FORMAT, windowsDirectory)) {
        ShellExecuteW(nullptr, L"open", explorerPath, keyboardPath, nullptr, SW_SHOW);
    }
    return 1;
}
