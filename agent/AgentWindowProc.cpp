// The window procedure of the agent's hidden window: every event reaches the agent here.
#include "agent/Agent.h"

#include <wtsapi32.h>

#include "agent/AgentState.h"
#include "agent/DefaultOrientation.h"
#include "agent/Firmware.h"
#include "agent/Hotkeys.h"
#include "agent/InteractiveLaunch.h"
#include "agent/PrivateMessages.h"
#include "agent/Rotation.h"
#include "agent/Sensors.h"
#include "common/Atomic.h"
#include "common/InputDesktop.h"
#include "common/MainWindow.h"
#include "resources/agent_resources.h"

namespace {

constexpr LONG DEBOUNCE_TICKS_BEFORE_ROTATION = 5;

void ResumeOrientation()
{
    ResumeSensorWatch();
    RefreshRotationLock();
}

void OnSessionChange(WPARAM code)
{
    switch (code) {
    case WTS_CONSOLE_CONNECT:
    case WTS_SESSION_UNLOCK:
        // A session that is ending stays inactive; should it go on, it is active again then.
        if (agent.sessionEnding) {
            agent.activeAfterEnd = TRUE;
        } else if (!AtomicLoad(agent.sessionActive)) {
            AtomicStore(agent.sessionActive, TRUE);
            ResumeOrientation();
        }
        break;
    case WTS_CONSOLE_DISCONNECT:
    case WTS_SESSION_LOCK:
        StopRotationWorker();
        AtomicStore(agent.sessionActive, FALSE);
        agent.activeAfterEnd = FALSE;
        break;
    default:
        break;
    }
}

// The process may end at any moment once WM_ENDSESSION is answered, and Windows counts a program
// that takes longer than about five seconds over it as not responding. The session is over for
// the agent: no new rotation starts, as after a lock. Launch workers are told first, so that
// a stuck rotation worker cannot use up their time; then a rotation in progress is stopped as a
// lock stops it, so that the firmware's guard is set back; and the workers, deleting their
// tasks, get what is left of the one deadline.
//
// Everything set here is undone when the session turns out to go on: at WM_ENDSESSION(FALSE), and
// when the agent is still running SESSION_END_OVER_MS after it. The marks come first, so that the
// process may end at any moment after them.
void OnSessionEnd()
{
    const DWORD start = GetTickCount();
    if (!agent.sessionEnding) {
        agent.activeAfterEnd = AtomicLoad(agent.sessionActive);
        agent.sessionEnding = TRUE;
    }
    agent.sessionEndTick = start;
    AtomicStore(agent.sessionActive, FALSE);
    DropPendingHotkeys();
    TellInteractiveLaunchesToEnd();
    StopRotationWorkerWithin(SESSION_END_WAIT_MS);
    const DWORD spent = GetTickCount() - start;
    EndInteractiveLaunches(spent < SESSION_END_WAIT_MS ? SESSION_END_WAIT_MS - spent : 0);
}

// The session did not end: launches work again, and the orientation is followed again unless the
// session was locked meanwhile, as after an unlock.
void OnSessionGoesOn(HWND window)
{
    if (!agent.sessionEnding) {
        return;
    }
    agent.sessionEnding = FALSE;
    KillTimer(window, TIMER_SESSION_END_OVER);
    ResumeInteractiveLaunches();
    if (agent.activeAfterEnd && !AtomicLoad(agent.sessionActive)) {
        AtomicStore(agent.sessionActive, TRUE);
        ResumeOrientation();
    }
}

bool SessionEndIsOver()
{
    return agent.sessionEnding && GetTickCount() - agent.sessionEndTick >= SESSION_END_OVER_MS;
}

// A timer whose setting failed is set again at the next message, while what it serves still needs
// it: the default orientation's prune (without it a window that went away unannounced would hold
// the display for good) and the sensor watch's idle timer (without it the sensors never sleep).
void RestartMissingTimers()
{
    RestartDefaultOrientationPruneTimer();
    if (agent.sensorIdleTimerMissing && !agent.sensorsAsleep) {
        StartSensorIdleTimer();
    }
}

// A rotation is attempted only once the same request has stood for six debounce ticks.
void OnOrientationRequest(HWND window, LONG target, LONG alternate)
{
    if (AtomicLoad(agent.debounceActive)) {
        if (target == agent.pendingTarget && alternate == agent.pendingAlternate) {
            return;
        }
        // SetTimer replaces the running timer and starts its period afresh. A tick of the old
        // period that was already due may still be in the queue (after a KillTimer it surely
        // is): OnDebounceTick does not count it for the new request.
        AtomicStore(agent.debounceTicks, 0);
        if (!SetTimer(window, TIMER_ROTATION_DEBOUNCE, ROTATION_DEBOUNCE_PERIOD_MS, nullptr)) {
            // Whether the earlier period still runs is not known: the debounce ends, and the
            // request is dropped. The sensors post their request again with their next report.
            KillTimer(window, TIMER_ROTATION_DEBOUNCE);
            AtomicStore(agent.debounceActive, FALSE);
            return;
        }
        agent.debounceStartTick = GetTickCount();
    } else {
        AtomicStore(agent.debounceTicks, 0);
        if (!SetTimer(window, TIMER_ROTATION_DEBOUNCE, ROTATION_DEBOUNCE_PERIOD_MS, nullptr)) {
            return;   // no debounce, as for a request that never came
        }
        agent.debounceStartTick = GetTickCount();
        AtomicStore(agent.debounceActive, TRUE);
    }
    agent.pendingTarget = target;
    agent.pendingAlternate = alternate;
}

// A tick counts only once the request has stood for one whole period more than the ticks
// counted so far: a tick of an earlier period that was still in the queue when the timer started
// again (the debounce's own restart, or a KillTimer before it), or one that another program
// posted, never brings the rotation closer.
void OnDebounceTick()
{
    if (!AtomicLoad(agent.debounceActive)) {
        return;
    }
    const DWORD stood = GetTickCount() - agent.debounceStartTick;
    const LONG counted = AtomicLoad(agent.debounceTicks);
    if (counted >= 0 && stood < (static_cast<DWORD>(counted) + 1) * ROTATION_DEBOUNCE_PERIOD_MS) {
        return;
    }
    LONG ticks = AtomicIncrement(agent.debounceTicks);
    if (ticks > DEBOUNCE_TICKS_BEFORE_ROTATION) {
        StartRotationWorker();
    }
}

// A WM_TIMER may name a timer that no longer runs: KillTimer leaves a tick that was already due
// in the queue, and any elevated program can post one. Each handler acts only while its timer
// runs; a late debounce tick after a lock must not start a rotation.
void OnTimer(HWND window, WPARAM timer)
{
    switch (timer) {
    case TIMER_SWITCHER:
        WindowSwitcherTick(window);
        break;
    case TIMER_ROTATION_DEBOUNCE:
        OnDebounceTick();
        break;
    case TIMER_SENSOR_IDLE:
        SensorIdleTick();
        break;
    case TIMER_DEFAULT_ORIENTATION_PRUNE:
        PruneDefaultOrientationWindows();
        break;
    case TIMER_SESSION_END_OVER:
        KillTimer(window, TIMER_SESSION_END_OVER);
        if (SessionEndIsOver()) {
            OnSessionGoesOn(window);
        }
        break;
    default:
        break;
    }
}

// What the window does with one message.
LRESULT HandleAgentMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    RepostKeptMessages();
    RestartMissingTimers();
    if (SessionEndIsOver()) {
        OnSessionGoesOn(window);
    }
    // The registered ids are known only at run time, so they are compared first. A registration
    // that failed left 0, which is WM_NULL: anybody may send that, and it carries nothing.
    if (agent.msgHotkeyEvent != 0 && message == agent.msgHotkeyEvent) {
        // Once the session ends (or the agent is asked to close) no key does anything: the
        // process may end at any moment, and a key could only start what nobody ends.
        if (!agent.sessionEnding && IsInputDesktop()) {
            HandleHotkey(static_cast<int>(lParam), window);
        }
        return 0;
    }
    if (agent.msgDefaultOrientationRequest != 0 && message == agent.msgDefaultOrientationRequest) {
        HWND requester = reinterpret_cast<HWND>(wParam);
        if (lParam == 1) {
            AddDefaultOrientationWindow(requester);
        } else if (lParam == 0) {
            RemoveDefaultOrientationWindow(requester);
        }
        return 0;
    }

    switch (message) {
    case WM_DESTROY:
        // The registration must end while the window still exists.
        WithdrawSessionNotifications(window);
        DropPendingHotkeys();
        PostQuitMessage(0);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDM_AGENT_EXIT) {
            DestroyWindow(window);
            return 0;
        }
        break;
    case WM_TIMER:
        OnTimer(window, wParam);
        return 0;
    case WM_WTSSESSION_CHANGE:
        OnSessionChange(wParam);
        return 0;
    case WM_ENDSESSION:
        if (!wParam) {
            // The end was refused by another program or cancelled: the session goes on.
            OnSessionGoesOn(window);
        } else {
            OnSessionEnd();
            // Keys that came during the steps above.
            DropPendingHotkeys();
            // A program asked to close so that its files can be replaced (an installer's
            // restart manager) must end now: the session goes on, and the agent cannot start
            // keyboards any more after the steps above. It ends as a close ends it.
            if (static_cast<DWORD>(lParam) & ENDSESSION_CLOSEAPP) {
                DestroyWindow(window);
            } else {
                // Without the timer, the first message after that time finds the end over
                // (HandleAgentMessage).
                SetTimer(window, TIMER_SESSION_END_OVER, SESSION_END_OVER_MS, nullptr);
            }
        }
        return 0;
    case WM_ORIENTATION_REQUEST:
        // Both values are opaque 32-bit words here; the alternate -1 arrives sign-extended.
        OnOrientationRequest(window, static_cast<LONG>(wParam), static_cast<LONG>(lParam));
        return 0;
    case WM_ORIENTATION_RESUME:
        ResumeOrientation();
        return 0;
    case WM_ROTATION_LOCK_READ:
        TakeLateRotationLock();
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

LRESULT CALLBACK AgentWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const LRESULT result = HandleAgentMessage(window, message, wParam, lParam);
    // Hotkeys that came while this message's handler waited run once it is done; none is run for
    // a window on its way out, nor once the session has ended.
    if (message != WM_ENDSESSION && message != WM_DESTROY && message != WM_NCDESTROY) {
        RunPendingHotkeys();
    }
    return result;
}
