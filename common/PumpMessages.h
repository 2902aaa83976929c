#pragma once
#include <windows.h>

// Waits `milliseconds` while dispatching the calling thread's messages; this is how a
// synthesised key is held down. A WM_QUIT taken from the queue does not shorten the wait; it is
// posted again when the wait ends, so that the thread's message loop still sees it.
void PumpMessagesFor(DWORD milliseconds);
