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
#include "resources/agent_resources.h"

namespace {

constexpr WCHAR INSTANCE_EVENT_NAME[] = L"Vantor Orla Hotkey Ctrl Event";
// How long the shut-down waits for the hand-off thread.
constexpr DWORD HANDOFF_STOP_WAIT_MS = 5000;
// How long it waits for the stop channel's listener, which never blocks in a call.
constexpr DWORD STOP_LISTENER_WAIT_MS = 250;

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
    changeFilter(agent.msgHotkeyEvent, MSGFLT_ADD);
    changeFilter(agent.msgDefaultOrientationRequest, MSGFLT_ADD);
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
    SetTimer(window, TIMER_SENSOR_IDLE, SENSOR_IDLE_PERIOD_MS, nullptr);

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

    // Shut-down, in order.
    ClearDefaultOrientationWindows();
    // The thread may be inside a start of the keyboard, which a hung shell never lets return:
    // the agent then ends all the same, and its stop event stays open for the thread, which
    // ends with the process.
    bool handoffEnded = true;
    if (handoffThread.IsValid()) {
        SetEvent(agent.handoffStopEvent);
        handoffEnded = WaitForSingleObject(handoffThread.Get(), HANDOFF_STOP_WAIT_MS) == WAIT_OBJECT_0;
        handoffThread.Close();
    }
    if (agent.handoffStopEvent != nullptr && handoffEnded) {
        CloseHandle(agent.handoffStopEvent);
        AtomicStore(agent.handoffStopEvent, nullptr);
    }
    // The stop channel's listener has nothing to end any more.
    StopStopListener(STOP_LISTENER_WAIT_MS);
    if (agent.dwmLibrary != nullptr) {
        FreeLibrary(agent.dwmLibrary);
        agent.dwmLibrary = nullptr;
        agent.dwmCompositionQuery = nullptr;
    }
    agent.dwmProbed = FALSE;
    StopRotationWorker();
    // A launch worker that outlived its wait would leave its task registered for good if the
    // process ended under it: it is told to delete it and waited for a bounded time.
    EndInteractiveLaunches(SESSION_END_WAIT_MS);
    CloseInteractiveLaunches();
    StopSensorManager();
    return exitCode;
}
