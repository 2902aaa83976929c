// A piece of work that may take long on a slow platform, run on a thread of its own that the
// calling window thread waits for a bounded time.
#pragma once
#include <windows.h>

// Starts `work` on a thread of its own, stores the thread's handle in `*thread` (so that a
// message handled during the wait finds the work out) and waits for it at most `milliseconds`,
// answering messages sent to this thread's windows meanwhile; returns what the wait returned. The
// caller closes the handle. When no thread could be made, `work` has not run, `*thread` is left
// as it was and the result is WAIT_FAILED.
DWORD RunOnWorkerThread(LPTHREAD_START_ROUTINE work, LPVOID parameter, DWORD milliseconds, HANDLE* thread);

// Sets `stopEvent`, on which `thread` waits to be told to end, and waits for the thread at most
// `milliseconds`; TRUE once the thread has ended. Neither call may fail for good on a valid
// handle: a set that failed is tried again every THREAD_STOP_RETRY_MS of the wait, and a wait that
// failed gives way to a look at the thread's exit code at the same pace, so that a failed call
// neither keeps the thread from being told nor hides that it has ended.
BOOL StopThreadWithin(HANDLE thread, HANDLE stopEvent, DWORD milliseconds);
constexpr DWORD THREAD_STOP_RETRY_MS = 50;
