// The rotation worker: compares the display with the debounced request and, if it differs from
// both orientations of the request, turns the display while the firmware's rotation guard is
// held at 0.
//
// rotationRunning marks a running worker; the worker clears it as its last step. The cancel
// event and the thread handle belong to the main thread, which closes them only once the
// worker has ended (at the next start, or when it stops the worker), so the event is a valid
// handle whenever StopRotationWorker signals it. A stop waits 5 s at most for a worker that is
// stuck in a call that does not return.
#include "agent/Rotation.h"

#include <objbase.h>

#include "agent/AgentState.h"
#include "agent/Firmware.h"
#include "common/Atomic.h"
#include "common/ComApartment.h"
#include "common/PumpMessages.h"

namespace {

DWORD WINAPI RotationWorkerProc(LPVOID unused);

constexpr DWORD PAUSE_BEFORE_CHANGE_MS = 50;
constexpr DWORD SETTLE_MS = 1250;
constexpr LONG HALF_TURN = 2;
constexpr DWORD ROTATION_FIELDS = DM_DISPLAYORIENTATION | DM_PELSWIDTH | DM_PELSHEIGHT;
constexpr DWORD WORKER_STOP_WAIT_MS = 5000;

void StopDebounce()
{
    if (AtomicLoad(agent.debounceActive)) {
        KillTimer(agent.mainWindow, TIMER_ROTATION_DEBOUNCE);
        AtomicStore(agent.debounceActive, FALSE);
    }
}

// Closes what an ended worker leaves behind.
void CloseFinishedWorker()
{
    if (agent.rotationThread != nullptr) {
        CloseHandle(agent.rotationThread);
        agent.rotationThread = nullptr;
    }
    HANDLE cancel = AtomicLoad(agent.rotationCancelEvent);
    if (cancel != nullptr) {
        AtomicStore(agent.rotationCancelEvent, nullptr);
        CloseHandle(cancel);
    }
}

void TurnDisplay(DEVMODEW& mode, LONG current, LONG target, HANDLE cancel)
{
    LONG turn = current - target;
    if (turn != HALF_TURN && turn != -HALF_TURN) {
        DWORD width = mode.dmPelsWidth;
        mode.dmPelsWidth = mode.dmPelsHeight;
        mode.dmPelsHeight = width;
    }
    mode.dmDisplayOrientation = static_cast<DWORD>(target);
    mode.dmFields = ROTATION_FIELDS;
    ChangeDisplaySettingsExW(nullptr, &mode, nullptr, CDS_UPDATEREGISTRY | CDS_GLOBAL, nullptr);
    // The new mode settles before the guard is let go; a cancel ends the wait at once.
    WaitForSingleObject(cancel, SETTLE_MS);
}

}  // namespace

int StartRotationWorker()
{
    if (AtomicLoad(agent.rotationRunning)) {
        // The debounce timer keeps running; a later tick tries again.
        return 1;
    }
    StopDebounce();
    CloseFinishedWorker();

    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (cancel == nullptr) {
        // The request is dropped; the next one starts a new debounce.
        return 1;
    }
    AtomicStore(agent.rotationTarget, agent.pendingTarget);
    AtomicStore(agent.rotationAlternate, agent.pendingAlternate);
    AtomicStore(agent.rotationCancelEvent, cancel);
    AtomicStore(agent.rotationRunning, TRUE);
    HANDLE thread = CreateThread(nullptr, 0, RotationWorkerProc, nullptr, 0, nullptr);
    if (thread == nullptr) {
        AtomicStore(agent.rotationRunning, FALSE);
        AtomicStore(agent.rotationCancelEvent, nullptr);
        CloseHandle(cancel);
        return 1;
    }
    agent.rotationThread = thread;
    return 1;
}

int StopRotationWorker() { return StopRotationWorkerWithin(WORKER_STOP_WAIT_MS); }

int StopRotationWorkerWithin(DWORD milliseconds)
{
    StopDebounce();
    if (agent.rotationThread != nullptr) {
        if (AtomicLoad(agent.rotationRunning)) {
            SetEvent(AtomicLoad(agent.rotationCancelEvent));
        }
        // Also a worker that has just cleared its mark is let run to its end. The worker's mode
        // change does not return before Windows has sent WM_DISPLAYCHANGE to every top-level
        // window, this thread's own included, so the wait answers sent messages. A worker inside
        // a firmware call or a mode change that never returns is waited for `milliseconds` at
        // most; it keeps its handles, which are closed only once it has ended: until then it
        // counts as running, and no other worker starts.
        if (WaitAnsweringSentMessages(agent.rotationThread, milliseconds) != WAIT_OBJECT_0) {
            return 1;
        }
    }
    CloseFinishedWorker();
    return 1;
}

namespace {

DWORD WINAPI RotationWorkerProc(LPVOID)
{
    DEVMODEW mode;
    ZeroMemory(&mode, sizeof(mode));
    mode.dmSize = sizeof(mode);   // 220 bytes on Windows, no driver extra
    // A mode that cannot be read is not changed: the zeroed record would ask for a 0x0 mode.
    const BOOL modeRead = EnumDisplaySettingsExW(nullptr, ENUM_CURRENT_SETTINGS, &mode, 0);

    const LONG current = static_cast<LONG>(mode.dmDisplayOrientation);
    const LONG target = AtomicLoad(agent.rotationTarget);
    const LONG alternate = AtomicLoad(agent.rotationAlternate);
    if (current != target && current != alternate) {
        {
            // COM of this thread for the firmware calls.
            ComApartment com;
            SetDeviceControl(0);
            HANDLE cancel = AtomicLoad(agent.rotationCancelEvent);
            if (WaitForSingleObject(cancel, PAUSE_BEFORE_CHANGE_MS) != WAIT_OBJECT_0 && modeRead) {
                TurnDisplay(mode, current, target, cancel);
            }
            SetDeviceControl(1);
        }
        // A request that arrived meanwhile waits a whole debounce from the end of this rotation.
        if (AtomicLoad(agent.debounceActive)) {
            AtomicStore(agent.debounceTicks, 0);
        }
    }
    AtomicStore(agent.rotationRunning, FALSE);
    return 0;
}

}  // namespace
