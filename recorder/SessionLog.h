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

// The first line of every file: the session format's version, which a replay that does not know
// the clock marks and the unknown rotation lock refuses by its name.
constexpr char SESSION_FORMAT_EVENT[] = "format,tavik-session,2";

// Formats the local time "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" of a UTC time and an offset east of UTC
// in minutes (beyond +-14 h: "Z", the UTC time). Returns the length, 0 for a time that cannot be
// converted.
int FormatClockTime(const SYSTEMTIME& utc, LONG offsetMinutes, char* text);

// Formats an acceleration in g as the shortest decimal that reads back, through a double, as the
// same single-precision value; values beyond the session format's +-16 g are held to it, and a
// value that is not a number is written as 16 (the agent classifies neither). Returns the length.
int FormatAcceleration(float value, char* text);
// Decimal text of an unsigned number; returns the length.
int FormatUnsigned(unsigned long long value, char* text);
