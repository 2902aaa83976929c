// The agent's process-wide state: one instance per process, owned by no object.
// Almost every field belongs to the main thread; the few that other threads touch are single
// words accessed with AtomicLoad/AtomicStore (common/Atomic.h) and are marked "shared" below.
#pragma once
#include <windows.h>

#include "agent/DefaultOrientationList.h"

class CGSensorManagerEvents;

constexpr int TITLE_CHARS = 100;  // resource strings

// Private messages to mainWindow.
constexpr UINT WM_ORIENTATION_REQUEST = WM_USER + 301;  // wParam target, lParam alternate (or -1)
constexpr UINT WM_ORIENTATION_RESUME = WM_USER + 302;
constexpr UINT WM_ROTATION_LOCK_READ = WM_USER + 303;   // a read of the rotation lock answered late

// Timers of mainWindow, all delivered as WM_TIMER.
constexpr UINT_PTR TIMER_SWITCHER = 2;                    // 100 ms
constexpr UINT_PTR TIMER_ROTATION_DEBOUNCE = 4;           // 50 ms
constexpr UINT_PTR TIMER_SENSOR_IDLE = 5;                 // 500 ms
constexpr UINT_PTR TIMER_DEFAULT_ORIENTATION_PRUNE = 6;   // 5000 ms
constexpr UINT_PTR TIMER_SESSION_END_OVER = 7;            // 60000 ms, once
constexpr UINT SWITCHER_PERIOD_MS = 100;
constexpr UINT ROTATION_DEBOUNCE_PERIOD_MS = 50;
constexpr UINT SENSOR_IDLE_PERIOD_MS = 500;
constexpr UINT DEFAULT_ORIENTATION_PRUNE_PERIOD_MS = 5000;
// Windows ends the processes of an ending session within seconds of their answer to
// WM_ENDSESSION; an agent still running this long after it has seen a session end that was
// cancelled (in the list of programs that block a shutdown, say).
constexpr UINT SESSION_END_OVER_MS = 60000;

struct AgentState {
    HWND mainWindow = nullptr;                 // shared (read by sensor threads for the post)
    WCHAR windowTitle[TITLE_CHARS] = {};
    WCHAR windowClassName[TITLE_CHARS] = {};
    UINT msgHotkeyEvent = 0;
    UINT msgDefaultOrientationRequest = 0;
    UINT msgInputPanelClicked = 0;
    BOOL isWow64 = FALSE;                      // shared: set before HandoffThread starts
    HANDLE handoffStopEvent = nullptr;         // shared: set before HandoffThread starts

    BOOL sessionActive = TRUE;                 // shared
    // From WM_ENDSESSION(TRUE) until the agent finds that the session goes on: what the lock
    // notifications meanwhile say sessionActive is to be then, and when the end was seen.
    BOOL sessionEnding = FALSE;
    BOOL activeAfterEnd = FALSE;
    DWORD sessionEndTick = 0;
    BOOL rotationLocked = TRUE;                // shared
    LONG lastDeviceControl = 1;                // shared (rotation workers)

    LONG pendingTarget = -1;
    LONG pendingAlternate = -1;
    BOOL debounceActive = FALSE;               // shared (rotation worker)
    LONG debounceTicks = 0;                    // shared (rotation worker)
    DWORD debounceStartTick = 0;               // GetTickCount when the debounce timer last started
    LONG rotationTarget = -1;                  // shared (rotation worker)
    LONG rotationAlternate = -1;               // shared (rotation worker)
    HANDLE rotationThread = nullptr;
    HANDLE rotationCancelEvent = nullptr;      // shared (rotation worker); closed by the main thread
    BOOL rotationRunning = FALSE;              // shared: a worker runs; it clears this as its last step

    CGSensorManagerEvents* sensorManagerEvents = nullptr;
    HANDLE sensorEnumerationThread = nullptr;  // the last enumeration's thread, perhaps still running
    UINT sensorIdleTicks = 0;
    BOOL sensorsAsleep = FALSE;
    BOOL sensorIdleTimerMissing = FALSE;       // the watch runs, but setting its idle timer failed
    BOOL accelValid = FALSE;                   // shared (sensor threads)
    float accelX = 0.0f;                       // shared (sensor threads)
    float accelY = 0.0f;                       // shared (sensor threads)
    float accelZ = 0.0f;                       // shared (sensor threads)

    DefaultOrientationList defaultOrientationWindows;
    BOOL defaultOrientationHeld = FALSE;       // shared (read by sensor threads)
    BOOL pruneTimerActive = FALSE;             // TIMER_DEFAULT_ORIENTATION_PRUNE was set and runs

    BOOL switcherTimerActive = FALSE;
    BOOL switcherUsesFlip3D = FALSE;
    UINT switcherTicks = 0;
    BOOL dwmProbed = FALSE;
    HMODULE dwmLibrary = nullptr;
    FARPROC dwmCompositionQuery = nullptr;
};

extern AgentState agent;
