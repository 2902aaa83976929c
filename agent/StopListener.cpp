// The listening thread of the stop channel. It only waits and posts: it never blocks in a call
// that could hang, so its stop at the shut-down is quick.
#include "agent/StopListener.h"

#include "agent/AgentState.h"
#include "agent/InteractiveLaunch.h"
#include "common/Atomic.h"
#include "common/ScopedHandle.h"
#include "common/StopChannel.h"
#include "common/WorkerThread.h"

namespace {

// How long a post that the window's full queue refused waits before it is tried again.
constexpr DWORD CLOSE_RETRY_MS = 100;

// The thread's handles: made before the thread starts, closed only once it has ended.
HANDLE stopChannel = nullptr;
HANDLE listenerStopEvent = nullptr;
HANDLE listenerThread = nullptr;

DWORD WINAPI StopListenerThread(LPVOID)
{
    // The stop event comes first, so it wins when both are signalled.
    const HANDLE events[] = {listenerStopEvent, stopChannel};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        return 0;   // the stop, or a wait that fails: retrying it would only fail again
    }
    // The agent ends as on WM_CLOSE from outside. A launch that the window's thread is waiting
    // for would keep the close queued for the rest of its wait: the launches are told first,
    // which ends that wait at once. A full queue refuses the post for a while; a window that is
    // gone already is on its way to the shut-down, which stops this thread before it closes what
    // the launches use.
    TellInteractiveLaunchesToEnd();
    while (!PostMessageW(AtomicLoad(agent.mainWindow), WM_CLOSE, 0, 0)) {
        if (WaitForSingleObject(listenerStopEvent, CLOSE_RETRY_MS) != WAIT_TIMEOUT) {
            return 0;
        }
    }
    return 0;
}

void CloseListenerHandles()
{
    CloseHandle(stopChannel);
    stopChannel = nullptr;
    CloseHandle(listenerStopEvent);
    listenerStopEvent = nullptr;
}

}  // namespace

void StartStopListener()
{
    ScopedHandle channel(CreateStopChannel());
    if (!channel.IsValid()) {
        return;
    }
    ScopedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop.IsValid()) {
        return;
    }
    stopChannel = channel.Get();
    listenerStopEvent = stop.Get();
    listenerThread = CreateThread(nullptr, 0, StopListenerThread, nullptr, 0, nullptr);
    if (listenerThread == nullptr) {
        stopChannel = nullptr;
        listenerStopEvent = nullptr;
        return;
    }
    channel.Release();
    stop.Release();
}

void StopStopListener(DWORD milliseconds)
{
    if (listenerThread == nullptr) {
        return;
    }
    const bool ended = StopThreadWithin(listenerThread, listenerStopEvent, milliseconds) != FALSE;
    CloseHandle(listenerThread);
    listenerThread = nullptr;
    if (ended) {
        CloseListenerHandles();
    }
}
