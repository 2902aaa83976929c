#include "agent/Firmware.h"

#include <objbase.h>

#include "agent/AgentState.h"
#include "agent/Classification.h"
#include "common/Atomic.h"
#include "common/RotationLockRead.h"

namespace {

// How long the main thread waits for the firmware's answer to a read of the rotation lock. The
// firmware answers within milliseconds; WMI that has only just started, or that has hung, may
// take far longer or never answer, and the main thread must not stop answering the session, the
// hotkeys and the stop for that long.
constexpr DWORD LOCK_READ_WAIT_MS = 5000;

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
    // A late answer whose message has not come (yet) is taken now, before the fresh read.
    TakeLateRotationLock();
    RotationLockAnswer answer = {};
    switch (ReadRotationLockWithin(LOCK_READ_WAIT_MS, AtomicLoad(agent.mainWindow), WM_ROTATION_LOCK_READ, &answer)) {
    case LOCK_READ_ANSWERED:
        ApplyRotationLock(answer.locked);
        break;
    case LOCK_READ_LATE:
        // No answer in time: locked, as when the firmware cannot be asked, until the answer
        // comes with WM_ROTATION_LOCK_READ.
        ApplyRotationLock(TRUE);
        break;
    case LOCK_READ_UNDER_WAY:
        break;
    }
    return 1;
}

void TakeLateRotationLock()
{
    RotationLockAnswer answer = {};
    if (TakeLateRotationLockRead(&answer)) {
        ApplyRotationLock(answer.locked);
    }
}
