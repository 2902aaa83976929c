// Rotation of the primary display.
#pragma once
#include <windows.h>

// Starts a worker for the pending request unless one still runs; always 1.
int StartRotationWorker();
// Kills the debounce timer and cancels and joins a running worker, waiting for it 5 s at most;
// always 1.
int StopRotationWorker();
// The same, waiting for the worker at most `milliseconds`.
int StopRotationWorkerWithin(DWORD milliseconds);
