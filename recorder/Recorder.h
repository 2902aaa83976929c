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
constexpr UINT_PTR TIMER_CLOCK_MARK = 3;
constexpr UINT FLUSH_DELAY_MS = 500;
// The recorder's times come from the tick count; a clock mark every hour ties them to the local
// time, so that a change of daylight saving time shows within the hour even where the system
// announces nothing.
constexpr UINT CLOCK_MARK_PERIOD_MS = 3600000;

// Posted to the recorder's window when a read of the rotation lock that it stopped waiting for
// has its answer.
constexpr UINT WM_LOCK_READ_LATE = WM_APP + 2;

// How long the window thread waits for a read of the rotation lock or the enumeration of the
// sensors before it goes on without them: short enough that the lines written meanwhile still
// reach the file within a second.
constexpr DWORD PLATFORM_WAIT_MS = 200;

// How long the end waits for the sensor stack to take back the recorder's sinks; a stack that
// takes longer keeps only a thread of its own, which ends with the process. The file is closed
// before.
constexpr DWORD SENSOR_STOP_WAIT_MS = 1000;

int RunRecorder(HINSTANCE instance, const WCHAR* commandLine);
LRESULT CALLBACK RecorderWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
