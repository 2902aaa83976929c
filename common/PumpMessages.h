#pragma once
#include <windows.h>

// Waits `milliseconds` while dispatching the calling thread's messages; this is how a
// synthesised key is held down. A WM_QUIT taken from the queue does not shorten the wait; it is
// posted again when the wait ends, so that the thread's message loop still sees it.
void PumpMessagesFor(DWORD milliseconds);

// Waits for `object` at most `milliseconds` (or INFINITE) and meanwhile answers the messages that
// other threads send to this thread's windows, and nothing else: posted messages stay queued.
// A thread whose worker may be inside a call that sends to this thread's windows (a display
// change, the end of the session) must not wait without answering them. Returns what
// WaitForSingleObject would.
DWORD WaitAnsweringSentMessages(HANDLE object, DWORD milliseconds);
// The same for any of `count` objects (at most MAXIMUM_WAIT_OBJECTS - 1): returns what
// WaitForMultipleObjects would for a wait on any one of them.
DWORD WaitAnsweringSentMessages(DWORD count, const HANDLE* objects, DWORD milliseconds);
// Whether a WaitAnsweringSentMessages is in progress in this process. A handler that runs inside
// such a wait, for a message sent meanwhile, uses it to put off work that must not run nested.
BOOL IsWaitingAnsweringSentMessages();
