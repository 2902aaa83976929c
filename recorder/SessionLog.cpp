#include "recorder/SessionLog.h"

namespace {

constexpr DWORD BUFFER_BYTES = 8192;

// The buffer comes from the heap: a zero-filled array here would take its size in the program
// file, as the compiler keeps such arrays in the data section when each has a section of its own.
struct SessionLog {
    CRITICAL_SECTION lock;
    HANDLE file;
    HWND window;
    ULONGLONG start;
    char* buffer;   // null when the heap had no room: each line is then written at once
    DWORD used;
    ULONGLONG lastTime;
    BOOL open;
    BOOL failed;
};

SessionLog sessionLog;

// Under the lock.
BOOL WriteBuffer()
{
    if (sessionLog.used == 0 || sessionLog.failed) {
        sessionLog.used = 0;
        return !sessionLog.failed;
    }
    DWORD written = 0;
    if (!WriteFile(sessionLog.file, sessionLog.buffer, sessionLog.used, &written, nullptr) ||
        written != sessionLog.used) {
        sessionLog.failed = TRUE;
    }
    sessionLog.used = 0;
    return !sessionLog.failed;
}

// Under the lock: appends one whole line, writing the buffer out first when it would not fit.
void Append(const char* line, DWORD length)
{
    if (sessionLog.buffer == nullptr) {
        DWORD written = 0;
        if (!sessionLog.failed &&
            (!WriteFile(sessionLog.file, line, length, &written, nullptr) || written != length)) {
            sessionLog.failed = TRUE;
        }
        return;
    }
    if (sessionLog.used + length > BUFFER_BYTES) {
        WriteBuffer();
    }
    const BOOL wasEmpty = sessionLog.used == 0;
    for (DWORD i = 0; i < length; ++i) {
        sessionLog.buffer[sessionLog.used + i] = line[i];
    }
    sessionLog.used += length;
    // The window writes the buffer out once the thread is idle. Should the post fail (a full
    // queue), the lines go out now: nothing else would write them before the buffer fills.
    if (wasEmpty && !PostMessageW(sessionLog.window, WM_LOG_PENDING, 0, 0)) {
        WriteBuffer();
    }
}

int CopyText(char* target, const char* text, int room)
{
    int length = 0;
    while (text[length] != 0 && length < room) {
        target[length] = text[length];
        ++length;
    }
    return length;
}

}  // namespace

int FormatUnsigned(unsigned long long value, char* text)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    text[count] = 0;
    return count;
}

int FormatAcceleration(float value, char* text)
{
    constexpr double LIMIT = 16.0;
    // Powers of ten are exact in double up to 1e22, so N / 10^d and N * 10^d below are the
    // correctly rounded doubles of the decimals they stand for, as a parser makes them.
    static const double POWERS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
                                    1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    int length = 0;
    double magnitude = value < 0.0f ? -static_cast<double>(value) : static_cast<double>(value);
    if (value != value || magnitude > LIMIT) {
        magnitude = LIMIT;
    }
    if (value < 0.0f && value == value) {
        text[length++] = '-';
    }
    // Below a billionth of a g the agent sees no difference from 0 in any comparison it makes.
    if (magnitude < 1e-9) {
        text[0] = '0';
        text[1] = 0;
        return 1;
    }
    const float target = value != value || (value < 0.0f ? -value : value) > 16.0f
                             ? static_cast<float>(LIMIT)
                             : (value < 0.0f ? -value : value);
    // exponent: 10^exponent <= magnitude < 10^(exponent + 1), here from -9 to 1.
    int exponent = 0;
    if (magnitude >= POWERS[1]) {
        exponent = 1;
    } else {
        while (exponent > -10 && magnitude < 1.0 / POWERS[-exponent]) {
            --exponent;
        }
    }
    unsigned long long mantissa = 0;
    int decimals = 0;
    for (int digits = 1; digits <= 9; ++digits) {
        decimals = digits - 1 - exponent;
        double scaled = decimals >= 0 ? magnitude * POWERS[decimals] : magnitude / POWERS[-decimals];
        mantissa = static_cast<unsigned long long>(scaled + 0.5);
        double back = decimals >= 0 ? static_cast<double>(mantissa) / POWERS[decimals]
                                    : static_cast<double>(mantissa) * POWERS[-decimals];
        if (static_cast<float>(back) == target) {
            break;
        }
    }
    // Trailing zeros of the fraction say nothing.
    while (decimals > 0 && mantissa % 10 == 0) {
        mantissa /= 10;
        --decimals;
    }
    char digits[24];
    int count = FormatUnsigned(mantissa, digits);
    if (decimals <= 0) {
        for (int i = 0; i < count; ++i) {
            text[length++] = digits[i];
        }
        for (int i = 0; i < -decimals; ++i) {
            text[length++] = '0';
        }
    } else {
        const int whole = count - decimals;
        if (whole <= 0) {
            text[length++] = '0';
            text[length++] = '.';
            for (int i = 0; i < -whole; ++i) {
                text[length++] = '0';
            }
            for (int i = 0; i < count; ++i) {
                text[length++] = digits[i];
            }
        } else {
            for (int i = 0; i < count; ++i) {
                if (i == whole) {
                    text[length++] = '.';
                }
                text[length++] = digits[i];
            }
        }
    }
    text[length] = 0;
    return length;
}

void OpenSessionLog(HANDLE file, HWND window)
{
    InitializeCriticalSection(&sessionLog.lock);
    sessionLog.file = file;
    sessionLog.window = window;
    sessionLog.start = GetTickCount64();
    sessionLog.buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, BUFFER_BYTES));
    sessionLog.used = 0;
    sessionLog.lastTime = 0;
    sessionLog.failed = FALSE;
    sessionLog.open = TRUE;
}

namespace {

void LogLine(const char* event, BOOL atStart)
{
    char line[LOG_LINE_CHARS];
    EnterCriticalSection(&sessionLog.lock);
    if (sessionLog.open) {
        if (!atStart) {
            sessionLog.lastTime = GetTickCount64() - sessionLog.start;
        }
        int length = FormatUnsigned(sessionLog.lastTime, line);
        line[length++] = ',';
        length += CopyText(line + length, event, LOG_LINE_CHARS - length - 1);
        line[length++] = '\n';
        Append(line, static_cast<DWORD>(length));
    }
    LeaveCriticalSection(&sessionLog.lock);
}

}  // namespace

void LogEvent(const char* event) { LogLine(event, FALSE); }

void LogStartEvent(const char* event) { LogLine(event, TRUE); }

void LogComment(const char* text)
{
    char line[LOG_LINE_CHARS];
    int length = CopyText(line, "# ", 2);
    length += CopyText(line + length, text, LOG_LINE_CHARS - length - 1);
    line[length++] = '\n';
    EnterCriticalSection(&sessionLog.lock);
    if (sessionLog.open) {
        Append(line, static_cast<DWORD>(length));
    }
    LeaveCriticalSection(&sessionLog.lock);
}

BOOL FlushSessionLog()
{
    EnterCriticalSection(&sessionLog.lock);
    BOOL written = sessionLog.open ? WriteBuffer() : FALSE;
    LeaveCriticalSection(&sessionLog.lock);
    return written;
}

void CloseSessionLog()
{
    // The end line, the write and the close under one hold of the lock: a line of another thread
    // comes before the end line or not at all.
    EnterCriticalSection(&sessionLog.lock);
    if (sessionLog.open) {
        LogEvent("end");
        WriteBuffer();
        sessionLog.open = FALSE;
        CloseHandle(sessionLog.file);
        sessionLog.file = nullptr;
        if (sessionLog.buffer != nullptr) {
            HeapFree(GetProcessHeap(), 0, sessionLog.buffer);
            sessionLog.buffer = nullptr;
        }
    }
    LeaveCriticalSection(&sessionLog.lock);
}

namespace {

char* TwoDigits(char* text, unsigned value)
{
    text[0] = static_cast<char>('0' + value / 10 % 10);
    text[1] = static_cast<char>('0' + value % 10);
    return text + 2;
}

}  // namespace

int FormatClockTime(const SYSTEMTIME& utc, LONG offsetMinutes, char* text)
{
    constexpr LONG MAX_OFFSET_MINUTES = 14 * 60;
    const BOOL known = offsetMinutes >= -MAX_OFFSET_MINUTES && offsetMinutes <= MAX_OFFSET_MINUTES;
    FILETIME fileTime = {};
    SYSTEMTIME local = {};
    if (!SystemTimeToFileTime(&utc, &fileTime)) {
        text[0] = 0;
        return 0;
    }
    ULONGLONG units = (static_cast<ULONGLONG>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    if (known) {
        units += static_cast<ULONGLONG>(static_cast<LONGLONG>(offsetMinutes) * 600000000LL);
    }
    fileTime.dwLowDateTime = static_cast<DWORD>(units);
    fileTime.dwHighDateTime = static_cast<DWORD>(units >> 32);
    if (!FileTimeToSystemTime(&fileTime, &local) || local.wYear > 9999) {
        text[0] = 0;
        return 0;
    }
    char* p = text + FormatUnsigned(local.wYear, text);
    *p++ = '-';
    p = TwoDigits(p, local.wMonth);
    *p++ = '-';
    p = TwoDigits(p, local.wDay);
    *p++ = 'T';
    p = TwoDigits(p, local.wHour);
    *p++ = ':';
    p = TwoDigits(p, local.wMinute);
    *p++ = ':';
    p = TwoDigits(p, local.wSecond);
    *p++ = '.';
    *p++ = static_cast<char>('0' + local.wMilliseconds / 100 % 10);
    p = TwoDigits(p, local.wMilliseconds % 100);
    if (!known) {
        *p++ = 'Z';
    } else {
        const LONG magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        *p++ = offsetMinutes < 0 ? '-' : '+';
        p = TwoDigits(p, static_cast<unsigned>(magnitude / 60));
        *p++ = ':';
        p = TwoDigits(p, static_cast<unsigned>(magnitude % 60));
    }
    *p = 0;
    return static_cast<int>(p - text);
}
