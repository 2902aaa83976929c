// The agent's posts to its own window, from any of its threads. A message queue holds at most
// 10,000 posted messages; a post to a full queue fails with ERROR_NOT_ENOUGH_QUOTA and the
// message would be lost. The latest of each kind is kept instead (whatever made the post fail),
// and the window procedure posts it again when it next runs: it has just taken a message, so the
// queue has room again.
#pragma once
#include <windows.h>

// WM_ORIENTATION_REQUEST or WM_ORIENTATION_RESUME to mainWindow.
BOOL PostToAgentWindow(UINT message, WPARAM wParam, LPARAM lParam);
// Main thread: posts again what a full queue refused.
void RepostKeptMessages();
