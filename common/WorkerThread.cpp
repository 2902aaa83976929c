#include "common/WorkerThread.h"

#include "common/PumpMessages.h"

DWORD RunOnWorkerThread(LPTHREAD_START_ROUTINE work, LPVOID parameter, DWORD milliseconds, HANDLE* thread)
{
    HANDLE started = CreateThread(nullptr, 0, work, parameter, 0, nullptr);
    if (started == nullptr) {
        return WAIT_FAILED;
    }
    *thread = started;
    return WaitAnsweringSentMessages(started, milliseconds);
}

namespace {

bool HasEnded(HANDLE thread)
{
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
}

}  // namespace

BOOL StopThreadWithin(HANDLE thread, HANDLE stopEvent, DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    bool told = SetEvent(stopEvent) != FALSE;
    for (;;) {
        const DWORD spent = GetTickCount() - start;
        const DWORD left = spent < milliseconds ? milliseconds - spent : 0;
        const DWORD slice = told || left < THREAD_STOP_RETRY_MS ? left : THREAD_STOP_RETRY_MS;
        const DWORD waited = WaitForSingleObject(thread, slice);
        if (waited == WAIT_OBJECT_0) {
            return TRUE;
        }
        if (waited == WAIT_FAILED) {
            if (HasEnded(thread)) {
                return TRUE;
            }
            Sleep(slice < THREAD_STOP_RETRY_MS ? slice : THREAD_STOP_RETRY_MS);
        }
        if (left == 0) {
            return HasEnded(thread) ? TRUE : FALSE;
        }
        if (!told) {
            told = SetEvent(stopEvent) != FALSE;
        }
    }
}
