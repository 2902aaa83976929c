#pragma once
#include <windows.h>

// The thread's message loop: dispatches until WM_QUIT. Returns TRUE with the quit's exit code
// in `exitCode`; FALSE, with `exitCode` 0, when GetMessageW failed. Its -1 comes only from an
// invalid window or message pointer and is never taken for a message.
BOOL RunMessageLoop(int& exitCode);
