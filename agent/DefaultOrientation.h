// Windows of other programs that hold the default orientation.
#pragma once
#include <windows.h>

int AddDefaultOrientationWindow(HWND window);
int RemoveDefaultOrientationWindow(HWND window);
// Sets the prune timer while the display is held and the timer does not run (its setting failed).
void RestartDefaultOrientationPruneTimer();
int PruneDefaultOrientationWindows();
int ClearDefaultOrientationWindows();
