// Rotation of the primary display.
#pragma once
#include <windows.h>

// Starts a worker for the pending request unless one still runs; always 1.
int StartRotationWorker();
// Kills the debounce timer and cancels and joins a running worker; always 1.
int StopRotationWorker();
