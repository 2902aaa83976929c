// winsim: the machine's wall clock and time zone, and sleep, as tests drive them.
//
// The wall clock moves with virtual time: UTC is `utcAtBase` plus the virtual time since `base`.
// A new machine's clock reads 2026-01-01T00:00:00.000Z at virtual time 0, in a zone one hour
// east of UTC (Bias -60) with daylight saving time (DaylightBias -60, from the last Sunday of
// March to the last Sunday of October), in standard time.
//
// Windows switches a zone between standard and daylight time by the dates of the zone's rules.
// winsim does not: the zone is in daylight time only while a test says so (SwitchDaylight), so
// that a test puts the switch where it wants it. Windows leaves open whether the switch is
// broadcast; here it is not, the least kind reading: a program learns of it only by reading the
// zone again. Setting the clock (SetWallClock) or the zone (SetTimeZone) is broadcast as Windows
// does: WM_TIMECHANGE is sent to every top-level window on every desktop, each answer waited for
// at most 5 s.
//
// Sleep: Suspend sends WM_POWERBROADCAST(PBT_APMSUSPEND) to every top-level window; Resume sends
// PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND (a resume that the user started). The tick
// count, as GetTickCount64 on Windows, counts the time asleep: the time a test runs between the
// two is the sleep. Programs keep running meanwhile (winsim does not stop them), so a test that
// models a sleep has nothing happen in between. A resume may put the wall clock right by
// `clockCorrectionMs` (the clock read again from the hardware after the sleep), without a
// WM_TIMECHANGE, as the system corrects it itself.
#pragma once
#include <windows.h>
#include <winsim/sim.h>

#include <cstdint>
#include <string>

namespace winsim {

struct WallClock {
    // UTC in milliseconds since 1601-01-01 (FILETIME / 10000) at virtual time `base`.
    uint64_t utcAtBase = 13411699200000ULL;
    uint64_t base = 0;
    LONG bias = -60;             // minutes, UTC = local + bias (+ the standard or daylight bias)
    LONG standardBias = 0;
    LONG daylightBias = -60;
    bool hasDaylight = true;     // the zone has daylight saving time at all
    bool daylight = false;       // it is in daylight time now
    std::wstring standardName = L"W. Europe Standard Time";
    std::wstring daylightName = L"W. Europe Daylight Time";
};

WallClock& WallClockOf(Machine& machine);

// UTC now in milliseconds since 1601; and the local time's offset east of UTC in minutes now.
uint64_t UtcNow(Machine& machine);
LONG LocalOffsetMinutes(Machine& machine);

// Sets UTC (milliseconds since 1601) and broadcasts WM_TIMECHANGE. Call from the controller.
void SetWallClock(Machine& machine, uint64_t utcMilliseconds);
// Moves the clock by `deltaMs` (negative: back) and broadcasts WM_TIMECHANGE.
void AdjustWallClock(Machine& machine, int64_t deltaMs);
// A new zone (bias in minutes, UTC = local + bias), and broadcasts WM_TIMECHANGE.
void SetTimeZone(Machine& machine, LONG bias, bool hasDaylight, LONG daylightBias, const std::wstring& standardName,
                 const std::wstring& daylightName);
// The zone's switch between standard and daylight time: not broadcast (see above).
void SwitchDaylight(Machine& machine, bool daylight);

void Suspend(Machine& machine);
void Resume(Machine& machine, int64_t clockCorrectionMs = 0);

// UTC from a calendar date and time, in milliseconds since 1601 (for tests).
uint64_t UtcMilliseconds(int year, int month, int day, int hour, int minute, int second, int millisecond = 0);

}  // namespace winsim
