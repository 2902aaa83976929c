// The machine's wall clock and time zone, and the broadcasts of a changed clock and of sleep.
#include "state.h"

#include <winsim/calendar.h>
#include <winsim/sim_clock.h>

#include <cstring>

namespace winsim {

namespace {

constexpr uint64_t MS_PER_DAY = 86400000ULL;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t DAYS_1601_TO_1970 = 134774;
// FILETIME values from 0x8000000000000000 on are refused by FileTimeToSystemTime.
constexpr uint64_t LARGEST_FILETIME = 0x7FFFFFFFFFFFFFFFULL;
constexpr UINT BROADCAST_TIMEOUT_MS = 5000;

using calendar::CivilFromDays;
using calendar::DaysFromCivil;

bool LeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : days[month - 1];
}

// Milliseconds since 1601 to a SYSTEMTIME.
void ToSystemTime(uint64_t milliseconds, SYSTEMTIME& time)
{
    const int64_t days = static_cast<int64_t>(milliseconds / MS_PER_DAY) - DAYS_1601_TO_1970;
    const uint64_t inDay = milliseconds % MS_PER_DAY;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    // 1970-01-01 was a Thursday.
    time.wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);
    time.wHour = static_cast<WORD>(inDay / 3600000);
    time.wMinute = static_cast<WORD>(inDay / 60000 % 60);
    time.wSecond = static_cast<WORD>(inDay / 1000 % 60);
    time.wMilliseconds = static_cast<WORD>(inDay % 1000);
}

// The bias in force now, in minutes: UTC = local + this.
LONG CurrentBias(const WallClock& clock)
{
    return clock.bias + (clock.hasDaylight && clock.daylight ? clock.daylightBias : clock.standardBias);
}

// Sent by the system to every top-level window on every desktop, each answer waited for at most
// BROADCAST_TIMEOUT_MS; from the controller thread.
void SendToTopLevelWindows(UINT message, WPARAM wParam, LPARAM lParam)
{
    M().ActAs(nullptr);
    std::vector<HWND> windows;
    for (Window* window : M().TopLevelWindows(nullptr)) {
        windows.push_back(window->handle);
    }
    for (HWND handle : windows) {
        if (WindowOf(handle) != nullptr) {
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(handle, message, wParam, lParam, SMTO_NORMAL, BROADCAST_TIMEOUT_MS, &answer);
        }
    }
    M().RunUntilIdle();
}

void ClockChanged(Machine& machine)
{
    machine.journal.Add("timechange", {{"utc_ms", std::to_string(UtcNow(machine))},
                                       {"offset_minutes", std::to_string(LocalOffsetMinutes(machine))}});
    SendToTopLevelWindows(WM_TIMECHANGE, 0, 0);
}

void CopyName(WCHAR (&target)[32], const std::wstring& name)
{
    std::memset(target, 0, sizeof(target));
    for (size_t i = 0; i < name.size() && i < 31; ++i) {
        target[i] = name[i];
    }
}

}  // namespace

WallClock& WallClockOf(Machine& machine) { return machine.extensions.Get<WallClock>(); }

uint64_t UtcNow(Machine& machine)
{
    const WallClock& clock = WallClockOf(machine);
    return clock.utcAtBase + (machine.Now() - clock.base);
}

LONG LocalOffsetMinutes(Machine& machine) { return -CurrentBias(WallClockOf(machine)); }

void SetWallClock(Machine& machine, uint64_t utcMilliseconds)
{
    WallClock& clock = WallClockOf(machine);
    clock.utcAtBase = utcMilliseconds;
    clock.base = machine.Now();
    ClockChanged(machine);
}

void AdjustWallClock(Machine& machine, int64_t deltaMs)
{
    SetWallClock(machine, static_cast<uint64_t>(static_cast<int64_t>(UtcNow(machine)) + deltaMs));
}

void SetTimeZone(Machine& machine, LONG bias, bool hasDaylight, LONG daylightBias, const std::wstring& standardName,
                 const std::wstring& daylightName)
{
    WallClock& clock = WallClockOf(machine);
    clock.bias = bias;
    clock.standardBias = 0;
    clock.hasDaylight = hasDaylight;
    clock.daylightBias = hasDaylight ? daylightBias : 0;
    clock.daylight = clock.daylight && hasDaylight;
    clock.standardName = standardName;
    clock.daylightName = daylightName;
    ClockChanged(machine);
}

void SwitchDaylight(Machine& machine, bool daylight)
{
    WallClock& clock = WallClockOf(machine);
    clock.daylight = daylight && clock.hasDaylight;
    machine.journal.Add("daylight", {{"on", clock.daylight ? "1" : "0"}});
}

void Suspend(Machine& machine)
{
    machine.journal.Add("power", {{"event", "suspend"}});
    SendToTopLevelWindows(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
}

void Resume(Machine& machine, int64_t clockCorrectionMs)
{
    if (clockCorrectionMs != 0) {
        WallClock& clock = WallClockOf(machine);
        clock.utcAtBase = static_cast<uint64_t>(static_cast<int64_t>(UtcNow(machine)) + clockCorrectionMs);
        clock.base = machine.Now();
    }
    machine.journal.Add("power", {{"event", "resume"}});
    SendToTopLevelWindows(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    SendToTopLevelWindows(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
}

uint64_t UtcMilliseconds(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + DAYS_1601_TO_1970;
    return static_cast<uint64_t>(days) * MS_PER_DAY + static_cast<uint64_t>(hour) * 3600000 +
           static_cast<uint64_t>(minute) * 60000 + static_cast<uint64_t>(second) * 1000 +
           static_cast<uint64_t>(millisecond);
}

}  // namespace winsim

using namespace winsim;

extern "C" {

void WINAPI GetSystemTime(LPSYSTEMTIME systemTime) { ToSystemTime(UtcNow(M()), *systemTime); }

void WINAPI GetLocalTime(LPSYSTEMTIME localTime)
{
    const int64_t local = static_cast<int64_t>(UtcNow(M())) - static_cast<int64_t>(CurrentBias(WallClockOf(M()))) * 60000;
    ToSystemTime(static_cast<uint64_t>(local), *localTime);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME fileTime)
{
    const uint64_t units = UtcNow(M()) * 10000;
    fileTime->dwLowDateTime = static_cast<DWORD>(units);
    fileTime->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION information)
{
    if (information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    const WallClock& clock = WallClockOf(M());
    std::memset(information, 0, sizeof(*information));
    information->Bias = clock.bias;
    information->StandardBias = clock.standardBias;
    CopyName(information->StandardName, clock.standardName);
    if (!clock.hasDaylight) {
        return TIME_ZONE_ID_UNKNOWN;
    }
    information->DaylightBias = clock.daylightBias;
    CopyName(information->DaylightName, clock.daylightName);
    // The rules' dates in their "day of the month" form: the fifth (last) Sunday of the month.
    information->StandardDate.wMonth = 10;
    information->StandardDate.wDay = 5;
    information->StandardDate.wHour = 3;
    information->DaylightDate.wMonth = 3;
    information->DaylightDate.wDay = 5;
    information->DaylightDate.wHour = 2;
    return clock.daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime)
{
    if (systemTime == nullptr || fileTime == nullptr || systemTime->wYear < 1601 || systemTime->wYear > 30827 ||
        systemTime->wMonth < 1 || systemTime->wMonth > 12 || systemTime->wDay < 1 ||
        systemTime->wDay > DaysInMonth(systemTime->wYear, systemTime->wMonth) || systemTime->wHour > 23 ||
        systemTime->wMinute > 59 || systemTime->wSecond > 59 || systemTime->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // wDayOfWeek is ignored, as on Windows.
    const uint64_t units = UtcMilliseconds(systemTime->wYear, systemTime->wMonth, systemTime->wDay, systemTime->wHour,
                                           systemTime->wMinute, systemTime->wSecond, systemTime->wMilliseconds) *
                           10000;
    fileTime->dwLowDateTime = static_cast<DWORD>(units);
    fileTime->dwHighDateTime = static_cast<DWORD>(units >> 32);
    return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime)
{
    if (fileTime == nullptr || systemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t units = (static_cast<uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    if (units > LARGEST_FILETIME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ToSystemTime(units / 10000, *systemTime);
    return TRUE;
}

}  // extern "C"
