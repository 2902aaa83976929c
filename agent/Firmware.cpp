#include "agent/Firmware.h"

#include "agent/AgentState.h"
#include "agent/Classification.h"
#include "common/Atomic.h"

int SetDeviceControl(LONG value)
{
    if (value == AtomicLoad(agent.lastDeviceControl)) {
        return 1;
    }
    FirmwareMethodCall call = {};
    CopyFirmwareName(call.methodName, L"device_ctrl");
    CopyFirmwareName(call.inNames[0], L"device_id");
    CopyFirmwareName(call.inNames[1], L"ctrl_param");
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
    // Locked unless the firmware answers with the low word clear.
    BOOL locked = TRUE;
    ReadRotationLock(&locked);
    if (locked == AtomicLoad(agent.rotationLocked)) {
        return 1;
    }
    AtomicStore(agent.rotationLocked, locked);
    if (!locked) {
        EvaluateOrientation();
    }
    return 1;
}
