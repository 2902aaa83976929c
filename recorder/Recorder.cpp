// Start-up, the window procedure and shut-down of the recorder. It runs as the signed-in user
// and only observes: it reads the display mode, the accelerometers and the firmware's rotation
// lock, listens to broadcasts and session notifications, and writes nothing but its own file.
#include "recorder/Recorder.h"

#include <objbase.h>
#include <wtsapi32.h>

#include "common/ComApartment.h"
#include "common/FirmwareMethod.h"
#include "common/HotkeyCodes.h"
#include "common/InputDesktop.h"
#include "common/MessageLoop.h"
#include "common/RotationLockRead.h"
#include "common/ScopedHandle.h"
#include "common/SingleInstance.h"
#include "recorder/CommandLine.h"
#include "recorder/RecorderSensors.h"
#include "recorder/SessionLog.h"
#include "resources/recorder_resources.h"

namespace {

constexpr WCHAR INSTANCE_EVENT_NAME[] = L"Vantor Tavik Recorder Event";
constexpr WCHAR MESSAGE_CAPTION[] = L"TavikRecord";
constexpr WCHAR USAGE_TEXT[] =
    L"Usage: TavikRecord.exe FILE [--minutes N]\n\n"
    L"Records the accelerometer, the hotkeys, the display, the rotation lock and the session's "
    L"locks into FILE, a new session file for tavik-replay, until the program is closed, the "
    L"session ends or N minutes (1 to 10080) have passed.";
constexpr int TITLE_CHARS = 100;
constexpr DWORD MAX_DISPLAY_PIXELS = 16384;

struct RecorderState {
    HWND window = nullptr;
    UINT msgHotkeyEvent = 0;
    BOOL lockReadable = FALSE;   // the firmware answers this program's reads of the rotation lock
    BOOL finished = FALSE;
    // What waits for a read of the rotation lock that was not answered in time: the lock's line
    // of the start, and rotation-lock keys, in their order, each with its lock line before it.
    BOOL startLockWaiting = FALSE;
    BOOL startLockUnknown = FALSE;   // "rotation-lock,unknown" was written for the start
    LONG lockKeysWaiting = 0;
    // The last clock mark was for a resume and no suspend came since: Windows sends a resume
    // twice (automatic, then the user's), which is one resume.
    BOOL resumeMarked = FALSE;
};

RecorderState recorder;

int AppendText(char* line, int length, const char* text)
{
    while (*text != 0) {
        line[length++] = *text++;
    }
    line[length] = 0;
    return length;
}

int AppendNumber(char* line, int length, unsigned long long value)
{
    return length + FormatUnsigned(value, line + length);
}

void LogDisplayMode(BOOL atStart)
{
    DEVMODEW mode = {};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) || mode.dmPelsWidth == 0 ||
        mode.dmPelsHeight == 0 || mode.dmPelsWidth > MAX_DISPLAY_PIXELS || mode.dmPelsHeight > MAX_DISPLAY_PIXELS ||
        mode.dmDisplayOrientation > DMDO_270) {
        LogComment("the display's mode could not be read");
        return;
    }
    char line[LOG_LINE_CHARS];
    int length = AppendText(line, 0, "display,");
    length = AppendNumber(line, length, mode.dmPelsWidth);
    length = AppendText(line, length, ",");
    length = AppendNumber(line, length, mode.dmPelsHeight);
    length = AppendText(line, length, ",");
    AppendNumber(line, length, mode.dmDisplayOrientation);
    if (atStart) {
        LogStartEvent(line);
    } else {
        LogEvent(line);
    }
}

// The rotation lock as the agent reads it; once the firmware refuses, keys are recorded alone.
void LogRotationLock(const RotationLockAnswer& answer, BOOL atStart)
{
    if (!recorder.lockReadable) {
        return;
    }
    if (!answer.answered) {
        recorder.lockReadable = FALSE;
        LogComment("the rotation lock cannot be read by this program (the firmware refuses it or is absent): "
                   "rotation-lock keys are recorded without it");
        return;
    }
    const char* event = answer.locked ? "rotation-lock,on" : "rotation-lock,off";
    if (atStart) {
        LogStartEvent(event);
    } else {
        LogEvent(event);
    }
}

void LogHotkeyLine(LPARAM code)
{
    char line[LOG_LINE_CHARS];
    int length = AppendText(line, 0, "hotkey,");
    AppendNumber(line, length, static_cast<unsigned long long>(code));
    LogEvent(line);
}

// "clock,LOCAL-TIME,REASON": the local date and time, with its offset from UTC, at this line's
// tick count, so that a replay can tell the clock time across a change of the clock, of the time
// zone or of daylight saving time, and across a sleep.
void LogClockMark(const char* reason, BOOL atStart)
{
    SYSTEMTIME utc = {};
    GetSystemTime(&utc);
    TIME_ZONE_INFORMATION zone = {};
    const DWORD zoneState = GetTimeZoneInformation(&zone);
    LONG bias = zone.Bias;
    if (zoneState == TIME_ZONE_ID_DAYLIGHT) {
        bias += zone.DaylightBias;
    } else if (zoneState == TIME_ZONE_ID_STANDARD) {
        bias += zone.StandardBias;
    }
    // An unreadable zone gives an offset outside any zone's, which writes the time as UTC.
    const LONG offset = zoneState == TIME_ZONE_ID_INVALID ? 0x7FFF : -bias;
    char line[LOG_LINE_CHARS];
    int length = AppendText(line, 0, "clock,");
    const int written = FormatClockTime(utc, offset, line + length);
    if (written == 0) {
        LogComment("the system's clock could not be read");
        return;
    }
    length = AppendText(line, length + written, ",");
    AppendText(line, length, reason);
    if (atStart) {
        LogStartEvent(line);
    } else {
        LogEvent(line);
    }
    recorder.resumeMarked = FALSE;
}

void OnPowerBroadcast(WPARAM event)
{
    if (event == PBT_APMSUSPEND) {
        recorder.resumeMarked = FALSE;
    } else if ((event == PBT_APMRESUMEAUTOMATIC || event == PBT_APMRESUMESUSPEND) && !recorder.resumeMarked) {
        LogClockMark("resume", FALSE);
        recorder.resumeMarked = TRUE;
    }
}

// Writes, with an answer of the firmware, what waited for it: the start's lock line, then each
// waiting key with a lock line before it (the key alone once the lock cannot be read).
void LogWaitingLines(const RotationLockAnswer& answer)
{
    if (recorder.startLockWaiting) {
        recorder.startLockWaiting = FALSE;
        LogRotationLock(answer, !recorder.startLockUnknown);
    }
    for (; recorder.lockKeysWaiting > 0; --recorder.lockKeysWaiting) {
        LogRotationLock(answer, FALSE);
        LogHotkeyLine(HOTKEY_ROTATION_LOCK);
    }
}

// A late answer of the firmware, once it is there.
void LogLateRotationLock()
{
    RotationLockAnswer answer = {};
    if (TakeLateRotationLockRead(&answer)) {
        LogWaitingLines(answer);
    }
}

// Reads the rotation lock for what waits for it. An answer that does not come in time comes
// with WM_LOCK_READ_LATE; a read already out serves what waits, however long ago it started.
void ReadRotationLockForWaitingLines()
{
    RotationLockAnswer answer = {};
    if (!recorder.lockReadable ||
        ReadRotationLockWithin(PLATFORM_WAIT_MS, recorder.window, WM_LOCK_READ_LATE, &answer) == LOCK_READ_ANSWERED) {
        LogWaitingLines(answer);
    } else if (recorder.startLockWaiting && !recorder.startLockUnknown) {
        // The scene at the start says that the lock is not known yet; the answer follows at its
        // own time. A replay counts rotation as locked meanwhile, as the agent does.
        recorder.startLockUnknown = TRUE;
        LogStartEvent("rotation-lock,unknown");
    }
}

void LogHotkey(LPARAM code)
{
    char line[LOG_LINE_CHARS];
    if (code < 0 || code > 255) {
        int length = AppendText(line, 0, "a hotkey broadcast came with a code outside 0 to 255: ");
        AppendNumber(line, length, static_cast<unsigned long long>(code) & 0xFFFFFFFFULL);
        LogComment(line);
        return;
    }
    // The lock first, so that a replay has the new state when the key arrives, as here. A key
    // whose lock has not been read in time waits for the answer, behind any key already waiting.
    if (code == HOTKEY_ROTATION_LOCK) {
        LogLateRotationLock();
        ++recorder.lockKeysWaiting;
        ReadRotationLockForWaitingLines();
        return;
    }
    LogHotkeyLine(code);
}

void OnSessionChange(HWND window, WPARAM code)
{
    switch (code) {
    case WTS_SESSION_LOCK:
        LogEvent("session,lock");
        break;
    case WTS_SESSION_UNLOCK:
        LogEvent("session,unlock");
        break;
    case WTS_CONSOLE_CONNECT:
        LogEvent("session,console-connect");
        break;
    case WTS_CONSOLE_DISCONNECT:
        LogEvent("session,console-disconnect");
        break;
    case WTS_SESSION_LOGOFF:
        DestroyWindow(window);
        break;
    default:
        break;
    }
}

// Ends the recording: the end line, the file closed, then the watch on the sensors stopped, so
// that a sensor stack that hangs at the stop keeps no line from the file. Takes at most
// SENSOR_STOP_WAIT_MS beyond writing the file. Safe to call twice.
void FinishRecording()
{
    if (recorder.finished) {
        return;
    }
    recorder.finished = TRUE;
    // What still waits for the firmware is written without it.
    LogLateRotationLock();
    if (recorder.startLockWaiting || recorder.lockKeysWaiting > 0) {
        LogComment("the firmware had not answered a read of the rotation lock when the recording ended: "
                   "the last rotation-lock keys are recorded without it");
        recorder.startLockWaiting = FALSE;
        for (; recorder.lockKeysWaiting > 0; --recorder.lockKeysWaiting) {
            LogHotkeyLine(HOTKEY_ROTATION_LOCK);
        }
    }
    CloseSessionLog();
    StopRecorderSensors();
}

void ShowMessage(const WCHAR* text)
{
    // A program started by a task or a script has nobody to read a box, which would only keep
    // it from ending.
    if (IsInputDesktop()) {
        MessageBoxW(nullptr, text, MESSAGE_CAPTION, MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
    }
}

void ShowCreateFailure(const WCHAR* file, DWORD error)
{
    WCHAR text[RECORD_PATH_CHARS + 160];
    const WCHAR* parts[] = {L"TavikRecord cannot create ", file, L": ",
                            error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? L"the file exists already."
                            : error == ERROR_PATH_NOT_FOUND                          ? L"its folder does not exist."
                            : error == ERROR_ACCESS_DENIED                           ? L"access is denied."
                                                                                     : L"the file cannot be written.",
                            L"\n\n", USAGE_TEXT};
    int length = 0;
    const int room = static_cast<int>(sizeof(text) / sizeof(text[0])) - 1;
    for (const WCHAR* part : parts) {
        for (; *part != 0 && length < room; ++part) {
            text[length++] = *part;
        }
    }
    text[length] = 0;
    ShowMessage(text);
}

HWND CreateRecorderWindow(HINSTANCE instance)
{
    WCHAR title[TITLE_CHARS] = {};
    WCHAR className[TITLE_CHARS] = {};
    LoadStringW(instance, IDS_RECORDER_TITLE, title, TITLE_CHARS);
    LoadStringW(instance, IDS_RECORDER_CLASS, className, TITLE_CHARS);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = RecorderWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_RECORDER_ICON));
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = className;
    RegisterClassExW(&windowClass);
    // A hidden top-level window: broadcasts and WM_DISPLAYCHANGE reach only those.
    return CreateWindowExW(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr,
                           nullptr, instance, nullptr);
}

}  // namespace

LRESULT CALLBACK RecorderWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == recorder.msgHotkeyEvent && message != 0) {
        LogHotkey(lParam);
        return 0;
    }
    switch (message) {
    case WM_LOG_PENDING:
        SetTimer(window, TIMER_FLUSH, FLUSH_DELAY_MS, nullptr);
        return 0;
    case WM_TIMER:
        if (wParam == TIMER_FLUSH) {
            KillTimer(window, TIMER_FLUSH);
            FlushSessionLog();
        } else if (wParam == TIMER_TIME_LIMIT) {
            DestroyWindow(window);
        } else if (wParam == TIMER_CLOCK_MARK) {
            LogClockMark("hour", FALSE);
        }
        return 0;
    case WM_TIMECHANGE:
        LogClockMark("time-change", FALSE);
        return 0;
    case WM_POWERBROADCAST:
        OnPowerBroadcast(wParam);
        return TRUE;
    case WM_LOCK_READ_LATE:
        LogLateRotationLock();
        return 0;
    case WM_DISPLAYCHANGE:
        LogDisplayMode(FALSE);
        return 0;
    case WM_WTSSESSION_CHANGE:
        OnSessionChange(window, wParam);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // The process may be ended as soon as this returns.
        if (wParam) {
            FinishRecording();
        }
        return 0;
    case WM_DESTROY:
        // The registration must end while the window still exists: a withdrawal that fails is
        // tried once more.
        if (!WTSUnRegisterSessionNotification(window)) {
            WTSUnRegisterSessionNotification(window);
        }
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int RunRecorder(HINSTANCE instance, const WCHAR* commandLine)
{
    // Arguments, before anything is created.
    RecorderArguments arguments;
    if (!ParseRecorderArguments(commandLine, &arguments)) {
        ShowMessage(USAGE_TEXT);
        return RECORD_EXIT_BAD_ARGUMENTS;
    }

    // One recorder per session.
    ScopedHandle instanceEvent(CreateEventW(nullptr, FALSE, FALSE, INSTANCE_EVENT_NAME));
    if (AnotherCopyRuns(instanceEvent.Get(), GetLastError())) {
        return RECORD_EXIT_ALREADY_RUNNING;
    }

    // The file: a new one, readable by others while it grows; an existing file is never
    // overwritten.
    HANDLE file = CreateFileW(arguments.file, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        ShowCreateFailure(arguments.file, error);
        return RECORD_EXIT_BAD_ARGUMENTS;
    }

    // The hidden window and what it listens to.
    recorder.msgHotkeyEvent = RegisterWindowMessageW(L"VantorAcpiHotkeyEvent");
    HWND window = CreateRecorderWindow(instance);
    recorder.window = window;
    OpenSessionLog(file, window);
    LogStartEvent(SESSION_FORMAT_EVENT);
    LogComment("TavikRecord session: times in ms from the start of the recording");
    if (window == nullptr) {
        LogComment("TavikRecord could not make its window: nothing was recorded");
        CloseSessionLog();
        return RECORD_EXIT_NO_WINDOW;
    }
    WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);

    // The scene at the start, then the watch. The firmware's methods need the multithreaded
    // apartment and process security, as in the agent.
    LogClockMark("start", TRUE);
    SetTimer(window, TIMER_CLOCK_MARK, CLOCK_MARK_PERIOD_MS, nullptr);
    LogDisplayMode(TRUE);
    ComApartment com;
    if (com.Joined()) {
        InitializeComSecurity();
        recorder.lockReadable = TRUE;
        recorder.startLockWaiting = TRUE;
        ReadRotationLockForWaitingLines();
        StartRecorderSensors();
    } else {
        LogComment("COM is not available: the rotation lock and the accelerometer are not recorded");
    }
    if (arguments.minutes != 0) {
        SetTimer(window, TIMER_TIME_LIMIT, arguments.minutes * 60000, nullptr);
    }

    // A loop that ended on a failure, not on WM_DESTROY's quit, leaves the window behind.
    int quitCode = 0;
    if (!RunMessageLoop(quitCode) && IsWindow(window)) {
        DestroyWindow(window);
    }
    FinishRecording();
    return RECORD_EXIT_DONE;
}
