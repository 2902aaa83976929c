// The on-screen keyboard on the logon desktop: toggle, launch and placement, the close at exit,
// recognising our own keyboard, and the session's hand-off event.
#include "logon/LogonKeyboard.h"

#include <psapi.h>
#include <shellapi.h>

#include "common/Atomic.h"
#include "common/FormatPath.h"
#include "common/HandoffEvent.h"
#include "common/InputDesktop.h"
#include "common/OnScreenKeyboard.h"
#include "common/ProcAddress.h"
#include "common/PumpMessages.h"
#include "logon/Logon.h"
#include "logon/LogonState.h"

namespace {

constexpr int LAUNCH_WAIT_PASSES = 10;
constexpr DWORD LAUNCH_WAIT_PASS_MS = 100;
constexpr UINT CLOSE_TIMEOUT_MS = 3000;
constexpr DWORD PROCESS_LIST_CAPACITY = 1000;

using GetProcessIdFunction = DWORD(WINAPI*)(HANDLE);

// The id of a process we hold a handle of, also once it has ended; where the system cannot say
// (GetProcessId is missing before Windows XP SP1), the running process created at its time.
DWORD IdOfStartedProcess(HANDLE process)
{
    auto getProcessId = LookUpFunction<GetProcessIdFunction>(L"kernel32", "GetProcessId");
    return getProcessId != nullptr ? getProcessId(process) : FindProcessIdByCreationTime(process);
}

// How long the main thread waits for the shell to start osk.exe. The start takes a moment; a
// shell that hangs must not keep the program from ending when the session leaves the lock screen,
// as it would keep its single-instance event, and every later lock screen without its program.
constexpr DWORD KEYBOARD_START_WAIT_MS = 5000;

}  // namespace

// One start of osk.exe, made on a thread of its own. The caller and the thread hold a reference
// each; the one that lets go last frees it, and closes the process handle when the caller gave up.
// A start that outlasts the caller's wait stays the program's outstanding start, so that a
// keyboard the shell brings up late is still the program's own.
struct KeyboardStart {
    LONG references;
    LONG state;     // START_RUNNING, then START_DONE (by the thread) or START_ABANDONED (by the program)
    BOOL started;   // written by the starting thread before it lets go
    BOOL withoutRedirection;   // the start switches redirection off around itself
    WCHAR path[PATH_CHARS];
    SHELLEXECUTEINFOW execute;
};

namespace {

constexpr LONG START_RUNNING = 0;
constexpr LONG START_DONE = 1;        // the shell has returned; the program may take the keyboard
constexpr LONG START_ABANDONED = 2;   // the program ends without it
// How long the exit waits for a start that has returned but whose thread has not ended yet: the
// thread has nothing left to do but let go of the record.
constexpr DWORD FINISHING_START_WAIT_MS = 1000;

void ReleaseKeyboardStart(KeyboardStart* start, bool handleTaken)
{
    if (AtomicDecrement(start->references) != 0) {
        return;
    }
    if (!handleTaken && start->started && start->execute.hProcess != nullptr) {
        CloseHandle(start->execute.hProcess);
    }
    HeapFree(GetProcessHeap(), 0, start);
}

// Only the start itself runs without redirection, where it must: the switch affects every file
// access of the thread.
BOOL StartKeyboardShell(SHELLEXECUTEINFOW& execute, BOOL withoutRedirection)
{
    if (withoutRedirection) {
        SwitchFsRedirection(FALSE);
    }
    const BOOL started = ShellExecuteExW(&execute);
    if (withoutRedirection) {
        SwitchFsRedirection(TRUE);
    }
    return started;
}

DWORD WINAPI KeyboardStartProc(LPVOID parameter)
{
    auto* start = static_cast<KeyboardStart*>(parameter);
    start->started = StartKeyboardShell(start->execute, start->withoutRedirection);
    // A program that has let go of the start while the shell was at it ends, or has ended its
    // exit sequence: nobody would close a keyboard that comes up now on the secure desktop, so
    // the thread ends the process it brought up. osk.exe has nothing to save.
    if (!AtomicCompareExchange(start->state, START_RUNNING, START_DONE) && start->started &&
        start->execute.hProcess != nullptr) {
        TerminateProcess(start->execute.hProcess, 0);
    }
    ReleaseKeyboardStart(start, false);
    return 0;
}

void PrepareKeyboardStart(SHELLEXECUTEINFOW& execute, const WCHAR* path)
{
    execute = {};
    execute.cbSize = sizeof(execute);
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    execute.lpFile = path;
    execute.lpParameters = L"";
    execute.nShow = SW_SHOWNORMAL;
}

// Takes the process of a start as the program's keyboard. osk.exe runs once per desktop: when a
// keyboard already ran here, the new process only brought it up and ends at once. Its handle
// would name an ended process and make the running keyboard, perhaps our own from an earlier
// start, unrecognisable at exit: the handle of the earlier start stays the one recognised.
// Earlier handles stay open otherwise: the process that started last is the one recognised.
void AdoptStartedKeyboard(HANDLE process, HWND keyboard)
{
    DWORD keyboardOwner = 0;
    if (keyboard != nullptr) {
        GetWindowThreadProcessId(keyboard, &keyboardOwner);
    }
    const DWORD startedId = IdOfStartedProcess(process);
    if (keyboardOwner != 0 && startedId != 0 && keyboardOwner != startedId) {
        CloseHandle(process);
    } else {
        logon.keyboardProcess = process;
    }
}

// Starts osk.exe at `path`; TRUE with `execute` as ShellExecuteExW left it when the shell
// started it in time. A start still under way after the wait becomes the outstanding start.
// Without a thread of its own, the start is made on this one.
BOOL StartKeyboardProgram(const WCHAR* path, BOOL withoutRedirection, SHELLEXECUTEINFOW& execute)
{
    auto* start = static_cast<KeyboardStart*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(KeyboardStart)));
    if (start != nullptr && FormatPath(start->path, L"%ls", path)) {
        start->withoutRedirection = withoutRedirection;
        PrepareKeyboardStart(start->execute, start->path);
        start->references = 2;
        HANDLE thread = CreateThread(nullptr, 0, KeyboardStartProc, start, 0, nullptr);
        if (thread != nullptr) {
            // Messages sent meanwhile (a request to close the program) are answered at once.
            if (WaitAnsweringSentMessages(thread, KEYBOARD_START_WAIT_MS) != WAIT_OBJECT_0) {
                logon.outstandingStart = start;
                logon.outstandingStartThread = thread;
                return FALSE;
            }
            CloseHandle(thread);
            const BOOL started = start->started;
            if (started) {
                execute = start->execute;
                execute.lpFile = path;
            }
            ReleaseKeyboardStart(start, true);
            return started;
        }
    }
    if (start != nullptr) {
        HeapFree(GetProcessHeap(), 0, start);
    }
    PrepareKeyboardStart(execute, path);
    return StartKeyboardShell(execute, withoutRedirection);
}

}  // namespace

void ToggleLogonKeyboard()
{
    if (!IsInputDesktop()) {
        return;
    }
    // A key press ends the watch: the keyboard is the user's doing now, not a left-over.
    if (logon.watchTimerActive) {
        KillTimer(logon.mainWindow, TIMER_KEYBOARD_WATCH);
        logon.watchTimerActive = FALSE;
    }
    if (!CloseShowingKeyboard()) {
        LaunchLogonKeyboard();
    }
}

BOOL LaunchLogonKeyboard()
{
    // Without the whole folder the path would name osk.exe relative to wherever the shell
    // looks; nothing is started then.
    WCHAR path[PATH_CHARS] = {};
    BOOL withoutRedirection = FALSE;
    if (!FormatNativeKeyboardPath(path, &withoutRedirection)) {
        logon.keyboardProcess = nullptr;
        return 1;
    }

    // While the shell is still busy with an earlier start, it is not asked for another one: that
    // start's keyboard is the one the key brings up.
    if (!SettleOutstandingKeyboardStart()) {
        return 1;
    }
    SHELLEXECUTEINFOW execute = {};
    if (!StartKeyboardProgram(path, withoutRedirection, execute)) {
        logon.keyboardProcess = nullptr;
        return 1;
    }
    // Messages keep flowing while the keyboard comes up; a session change handled here ends
    // the program once the toggle has returned.
    HWND keyboard = FindKeyboardWindow();
    for (int pass = 0; keyboard == nullptr && pass < LAUNCH_WAIT_PASSES; ++pass) {
        PumpMessagesFor(LAUNCH_WAIT_PASS_MS);
        keyboard = FindKeyboardWindow();
    }
    AdoptStartedKeyboard(execute.hProcess, keyboard);
    if (keyboard == nullptr) {
        return 1;
    }

    // Top edge of the primary screen, centred; size and z-order stay.
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    RECT rect = {};
    if (!GetWindowRect(keyboard, &rect)) {
        return 1;
    }
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    SetWindowPos(keyboard, nullptr, (screenWidth - width) / 2, 0, width, height, SWP_NOSIZE | SWP_NOZORDER);
    return 1;
}

BOOL SettleOutstandingKeyboardStart()
{
    KeyboardStart* start = logon.outstandingStart;
    if (start == nullptr) {
        return TRUE;
    }
    if (WaitForSingleObject(logon.outstandingStartThread, 0) != WAIT_OBJECT_0) {
        return FALSE;
    }
    CloseHandle(logon.outstandingStartThread);
    logon.outstandingStart = nullptr;
    logon.outstandingStartThread = nullptr;
    const bool started = start->started && start->execute.hProcess != nullptr;
    if (started) {
        AdoptStartedKeyboard(start->execute.hProcess, FindKeyboardWindow());
    }
    ReleaseKeyboardStart(start, started);
    return TRUE;
}

void AbandonOutstandingKeyboardStart()
{
    KeyboardStart* start = logon.outstandingStart;
    if (start == nullptr) {
        return;
    }
    // The thread learns that nobody takes its keyboard any more, unless the shell has returned
    // just now: then the thread only has to let go, and the start is settled as any other.
    if (!AtomicCompareExchange(start->state, START_RUNNING, START_ABANDONED) &&
        WaitForSingleObject(logon.outstandingStartThread, FINISHING_START_WAIT_MS) == WAIT_OBJECT_0 &&
        SettleOutstandingKeyboardStart()) {
        return;
    }
    CloseHandle(logon.outstandingStartThread);
    ReleaseKeyboardStart(logon.outstandingStart, false);
    logon.outstandingStart = nullptr;
    logon.outstandingStartThread = nullptr;
}

void WaitForStartedKeyboardWindow()
{
    HANDLE process = logon.keyboardProcess;
    for (int pass = 0; pass < LAUNCH_WAIT_PASSES && process != nullptr && FindKeyboardWindow() == nullptr; ++pass) {
        if (WaitForSingleObject(process, LAUNCH_WAIT_PASS_MS) != WAIT_TIMEOUT) {
            return;   // ended (or cannot be waited for): no window to come
        }
    }
}

BOOL CloseLogonKeyboard()
{
    HWND keyboard = FindKeyboardWindow();
    if (keyboard == nullptr) {
        return 1;
    }
    SendMessageTimeoutW(keyboard, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_ABORTIFHUNG, CLOSE_TIMEOUT_MS, nullptr);
    return 1;
}

BOOL IsLaunchedKeyboard(HANDLE process)
{
    HWND keyboard = FindKeyboardWindow();
    if (keyboard == nullptr) {
        return FALSE;
    }
    DWORD ownerId = 0;
    GetWindowThreadProcessId(keyboard, &ownerId);
    if (ownerId == 0 || process == nullptr) {
        return FALSE;
    }
    return ownerId == FindProcessIdByCreationTime(process);
}

DWORD FindProcessIdByCreationTime(HANDLE process)
{
    FILETIME created = {};
    FILETIME exited = {};
    FILETIME kernel = {};
    FILETIME user = {};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    DWORD ids[PROCESS_LIST_CAPACITY] = {};
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof(ids), &bytes)) {
        return 0;
    }
    DWORD count = bytes / sizeof(DWORD);
    if (count > PROCESS_LIST_CAPACITY) {
        count = PROCESS_LIST_CAPACITY;
    }

    // Processes started within one tick of the system timer share their creation time: where the
    // system names the id behind the handle, only that process is looked at, and the creation
    // time tells it from a later process that was given the id once ours had ended. Without the
    // id, no early exit: of several processes created at the same time, the last one listed wins.
    auto getProcessId = LookUpFunction<GetProcessIdFunction>(L"kernel32", "GetProcessId");
    const DWORD knownId = getProcessId != nullptr ? getProcessId(process) : 0;
    DWORD result = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (knownId != 0 && ids[i] != knownId) {
            continue;
        }
        HANDLE candidate = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ids[i]);
        if (candidate == nullptr) {
            continue;
        }
        FILETIME candidateCreated = {};
        if (GetProcessTimes(candidate, &candidateCreated, &exited, &kernel, &user) &&
            CompareFileTime(&created, &candidateCreated) == 0) {
            result = ids[i];
        }
        CloseHandle(candidate);
    }
    return result;
}
