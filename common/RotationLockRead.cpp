#include "common/RotationLockRead.h"

#include "common/Atomic.h"
#include "common/ComApartment.h"
#include "common/FirmwareMethod.h"
#include "common/WorkerThread.h"

namespace {

// readStage says where the read is; the window thread and the reading thread move it on with
// atomic exchanges, so that exactly one of them takes the answer:
//   IDLE       no read under way
//   AWAITED    the window thread is waiting for the answer
//   ABANDONED  the window thread stopped waiting; the reader posts the late message when done
//   DONE       the answer is there, and the window thread has not taken it yet
enum : LONG { READ_IDLE = 0, READ_AWAITED = 1, READ_ABANDONED = 2, READ_DONE = 3 };
LONG readStage = READ_IDLE;       // shared (reading thread)
BOOL readAnswered = FALSE;        // shared: written by the reading thread before it sets DONE
BOOL readLocked = TRUE;           // likewise
HWND lateWindow = nullptr;        // shared: written before the reading thread starts
UINT lateMessage = 0;
BOOL latePostRefused = FALSE;     // shared: the late message could not be posted (a full queue)

void PostLateMessage()
{
    if (!PostMessageW(AtomicLoad(lateWindow), AtomicLoad(lateMessage), 0, 0)) {
        AtomicStore(latePostRefused, TRUE);
    }
}

DWORD WINAPI RotationLockReadProc(LPVOID)
{
    BOOL locked = TRUE;
    BOOL answered = FALSE;
    {
        // COM of this thread for the firmware call.
        ComApartment com;
        answered = ReadRotationLock(&locked) != 0;
    }
    AtomicStore(readAnswered, answered);
    AtomicStore(readLocked, locked);
    if (AtomicExchange(readStage, READ_DONE) == READ_ABANDONED) {
        PostLateMessage();
    }
    return 0;
}

void TakeAnswer(RotationLockAnswer* answer)
{
    AtomicStore(readStage, READ_IDLE);
    answer->answered = AtomicLoad(readAnswered);
    answer->locked = AtomicLoad(readLocked);
}

}  // namespace

RotationLockReadOutcome ReadRotationLockWithin(DWORD waitMs, HWND window, UINT message, RotationLockAnswer* answer)
{
    const LONG stage = AtomicLoad(readStage);
    if (stage == READ_AWAITED || stage == READ_ABANDONED) {
        // This call came with a message sent while the window thread waits for a read, or after
        // it stopped waiting for one.
        return LOCK_READ_UNDER_WAY;
    }
    AtomicStore(lateWindow, window);
    AtomicStore(lateMessage, message);
    AtomicStore(readStage, READ_AWAITED);
    HANDLE reader = nullptr;
    const bool ended = RunOnWorkerThread(RotationLockReadProc, nullptr, waitMs, &reader) == WAIT_OBJECT_0;
    if (reader == nullptr) {
        AtomicStore(readStage, READ_IDLE);
        answer->locked = TRUE;
        answer->answered = ReadRotationLock(&answer->locked) != 0;
        return LOCK_READ_ANSWERED;
    }
    CloseHandle(reader);
    if (!ended && AtomicCompareExchange(readStage, READ_AWAITED, READ_ABANDONED)) {
        return LOCK_READ_LATE;
    }
    // The reader has answered (perhaps just as the wait gave up).
    TakeAnswer(answer);
    return LOCK_READ_ANSWERED;
}

BOOL TakeLateRotationLockRead(RotationLockAnswer* answer)
{
    if (AtomicLoad(readStage) != READ_DONE) {
        return FALSE;
    }
    TakeAnswer(answer);
    return TRUE;
}

void RepostRefusedRotationLockRead()
{
    if (AtomicExchange(latePostRefused, FALSE)) {
        PostLateMessage();
    }
}
