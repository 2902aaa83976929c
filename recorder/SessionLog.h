// The session file as it is being written: whole lines, each stamped with the milliseconds since
// the start, gathered in a buffer that is written out at least once a second. Any thread may add
// lines; times never go backwards in the file because each is taken under the buffer's lock.
#pragma once
#include <windows.h>

// Posted to the recorder's window when the buffer turns from empty to holding lines, so that the
// window's thread arms the flush timer.
constexpr UINT WM_LOG_PENDING = WM_APP + 1;

constexpr int LOG_LINE_CHARS = 160;   // the longest line, its time and its newline included

// Opens the log on a file opened for writing; `window` receives WM_LOG_PENDING.
void OpenSessionLog(HANDLE file, HWND window);
// "T,<event>\n" with T the milliseconds since OpenSessionLog. Ignored once the log is closed.
void LogEvent(const char* event);
// The same, for what describes the scene at the start (display mode, rotation lock, a missing
// sensor): stamped with the time of the last line so far, 0 unless some event came first, so that
// a slow start-up does not make the scene look like a change.
void LogStartEvent(const char* event);
// A comment line "# <text>\n", without a time.
void LogComment(const char* text);
// Writes out what the buffer holds. FALSE when the file refused it; later lines are dropped.
BOOL FlushSessionLog();
// Writes "T,end", flushes and closes the file; later calls do nothing.
void CloseSessionLog();

// Formats an acceleration in g as the shortest decimal that reads back, through a double, as the
// same single-precision value; values beyond the session format's +-16 g are held to it, and a
// value that is not a number is written as 16 (the agent classifies neither). Returns the length.
int FormatAcceleration(float value, char* text);
// Decimal text of an unsigned number; returns the length.
int FormatUnsigned(unsigned long long value, char* text);
