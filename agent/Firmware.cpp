#include "agent/Firmware.h"

#include <objbase.h>

#include "agent/AgentState.h"
#include "agent/Classification.h"
#include "agent/PrivateMessages.h"
#include "common/Atomic.h"
#include "common/ComApartment.h"
#include "common/PumpMessages.h"

namespace {

// How long the main thread waits for the firmware's answer to a read of the rotation lock. The
// firmware answers within milliseconds; WMI that has only just started, or that has hung, may
// take far longer or never answer, and the main thread must not stop answering the session, the
// hotkeys and the stop for that long.
constexpr DWORD LOCK_READ_WAIT_MS = 5000;

// The read of the rotation lock runs on a thread of its own, one at a time. readStage says where
// the read is; the main thread and the reading thread move it on with atomic exchanges, so that
// exactly one of them takes the answer:
//   IDLE       no read under way
//   AWAITED    the main thread is waiting for the answer
//   ABANDONED  the main thread stopped waiting; the reader posts WM_ROTATION_LOCK_READ when done
//   DONE       readLocked holds the answer, which the main thread has not taken yet
enum : LONG { READ_IDLE = 0, READ_AWAITED = 1, READ_ABANDONED = 2, READ_DONE = 3 };
LONG readStage = READ_IDLE;   // shared (reading thread)
BOOL readLocked = TRUE;       // shared: written by the reading thread before it sets DONE

void ApplyRotationLock(BOOL locked)
{
    if (locked == AtomicLoad(agent.rotationLocked)) {
        return;
    }
    AtomicStore(agent.rotationLocked, locked);
    if (!locked) {
        EvaluateOrientation();
    }
}

DWORD WINAPI RotationLockReadProc(LPVOID)
{
    // Locked unless the firmware answers with the low word clear.
    BOOL locked = TRUE;
    {
        // COM of this thread for the firmware call, as the rotation worker has its own.
        ComApartment com;
        ReadRotationLock(&locked);
    }
    AtomicStore(readLocked, locked);
    if (AtomicExchange(readStage, READ_DONE) == READ_ABANDONED) {
        PostToAgentWindow(WM_ROTATION_LOCK_READ, 0, 0);
    }
    return 0;
}

}  // namespace

int SetDeviceControl(LONG value)
{
    if (value == AtomicLoad(agent.lastDeviceControl)) {
        return 1;
    }
    FirmwareMethodCall call = {};
    CopyFirmwareName(call.methodName, FIRMWARE_DEVICE_CONTROL_METHOD);
    CopyFirmwareName(call.inNames[0], FIRMWARE_DEVICE_ID_PARAMETER);
    CopyFirmwareName(call.inNames[1], FIRMWARE_CONTROL_PARAMETER);
    call.inValues[0] = DEVICE_ROTATION_GUARD;
    call.inValues[1] = value;
    call.inCount = 2;
    call.outCount = 0;
    InvokeFirmwareMethod(call);
    // Recorded even when the write failed, so that a repeat is not sent either.
    AtomicStore(agent.lastDeviceControl, value);
    return 1;
}

int RefreshRotationLock()
{
    const LONG stage = AtomicLoad(readStage);
    if (stage == READ_DONE) {
        // A late answer whose message has not come (yet): taken now, before the fresh read.
        TakeLateRotationLock();
    } else if (stage != READ_IDLE) {
        // A read is under way (this call came with a message sent while the main thread waits
        // for it, or the main thread stopped waiting for it): its answer serves this request too.
        return 1;
    }
    AtomicStore(readStage, READ_AWAITED);
    HANDLE reader = CreateThread(nullptr, 0, RotationLockReadProc, nullptr, 0, nullptr);
    if (reader == nullptr) {
        // Without a thread the read is made here, however long it takes.
        AtomicStore(readStage, READ_IDLE);
        BOOL locked = TRUE;
        ReadRotationLock(&locked);
        ApplyRotationLock(locked);
        return 1;
    }
    // Sent messages are answered meanwhile, and nothing else, so that no posted message is taken
    // out of its turn.
    const bool ended = WaitAnsweringSentMessages(reader, LOCK_READ_WAIT_MS) == WAIT_OBJECT_0;
    CloseHandle(reader);
    if (!ended && AtomicCompareExchange(readStage, READ_AWAITED, READ_ABANDONED)) {
        // No answer in time: locked, as when the firmware cannot be asked, until the answer
        // comes with WM_ROTATION_LOCK_READ.
        ApplyRotationLock(TRUE);
        return 1;
    }
    // The reader has answered (perhaps just as the wait gave up).
    AtomicStore(readStage, READ_IDLE);
    ApplyRotationLock(AtomicLoad(readLocked));
    return 1;
}

void TakeLateRotationLock()
{
    if (AtomicLoad(readStage) != READ_DONE) {
        return;   // already taken by a later refresh
    }
    AtomicStore(readStage, READ_IDLE);
    ApplyRotationLock(AtomicLoad(readLocked));
}
