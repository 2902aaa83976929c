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
