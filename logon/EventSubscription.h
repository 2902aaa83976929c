// The firmware's hotkey events over WMI: a thread that holds an asynchronous notification query
// whose sink posts WM_FIRMWARE_EVENT to the main window.
#pragma once
#include <windows.h>

// Starts the subscription thread and returns once the subscription is active or has failed.
// 0 when it was already started, else 1.
int StartEventSubscription();
// Ends the subscription (waiting at most 5000 ms for its thread); safe without a start. Returns 1.
int StopEventSubscription();
