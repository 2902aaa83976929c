// The agent's firmware work: the write of the rotation guard device and the refresh of the
// rotation lock (the calls themselves are common/FirmwareMethod.h).
#pragma once
#include <windows.h>

#include "common/FirmwareMethod.h"

// Writes the rotation guard device; a repeat of the last value is not sent again. Always 1.
int SetDeviceControl(LONG value);

// Reads the rotation lock into agent.rotationLocked (locked when it cannot be read) and asks for
// a fresh orientation decision when rotation turns free. Always 1. Main thread only.
//
// The firmware call runs on a thread of its own, for which the main thread waits 5 s at most,
// answering sent messages meanwhile. An answer that comes later is posted as
// WM_ROTATION_LOCK_READ; until then rotation counts as locked, and a refresh asked for meanwhile
// is served by that answer.
int RefreshRotationLock();

// WM_ROTATION_LOCK_READ: takes the late answer of a read, unless a refresh has already taken it.
void TakeLateRotationLock();
