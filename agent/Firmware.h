// The agent's firmware work: the write of the rotation guard device and the refresh of the
// rotation lock (the calls themselves are common/FirmwareMethod.h).
#pragma once
#include <windows.h>

#include "common/FirmwareMethod.h"

// Writes the rotation guard device; a repeat of the last value is not sent again. Always 1.
int SetDeviceControl(LONG value);

// Reads the rotation lock into agent.rotationLocked (locked when it cannot be read) and asks for
// a fresh orientation decision when rotation turns free. Always 1.
int RefreshRotationLock();
