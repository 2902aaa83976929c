// Starting a program as the signed-in user, not elevated, through a one-shot scheduled task.
#pragma once
#include <windows.h>

#include "common/FormatPath.h"

// Starts the program at `programPath` through a task named after `taskPrefix`; waits for the
// worker for at most INTERACTIVE_LAUNCH_WAIT_MS. Returns 1 when the worker registered the task
// within the wait, else 0.
int RunAsInteractiveUser(const WCHAR* programPath, const WCHAR* taskPrefix);

// The session or the agent ends: no task is registered any more, the running workers delete
// theirs without waiting for the program, and a RunAsInteractiveUser that waits for its worker
// returns 0 at once. Returns at once; any thread may call it until CloseInteractiveLaunches.
void TellInteractiveLaunchesToEnd();
// The session did not end after all: launches work again. Workers still running go on as told.
void ResumeInteractiveLaunches();
// The same as TellInteractiveLaunchesToEnd, then waits for the workers at most `milliseconds`, answering sent messages meanwhile.
void EndInteractiveLaunches(DWORD milliseconds);
// Shut-down, after EndInteractiveLaunches and once no other thread may tell the launches to end:
// the handles of workers still running are closed; the workers go on by themselves until the
// process ends.
void CloseInteractiveLaunches();

constexpr DWORD INTERACTIVE_LAUNCH_WAIT_MS = 12000;
// Windows gives a program about five seconds to answer the end of the session before it counts
// as not responding: every step of the agent's answer shares this deadline, and a worker that is
// not done by then is left to the end of the process. The shut-down waits as long.
constexpr DWORD SESSION_END_WAIT_MS = 4500;
