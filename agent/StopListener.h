// The agent's stop channel (common/StopChannel.h): a thread listens on it for the agent's whole
// life and, when TavikSetup sets it, posts WM_CLOSE to the agent's window, so that the agent ends
// exactly as a close ends it.
#pragma once
#include <windows.h>

// Creates the channel and starts the listening thread. A channel that cannot be made or is
// refused, or a thread that cannot be started, leaves the agent running without it.
void StartStopListener();
// Stops the listening thread and waits for it at most `milliseconds`; the channel and the
// thread's stop event are closed once it has ended (else they stay open for it).
void StopStopListener(DWORD milliseconds);
