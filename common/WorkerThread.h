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
