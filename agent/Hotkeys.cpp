// What each hotkey does, and the home key: show the desktop, or drive the window switcher the
// way a user would with the keyboard, confirming the selection by itself after about two seconds.
#include "agent/Hotkeys.h"

#include "agent/AgentState.h"
#include "agent/Firmware.h"
#include "agent/Sensors.h"
#include "agent/TouchKeyboard.h"
#include "common/HotkeyCodes.h"
#include "common/PumpMessages.h"

namespace {

// Reads "HomeKeyType"; leaves `value` untouched and returns FALSE when it cannot be read.
BOOL ReadHomeKeyType(DWORD& value);
// Returns TRUE when it opened a switcher, FALSE when it advanced one that was showing.
BOOL OpenOrAdvanceWindowSwitcher(BOOL useFlip3D, HWND window);
void SendSwitcherKeys(BOOL useFlip3D);
void ConfirmWindowSwitcher(HWND window);
BOOL IsCompositionEnabled();

constexpr WCHAR SETTINGS_KEY[] = L"Software\\Vantor\\Tavik\\";
constexpr WCHAR HOME_KEY_TYPE_VALUE[] = L"HomeKeyType";
constexpr DWORD HOME_KEY_CLASSIC_SWITCHER = 1;
constexpr DWORD HOME_KEY_SHOW_DESKTOP = 2;

constexpr WCHAR CLASSIC_SWITCHER_CLASS[] = L"TaskSwitcherWnd";
constexpr WCHAR FLIP3D_SWITCHER_CLASS[] = L"Flip3D";
constexpr WCHAR FLIP3D_SWITCHER_TITLE[] = L"";

constexpr BYTE VK_D = 0x44;
constexpr DWORD KEY_HOLD_MS = 30;
// Ticks of TIMER_SWITCHER after the last press before the selection is confirmed.
constexpr UINT SWITCHER_CONFIRM_TICKS = 20;

// Hotkeys that arrive while a key is held; far more than a user can press in one hold.
constexpr int HOTKEY_QUEUE_CAPACITY = 16;

using DwmIsCompositionEnabledFunction = HRESULT(WINAPI*)(BOOL*);

// Hotkeys wait here until every synthesised key is up again. Handled inside a hold, an action
// would run in the middle of another one with its keys still down: a touch-keyboard start could
// keep Ctrl+Alt pressed for seconds, and a switcher opened during the confirmation's Enter would
// lose its timer to the confirmation. All of it belongs to the main thread.
struct PendingHotkey {
    int code;
    HWND window;
};
PendingHotkey hotkeyQueue[HOTKEY_QUEUE_CAPACITY];
int hotkeyQueueHead = 0;
int hotkeyQueueCount = 0;
int keysHeld = 0;            // holds in progress, nested ones included
bool runningHotkeys = false;   // RunQueuedHotkeys is working through the queue
bool switcherTimerMissing = false;   // the agent opened the switcher, but its timer could not be set

void QueueHotkey(int code, HWND window)
{
    // A flood beyond what any hand can press is cut off rather than stored without bound.
    if (hotkeyQueueCount == HOTKEY_QUEUE_CAPACITY) {
        return;
    }
    hotkeyQueue[(hotkeyQueueHead + hotkeyQueueCount) % HOTKEY_QUEUE_CAPACITY] = {code, window};
    ++hotkeyQueueCount;
}

void KeyDown(BYTE key) { keybd_event(key, 0, 0, 0); }
void KeyUp(BYTE key) { keybd_event(key, 0, KEYEVENTF_KEYUP, 0); }

// A key held for KEY_HOLD_MS while the thread's messages go on being handled.
void PressKey(BYTE key)
{
    KeyDown(key);
    ++keysHeld;
    PumpMessagesFor(KEY_HOLD_MS);
    --keysHeld;
    KeyUp(key);
}

bool SwitcherVisible(BOOL flip3D)
{
    HWND switcher = flip3D ? FindWindowW(FLIP3D_SWITCHER_CLASS, FLIP3D_SWITCHER_TITLE)
                           : FindWindowW(CLASSIC_SWITCHER_CLASS, nullptr);
    return switcher != nullptr && IsWindowVisible(switcher);
}

void StopSwitcherTimer(HWND window)
{
    if (agent.switcherTimerActive) {
        KillTimer(window, TIMER_SWITCHER);
        agent.switcherTimerActive = FALSE;
    }
}

// Without the timer the switcher stays open for the user to pick a window, as Ctrl+Alt+Tab's
// switcher does; the next home key that advances it tries again.
void StartSwitcherTimer(HWND window)
{
    agent.switcherTicks = 0;
    agent.switcherTimerActive = SetTimer(window, TIMER_SWITCHER, SWITCHER_PERIOD_MS, nullptr) != 0 ? TRUE : FALSE;
    switcherTimerMissing = !agent.switcherTimerActive;
}

void ShowDesktop()
{
    KeyDown(VK_LWIN);
    KeyDown(VK_D);
    KeyUp(VK_D);
    KeyUp(VK_LWIN);
}

void HandleHomeKey(HWND window)
{
    DWORD homeKeyType = 0;
    ReadHomeKeyType(homeKeyType);
    if (homeKeyType == HOME_KEY_CLASSIC_SWITCHER) {
        OpenOrAdvanceWindowSwitcher(FALSE, window);
    } else if (homeKeyType == HOME_KEY_SHOW_DESKTOP) {
        ShowDesktop();
    } else {
        OpenOrAdvanceWindowSwitcher(IsCompositionEnabled(), window);
    }
}

void RunHotkey(int code, HWND window)
{
    switch (code) {
    case HOTKEY_KEYBOARD:
        ToggleTouchKeyboard();
        break;
    case HOTKEY_ROTATION_LOCK:
        RefreshRotationLock();
        break;
    case HOTKEY_HOME:
        HandleHomeKey(window);
        break;
    case HOTKEY_SENSOR_WAKE:
        ResumeSensorWatch();
        break;
    default:
        break;
    }
}

// Runs the queued hotkeys in their order of arrival, once no key is held and no wait that
// answers sent messages is in progress. One that arrives while they run goes to the end of the
// queue, so none runs inside another; and one the hotkey service sends during such a wait (a
// read of the rotation lock, a sensor enumeration, a launch, the stop of a rotation) does not
// run nested inside whatever waits.
void RunQueuedHotkeys()
{
    if (keysHeld > 0 || runningHotkeys || hotkeyQueueCount == 0 || IsWaitingAnsweringSentMessages()) {
        return;
    }
    runningHotkeys = true;
    while (hotkeyQueueCount > 0) {
        const PendingHotkey next = hotkeyQueue[hotkeyQueueHead];
        hotkeyQueueHead = (hotkeyQueueHead + 1) % HOTKEY_QUEUE_CAPACITY;
        --hotkeyQueueCount;
        RunHotkey(next.code, next.window);
    }
    runningHotkeys = false;
}

BOOL ReadHomeKeyType(DWORD& value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return FALSE;
    }
    // A larger value does not fit and is not read; its type is not looked at.
    DWORD data = 0;
    DWORD bytes = sizeof(data);
    BOOL read = RegQueryValueExW(key, HOME_KEY_TYPE_VALUE, nullptr, nullptr, reinterpret_cast<BYTE*>(&data),
                                 &bytes) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (read) {
        value = data;
    }
    return read;
}

BOOL OpenOrAdvanceWindowSwitcher(BOOL useFlip3D, HWND window)
{
    // A switcher that is showing, whoever opened it, moves on by one window; the timer keeps
    // its phase.
    if (SwitcherVisible(TRUE) || SwitcherVisible(FALSE)) {
        agent.switcherTicks = 0;
        // A switcher the agent opened without its timer is confirmed by nobody: this press sets
        // it. One the user opened is left to the user.
        if (switcherTimerMissing) {
            StartSwitcherTimer(window);
        }
        PressKey(VK_TAB);
        return FALSE;
    }
    SendSwitcherKeys(useFlip3D);
    StopSwitcherTimer(window);
    agent.switcherUsesFlip3D = useFlip3D;
    StartSwitcherTimer(window);
    return TRUE;
}

void SendSwitcherKeys(BOOL useFlip3D)
{
    const BYTE middleKey = useFlip3D ? VK_LWIN : VK_MENU;
    KeyDown(VK_CONTROL);
    KeyDown(middleKey);
    PressKey(VK_TAB);
    KeyUp(middleKey);
    KeyUp(VK_CONTROL);
}

void ConfirmWindowSwitcher(HWND window)
{
    if (SwitcherVisible(agent.switcherUsesFlip3D)) {
        PressKey(VK_RETURN);
    }
    StopSwitcherTimer(window);
}

BOOL IsCompositionEnabled()
{
    // The library is loaded once, and not again after a failed load; shut-down frees it.
    if (!agent.dwmProbed) {
        agent.dwmProbed = TRUE;
        agent.dwmLibrary = LoadLibraryW(L"dwmapi.DLL");
        if (agent.dwmLibrary != nullptr) {
            agent.dwmCompositionQuery = GetProcAddress(agent.dwmLibrary, "DwmIsCompositionEnabled");
        }
    }
    BOOL enabled = FALSE;
    if (agent.dwmCompositionQuery != nullptr) {
        auto query = reinterpret_cast<DwmIsCompositionEnabledFunction>(
            reinterpret_cast<void (*)()>(agent.dwmCompositionQuery));
        query(&enabled);
    }
    return enabled;
}

}  // namespace

void HandleHotkey(int code, HWND window)
{
    QueueHotkey(code, window);
    RunQueuedHotkeys();
}

void RunPendingHotkeys() { RunQueuedHotkeys(); }

void DropPendingHotkeys()
{
    hotkeyQueueHead = 0;
    hotkeyQueueCount = 0;
}

void WindowSwitcherTick(HWND window)
{
    // A late tick of a confirmed switcher would press Enter into one the user opened since.
    if (!agent.switcherTimerActive) {
        return;
    }
    if (agent.switcherTicks >= SWITCHER_CONFIRM_TICKS) {
        ConfirmWindowSwitcher(window);
        // Hotkeys that came during the Enter run now that it is up.
        RunQueuedHotkeys();
        return;
    }
    if (SwitcherVisible(agent.switcherUsesFlip3D)) {
        ++agent.switcherTicks;
        return;
    }
    // The user has picked a window or dismissed the switcher.
    KillTimer(window, TIMER_SWITCHER);
    agent.switcherTimerActive = FALSE;
}
