#include "common/PumpMessages.h"

#include "common/Atomic.h"

void PumpMessagesFor(DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    // A quit request taken off the queue is kept aside and handed back once the wait is over,
    // so the thread's message loop still ends. The wait itself keeps its full length: a key
    // stays held as long as ever, and a launch that is waiting for a window still finds it.
    bool quitTaken = false;
    WPARAM exitCode = 0;
    MSG message;
    while (GetTickCount() - start < milliseconds) {
        if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            // Nothing queued: the thread sleeps until a message comes or the time is up, rather
            // than asking again and again. Input already in the queue counts too, so that a
            // message that arrived just after the look above is not left waiting. Should the wait
            // fail, the loop goes on looking, which keeps the wait's length all the same.
            const DWORD spent = GetTickCount() - start;
            if (spent < milliseconds) {
                MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds - spent, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            }
            continue;
        }
        if (message.message == WM_QUIT) {
            quitTaken = true;
            exitCode = message.wParam;
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (quitTaken) {
        PostQuitMessage(static_cast<int>(exitCode));
    }
}

namespace {

// Waits of WaitAnsweringSentMessages in progress, nested ones included. The programs wait this
// way on their window's thread only.
LONG sentMessageWaits = 0;

// Counts one wait for as long as it lasts.
class SentMessageWait {
public:
    SentMessageWait() { AtomicIncrement(sentMessageWaits); }
    ~SentMessageWait() { AtomicDecrement(sentMessageWaits); }
    SentMessageWait(const SentMessageWait&) = delete;
    SentMessageWait& operator=(const SentMessageWait&) = delete;
};

}  // namespace

BOOL IsWaitingAnsweringSentMessages() { return AtomicLoad(sentMessageWaits) > 0 ? TRUE : FALSE; }

DWORD WaitAnsweringSentMessages(HANDLE object, DWORD milliseconds)
{
    return WaitAnsweringSentMessages(1, &object, milliseconds);
}

DWORD WaitAnsweringSentMessages(DWORD count, const HANDLE* objects, DWORD milliseconds)
{
    SentMessageWait counted;
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD left = INFINITE;
        if (milliseconds != INFINITE) {
            const DWORD spent = GetTickCount() - start;
            left = spent < milliseconds ? milliseconds - spent : 0;
        }
        const DWORD woken = MsgWaitForMultipleObjects(count, objects, FALSE, left, QS_SENDMESSAGE);
        if (woken == WAIT_OBJECT_0 + count) {
            MSG message;
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            continue;
        }
        // Should the combined wait itself fail, the plain wait still keeps its promise.
        return woken == WAIT_FAILED ? WaitForMultipleObjects(count, objects, FALSE, left) : woken;
    }
}
