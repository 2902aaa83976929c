// TavikRecord: records what the agent reacts to into a session file for tavik-replay.
#pragma once
#include <windows.h>

// Exit codes.
constexpr int RECORD_EXIT_DONE = 0;
constexpr int RECORD_EXIT_ALREADY_RUNNING = 1;   // a recorder already runs in this session
constexpr int RECORD_EXIT_BAD_ARGUMENTS = 2;     // also: FILE cannot be created
constexpr int RECORD_EXIT_NO_WINDOW = 3;         // its window could not be made: nothing to listen with

// Private timers of the recorder's window.
constexpr UINT_PTR TIMER_FLUSH = 1;
constexpr UINT_PTR TIMER_TIME_LIMIT = 2;
constexpr UINT FLUSH_DELAY_MS = 500;

int RunRecorder(HINSTANCE instance, const WCHAR* commandLine);
LRESULT CALLBACK RecorderWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
