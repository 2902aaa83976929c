// The on-screen keyboard on the logon desktop and the hand-off event of the session.
#pragma once
#include <windows.h>

// The keyboard key: closes a showing keyboard, otherwise starts osk.exe.
void ToggleLogonKeyboard();
// Starts osk.exe, waits about a second for its window and moves it to the top centre.
BOOL LaunchLogonKeyboard();
// Settles a start of osk.exe that outlasted the launch's wait: once the shell has finished it,
// its process becomes the program's keyboard as at the end of a launch. FALSE while the shell is
// still at it.
BOOL SettleOutstandingKeyboardStart();
// Lets go of a start the shell is still at; its thread closes the process handle, if any, and
// ends the keyboard process should the shell start one after all.
void AbandonOutstandingKeyboardStart();
// The keyboard process of the latest start is running without its window yet (a start settled
// just now): waits for the window about a second, as a launch does, so that the exit finds it.
void WaitForStartedKeyboardWindow();
// Asks the keyboard to close and waits until it has (at most 3000 ms).
BOOL CloseLogonKeyboard();
// Whether the keyboard window on this desktop belongs to `process`.
BOOL IsLaunchedKeyboard(HANDLE process);
// The id of the running process behind `process`, recognised by its id and creation time, or 0.
// Without GetProcessId, by the creation time alone: the last of several processes listed.
DWORD FindProcessIdByCreationTime(HANDLE process);

// The on-screen keyboard's top-level window on the calling thread's desktop, or null.
