// The read of the firmware's rotation lock from a window thread: made on a thread of its own, one
// at a time, so that WMI that has only just started, or that has hung, holds up only what waits
// for the answer. Window thread only.
#pragma once
#include <windows.h>

struct RotationLockAnswer {
    BOOL answered;   // the firmware answered
    BOOL locked;     // locked unless the firmware answered with the low word clear
};

enum RotationLockReadOutcome {
    LOCK_READ_ANSWERED,   // *answer holds the answer
    LOCK_READ_LATE,       // no answer within the wait: `lateMessage` is posted to `window` when it
                          // comes, and TakeLateRotationLockRead then gives it
    LOCK_READ_UNDER_WAY,  // a read started earlier is still out: its answer serves this request too
};

// Reads the rotation lock, waiting for the answer at most `waitMs` while answering sent messages
// and nothing else, so that no posted message is taken out of its turn. A late answer not taken
// yet is dropped: take it first. Without a thread of its own, the read is made here, however
// long it takes. The calling thread must be in the multithreaded apartment with process
// security set, as for ReadRotationLock.
RotationLockReadOutcome ReadRotationLockWithin(DWORD waitMs, HWND window, UINT lateMessage, RotationLockAnswer* answer);

// The late answer of a read, once: FALSE when there is none (not yet, or already taken).
BOOL TakeLateRotationLockRead(RotationLockAnswer* answer);

// Posts the late message again if the queue refused it (a queue holds 10,000 posted messages):
// the window thread calls it once it has taken a message, when the queue has room again.
void RepostRefusedRotationLockRead();
