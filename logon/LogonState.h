// TavikLogon's process-wide state: plain globals, all zero or null when the program starts.
// Everything belongs to the main thread except `eventTargetWindow`, which WMI's delivery
// threads read (AtomicLoad/AtomicStore, common/Atomic.h).
#pragma once
#include <windows.h>

struct KeyboardStart;   // logon/LogonKeyboard.cpp

constexpr int TITLE_CHARS = 100;  // resource strings

// Posted by the WMI sink to mainWindow: wParam 0, lParam the firmware's event code.
constexpr UINT WM_FIRMWARE_EVENT = WM_USER + 200;

// The watch for an on-screen keyboard window after start.
constexpr UINT_PTR TIMER_KEYBOARD_WATCH = 1;
constexpr UINT KEYBOARD_WATCH_PERIOD_MS = 100;
constexpr LONG KEYBOARD_WATCH_LIMIT = 30;  // a tick without a window past this many ends the watch

struct LogonState {
    HINSTANCE instance = nullptr;
    HWND mainWindow = nullptr;
    WCHAR windowTitle[TITLE_CHARS] = {};
    WCHAR windowClassName[TITLE_CHARS] = {};

    // Keyboard hand-off and the watch that arms it.
    HANDLE handoffEvent = nullptr;   // opened at start for signalling; kept until the process ends
    BOOL watchTimerActive = FALSE;
    LONG watchTicks = 0;             // never reset
    BOOL keyboardSeen = FALSE;       // the latest watch tick found a keyboard window
    BOOL windowDestroyed = FALSE;    // WM_DESTROY has been handled

    // Firmware event subscription.
    HANDLE subscriptionStopEvent = nullptr;   // not null: the subscription was started
    HANDLE subscriptionReadyEvent = nullptr;
    HANDLE subscriptionThread = nullptr;
    HWND eventTargetWindow = nullptr;         // shared: read by WMI's delivery threads

    // The process of the latest keyboard launch; earlier handles are kept, never closed.
    HANDLE keyboardProcess = nullptr;
    // A start of osk.exe that outlasted the launch's wait, and its thread; both null when none is
    // outstanding. Its process becomes keyboardProcess once it has been started.
    KeyboardStart* outstandingStart = nullptr;
    HANDLE outstandingStartThread = nullptr;
};

extern LogonState logon;
