// Start-up and shut-down of the agent, in the order that every other subsystem relies on.
#include "agent/Agent.h"

#include <objbase.h>
#include <wtsapi32.h>

#include "agent/AgentState.h"
#include "agent/DefaultOrientation.h"
#include "agent/Firmware.h"
#include "agent/Handoff.h"
#include "agent/InteractiveLaunch.h"
#include "agent/Rotation.h"
#include "agent/Sensors.h"
#include "agent/StopListener.h"
#include "common/Atomic.h"
#include "common/ComApartment.h"
#include "common/MainWindow.h"
#include "common/MessageLoop.h"
#include "common/OnScreenKeyboard.h"
#include "common/ProcAddress.h"
#include "common/ScopedHandle.h"
#include "common/SingleInstance.h"
#include "common/WorkerThread.h"
#include "resources/agent_resources.h"

namespace {

constexpr WCHAR INSTANCE_EVENT_NAME[] = L"Vantor Orla Hotkey Ctrl Event";
// The shut-down's waits, each for a thread that a hung service may keep inside a call. Whatever
// hangs, the agent ends within 10 s of WM_CLOSE: every wait is cut to what is left of one
// deadline, SHUTDOWN_WAIT_MS from the start of the shut-down, and the limits of the steps add up
// to less than it. What undoes an effect on the world gets the most: the rotation worker, which
// gives the firmware's rotation guard back, and the launch workers, which delete their tasks and
// are told to end first, so that they work while the other steps wait. The hand-off thread has
// nothing to undo (a keyboard start, at most), and the Sensor API's sinks go with the process.
constexpr DWORD SHUTDOWN_WAIT_MS = 9500;
constexpr DWORD HANDOFF_STOP_WAIT_MS = 2000;
constexpr DWORD STOP_LISTENER_WAIT_MS = 250;   // a thread that never blocks in a call
constexpr DWORD ROTATION_STOP_WAIT_MS = 3500;
// The launch workers: until SESSION_END_WAIT_MS after the start of the shut-down, as at the end of
// the session. The sensors: SENSOR_STOP_WAIT_MS (3000) for both withdrawals.

// At most `limit`, and no more than what is left of the shut-down's deadline.
DWORD ShutdownWait(DWORD start, DWORD limit)
{
    const DWORD spent = GetTickCount() - start;
    const DWORD left = spent < SHUTDOWN_WAIT_MS ? SHUTDOWN_WAIT_MS - spent : 0;
    return limit < left ? limit : left;
}

// The registered messages are known before the entry routine runs, as a static initialiser
// of this module, in this order.
struct RegisteredMessages {
    RegisteredMessages()
    {
        agent.msgInputPanelClicked = RegisterWindowMessageW(L"TabletInputPanelDeskBandClicked");
        agent.msgHotkeyEvent = RegisterWindowMessageW(L"VantorAcpiHotkeyEvent");
        agent.msgDefaultOrientationRequest =
            RegisterWindowMessageW(L"Default Screen Orientation Request To Tavik");
    }
};

using ChangeWindowMessageFilterFunction = BOOL(WINAPI*)(UINT, DWORD);

void AllowBroadcastMessages()
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&version) || version.dwMajorVersion <= 5) {
        return;
    }
#pragma GCC diagnostic pop
    auto changeFilter =
        LookUpFunction<ChangeWindowMessageFilterFunction>(L"user32", "ChangeWindowMessageFilter");
    if (changeFilter == nullptr) {
        return;
    }
    // A registration that failed left 0, WM_NULL, which passes the filter anyway.
    if (agent.msgHotkeyEvent != 0) {
        changeFilter(agent.msgHotkeyEvent, MSGFLT_ADD);
    }
    if (agent.msgDefaultOrientationRequest != 0) {
        changeFilter(agent.msgDefaultOrientationRequest, MSGFLT_ADD);
    }
}

}  // namespace

// Defined before the registered messages, so that it is initialised first.
AgentState agent;
static RegisteredMessages registeredMessages;

int RunAgent(HINSTANCE instance)
{
    // One agent per session: the name lives in the session's own namespace.
    ScopedHandle instanceEvent(CreateEventW(nullptr, FALSE, FALSE, INSTANCE_EVENT_NAME));
    if (AnotherCopyRuns(instanceEvent.Get(), GetLastError())) {
        // The second agent returns at once and leaves the handle to the end of its process.
        instanceEvent.Release();
        return 0;
    }

    // Resource strings, window class and the hidden window, which is never shown.
    LoadStringW(instance, IDS_AGENT_TITLE, agent.windowTitle, TITLE_CHARS);
    LoadStringW(instance, IDS_AGENT_CLASS, agent.windowClassName, TITLE_CHARS);
    RegisterMainWindowClass(instance, AgentWindowProc, IDI_AGENT_ICON, IDM_AGENT_MENU, agent.windowClassName);
    HWND window = CreateWindowExW(0, agent.windowClassName, agent.windowTitle, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr, nullptr, instance,
                                  nullptr);
    if (window == nullptr) {
        return 0;
    }
    AtomicStore(agent.mainWindow, window);

    // What the hotkey and hand-off paths need to know and to receive.
    agent.isWow64 = IsWow64();
    AllowBroadcastMessages();
    WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);

    // COM for the sensors and the firmware, until the end of the shut-down; the rotation lock as
    // it stands; the sensor watch.
    ComApartment com;
    if (com.Joined()) {
        InitializeComSecurity();
    }
    StartSensorManager();
    RefreshRotationLock();
    agent.sensorsAsleep = FALSE;
    StartSensorIdleTimer();

    // The hand-off thread. Without its stop event the thread could neither wait nor be stopped,
    // so it is started only when the event exists.
    AtomicStore(agent.handoffStopEvent, CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle handoffThread;
    if (agent.handoffStopEvent != nullptr) {
        handoffThread = ScopedHandle(CreateThread(nullptr, 0, HandoffThread, nullptr, 0, nullptr));
    }
    // TavikSetup's stop channel, on which the agent ends as on WM_CLOSE.
    StartStopListener();

    int exitCode = 0;
    // A loop that ended on a failure, not on WM_DESTROY's quit, leaves the window behind; its
    // destruction withdraws the session notifications as a close would.
    if (!RunMessageLoop(exitCode) && IsWindow(window)) {
        DestroyWindow(window);
    }

    // Shut-down, in order. Launch workers delete their tasks from now on, without waiting for
    // their programs.
    const DWORD shutdownStart = GetTickCount();
    TellInteractiveLaunchesToEnd();
    ClearDefaultOrientationWindows();
    // The thread may be inside a start of the keyboard, which a hung shell never lets return:
    // the agent then ends all the same, and its stop event stays open for the thread, which
    // ends with the process.
    bool handoffEnded = true;
    if (handoffThread.IsValid()) {
        handoffEnded = StopThreadWithin(handoffThread.Get(), agent.handoffStopEvent,
                                        ShutdownWait(shutdownStart, HANDOFF_STOP_WAIT_MS)) != FALSE;
        handoffThread.Close();
    }
    if (agent.handoffStopEvent != nullptr && handoffEnded) {
        CloseHandle(agent.handoffStopEvent);
        AtomicStore(agent.handoffStopEvent, nullptr);
    }
    // The stop channel's listener has nothing to end any more.
    StopStopListener(ShutdownWait(shutdownStart, STOP_LISTENER_WAIT_MS));
    if (agent.dwmLibrary != nullptr) {
        FreeLibrary(agent.dwmLibrary);
        agent.dwmLibrary = nullptr;
        agent.dwmCompositionQuery = nullptr;
    }
    agent.dwmProbed = FALSE;
    StopRotationWorkerWithin(ShutdownWait(shutdownStart, ROTATION_STOP_WAIT_MS));
    // A launch worker that outlived its wait would leave its task registered for good if the
    // process ended under it: it is waited for until the same time after the start as at the
    // end of the session.
    const DWORD spent = GetTickCount() - shutdownStart;
    EndInteractiveLaunches(ShutdownWait(shutdownStart, spent < SESSION_END_WAIT_MS ? SESSION_END_WAIT_MS - spent : 0));
    CloseInteractiveLaunches();
    StopSensorManagerWithin(ShutdownWait(shutdownStart, SENSOR_STOP_WAIT_MS));
    return exitCode;
}
