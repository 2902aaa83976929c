// Start-up, hidden window, window procedure and exit sequence of TavikLogon.
#include "logon/Logon.h"

#include <wtsapi32.h>

#include "common/HandoffEvent.h"
#include "common/HotkeyCodes.h"
#include "common/InputDesktop.h"
#include "common/MainWindow.h"
#include "common/MessageLoop.h"
#include "common/OnScreenKeyboard.h"
#include "common/PumpMessages.h"
#include "common/ScopedHandle.h"
#include "common/SingleInstance.h"
#include "logon/EventSubscription.h"
#include "logon/LogonKeyboard.h"
#include "logon/LogonState.h"
#include "resources/logon_resources.h"

LogonState logon;

namespace {

// No namespace prefix: one copy per session.
constexpr WCHAR INSTANCE_EVENT_NAME[] = L"Vantor Orla Hotkey Logon Event";

void OnKeyboardWatchTick()
{
    // Only a running watch counts ticks: a stray WM_TIMER (another program may post one)
    // must not arm a hand-off after the watch has ended.
    if (!logon.watchTimerActive) {
        return;
    }
    ++logon.watchTicks;
    logon.keyboardSeen = FindKeyboardWindow() != nullptr;
    if (logon.keyboardSeen || logon.watchTicks > KEYBOARD_WATCH_LIMIT) {
        KillTimer(logon.mainWindow, TIMER_KEYBOARD_WATCH);
        logon.watchTimerActive = FALSE;
    }
}

bool EndsProgram(WPARAM sessionChange)
{
    return sessionChange == WTS_CONSOLE_DISCONNECT || sessionChange == WTS_SESSION_LOGON ||
           sessionChange == WTS_SESSION_UNLOCK;
}

}  // namespace

LRESULT CALLBACK LogonWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDM_LOGON_EXIT) {
            DestroyWindow(window);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_DESTROY:
        // The registration must end while the window still exists.
        WithdrawSessionNotifications(window);
        logon.windowDestroyed = TRUE;
        PostQuitMessage(0);
        return 0;
    case WM_QUERYENDSESSION:
        // Nothing to save and nothing to ask: the program agrees at once, whatever the reason.
        return TRUE;
    case WM_ENDSESSION:
        // An installer's restart manager asks the program to close so that its file can be
        // replaced: it ends as a close ends it, through the exit sequence. At the end of the
        // session itself (without ENDSESSION_CLOSEAPP) Windows ends the process, as it always has.
        if (wParam && (static_cast<DWORD>(lParam) & ENDSESSION_CLOSEAPP) != 0) {
            DestroyWindow(window);
        }
        return 0;
    case WM_TIMER:
        if (wParam == TIMER_KEYBOARD_WATCH) {
            OnKeyboardWatchTick();
        }
        return 0;
    case WM_WTSSESSION_CHANGE:
        if (EndsProgram(wParam)) {
            DestroyWindow(window);
        }
        return 0;
    case WM_FIRMWARE_EVENT:
        // Start-up and a keyboard start wait answering sent messages only. A key sent meanwhile
        // would start a keyboard inside that wait: it is taken once the wait is over.
        if (IsWaitingAnsweringSentMessages()) {
            PostMessageW(window, message, wParam, lParam);
            return 0;
        }
        if (lParam == HOTKEY_KEYBOARD) {
            ToggleLogonKeyboard();
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

int RunLogon(HINSTANCE instance)
{
    // One copy per session; only the event's existence matters.
    ScopedHandle instanceEvent(CreateEventW(nullptr, FALSE, FALSE, INSTANCE_EVENT_NAME));
    if (AnotherCopyRuns(instanceEvent.Get(), GetLastError())) {
        return 0;
    }

    // Resource strings, window class and the hidden window, which is never shown.
    LoadStringW(instance, IDS_LOGON_TITLE, logon.windowTitle, TITLE_CHARS);
    LoadStringW(instance, IDS_LOGON_CLASS, logon.windowClassName, TITLE_CHARS);
    RegisterMainWindowClass(instance, LogonWindowProc, IDI_LOGON_ICON, IDM_LOGON_MENU, logon.windowClassName);
    logon.instance = instance;
    HWND window = CreateWindowExW(0, logon.windowClassName, logon.windowTitle, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr, nullptr, instance,
                                  nullptr);
    if (window == nullptr) {
        return 0;
    }
    logon.mainWindow = window;

    // Sign-in, unlock and disconnect end the program; the subscription is active or has
    // failed when StartEventSubscription returns.
    WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
    StartEventSubscription();

    // On a desktop without input the program only passes through its exit path. Should the
    // post fail, destroying the window directly leads to the same end. A request to close that
    // was answered while start-up waited for the subscription has destroyed the window already:
    // then nothing more is started, and the loop only takes the quit.
    if (!logon.windowDestroyed) {
        if (!IsInputDesktop()) {
            if (!PostMessageW(window, WM_CLOSE, 0, 0)) {
                DestroyWindow(window);
            }
        } else {
            logon.handoffEvent = OpenHandoffEvent();
            if (logon.handoffEvent != nullptr) {
                logon.watchTimerActive =
                    SetTimer(window, TIMER_KEYBOARD_WATCH, KEYBOARD_WATCH_PERIOD_MS, nullptr) != 0 ? TRUE : FALSE;
                // Without the watch, one look now: a keyboard that the system's tools opened on
                // the lock screen before the program started is seen all the same.
                if (!logon.watchTimerActive) {
                    logon.keyboardSeen = FindKeyboardWindow() != nullptr;
                }
            }
        }
    }

    int exitCode = 0;
    // A loop that ended on a failure, not on WM_DESTROY's quit, leaves the window behind; its
    // destruction withdraws the session notifications as a close would.
    if (!RunMessageLoop(exitCode) && IsWindow(window)) {
        DestroyWindow(window);
    }

    // A start the shell finished after the launch stopped waiting for it gave the program its
    // keyboard all the same, whose window may still be coming; one still under way is left to
    // its thread, which ends the keyboard should the shell bring one up after all.
    if (SettleOutstandingKeyboardStart()) {
        WaitForStartedKeyboardWindow();
    } else {
        AbandonOutstandingKeyboardStart();
    }
    // Exit: our own keyboard is closed, and has taken the close, before the agent is told to
    // open it on the user's desktop. Every way of ending takes this path.
    if (IsLaunchedKeyboard(logon.keyboardProcess)) {
        CloseLogonKeyboard();
        if (logon.handoffEvent != nullptr && logon.keyboardSeen) {
            SetEvent(logon.handoffEvent);
        }
    }
    StopEventSubscription();
    return exitCode;
}
