// The machine's wall clock and time zone, and the broadcasts of a changed clock and of sleep: the
// clock moves with virtual time, the zone's bias gives the local time, a set clock or a new zone
// is sent to every top-level window as WM_TIMECHANGE, a switch to daylight time is not, and sleep
// and resume come as WM_POWERBROADCAST.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_clock.h>

#include <string>
#include <vector>

namespace {

std::string Text(const SYSTEMTIME& time)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u(%u) %02u:%02u:%02u.%03u", time.wYear, time.wMonth, time.wDay,
                  time.wDayOfWeek, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

std::string Utc()
{
    SYSTEMTIME time = {};
    GetSystemTime(&time);
    return Text(time);
}

std::string Local()
{
    SYSTEMTIME time = {};
    GetLocalTime(&time);
    return Text(time);
}

// A top-level window on the user desktop and one on the logon desktop, each listing what it hears
// of the clock and of power. Broadcasts reach the top-level windows in their z-order, the newest
// (the logon desktop's) first.
struct Listeners {
    std::vector<std::string> heard;
    explicit Listeners(winsim::Machine& machine)
    {
        for (winsim::Desktop* desktop :
             {machine.FirstSession().userDesktop.get(), machine.FirstSession().logonDesktop.get()}) {
            winsim::ProgramWindowOptions options;
            options.session = &machine.FirstSession();
            options.desktop = desktop;
            options.visible = false;
            const std::string name = desktop == machine.FirstSession().userDesktop.get() ? "user" : "logon";
            options.handler = [this, name](HWND, UINT message, WPARAM wParam, LPARAM, bool& handled) -> LRESULT {
                if (message == WM_TIMECHANGE) {
                    heard.push_back(name + " timechange");
                } else if (message == WM_POWERBROADCAST) {
                    heard.push_back(name + " power " + std::to_string(wParam));
                    handled = true;
                    return TRUE;
                }
                return 0;
            };
            winsim::CreateProgramWindow(options);
        }
    }
};

}  // namespace

TEST(WallClock, MovesWithVirtualTimeAndTheZoneGivesTheLocalTime)
{
    winsim::Machine machine;
    EXPECT_EQ(Utc(), "2026-01-01(4) 00:00:00.000");
    EXPECT_EQ(Local(), "2026-01-01(4) 01:00:00.000");
    machine.Run(3 * 3600000 + 1234);
    EXPECT_EQ(Utc(), "2026-01-01(4) 03:00:01.234");
    EXPECT_EQ(Local(), "2026-01-01(4) 04:00:01.234");

    TIME_ZONE_INFORMATION zone = {};
    EXPECT_EQ(GetTimeZoneInformation(&zone), static_cast<DWORD>(TIME_ZONE_ID_STANDARD));
    EXPECT_EQ(zone.Bias, -60);
    EXPECT_EQ(zone.StandardBias, 0);
    EXPECT_EQ(zone.DaylightBias, -60);
    EXPECT_EQ(zone.DaylightDate.wMonth, 3);
    EXPECT_EQ(zone.StandardDate.wMonth, 10);

    // Daylight time: the bias in force is Bias + DaylightBias, and nothing is broadcast.
    Listeners listeners(machine);
    winsim::SwitchDaylight(machine, true);
    machine.RunUntilIdle();
    EXPECT_EQ(GetTimeZoneInformation(&zone), static_cast<DWORD>(TIME_ZONE_ID_DAYLIGHT));
    EXPECT_EQ(Local(), "2026-01-01(4) 05:00:01.234");
    EXPECT_EQ(winsim::LocalOffsetMinutes(machine), 120);
    EXPECT_TRUE(listeners.heard.empty());

    // A zone without daylight time: TIME_ZONE_ID_UNKNOWN, Bias alone, broadcast.
    winsim::SetTimeZone(machine, 300, false, 0, L"Eastern Standard Time", L"");
    EXPECT_EQ(GetTimeZoneInformation(&zone), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(zone.DaylightDate.wMonth, 0);
    EXPECT_EQ(Local(), "2025-12-31(3) 22:00:01.234");
    EXPECT_EQ(listeners.heard, (std::vector<std::string>{"logon timechange", "user timechange"}));
    EXPECT_EQ(GetTimeZoneInformation(nullptr), static_cast<DWORD>(TIME_ZONE_ID_INVALID));
}

TEST(WallClock, ASetOrAdjustedClockIsSentToEveryTopLevelWindow)
{
    winsim::Machine machine;
    Listeners listeners(machine);
    winsim::SetWallClock(machine, winsim::UtcMilliseconds(2026, 12, 18, 9, 42, 5, 250));
    EXPECT_EQ(Local(), "2026-12-18(5) 10:42:05.250");
    machine.Run(1000);
    winsim::AdjustWallClock(machine, -3600000);
    EXPECT_EQ(Local(), "2026-12-18(5) 09:42:06.250");
    EXPECT_EQ(listeners.heard,
              (std::vector<std::string>{"logon timechange", "user timechange", "logon timechange", "user timechange"}));
    EXPECT_EQ(machine.journal.Texts({"timechange"}),
              (std::vector<std::string>{"timechange utc_ms=13442060525250 offset_minutes=60",
                                        "timechange utc_ms=13442056926250 offset_minutes=60"}));
    // The tick count goes on as it was: only the wall clock moved.
    EXPECT_EQ(GetTickCount64(), machine.config.bootTick + 1000);
}

TEST(WallClock, SleepAndResumeComeAsPowerBroadcastsAndAResumeMayPutTheClockRight)
{
    winsim::Machine machine;
    Listeners listeners(machine);
    winsim::Suspend(machine);
    machine.Run(600000);   // asleep for 10 minutes: the tick count counts them
    winsim::Resume(machine, 2500);
    const std::string suspend = std::to_string(PBT_APMSUSPEND);
    const std::string automatic = std::to_string(PBT_APMRESUMEAUTOMATIC);
    const std::string user = std::to_string(PBT_APMRESUMESUSPEND);
    EXPECT_EQ(listeners.heard,
              (std::vector<std::string>{"logon power " + suspend, "user power " + suspend, "logon power " + automatic,
                                        "user power " + automatic, "logon power " + user, "user power " + user}));
    EXPECT_EQ(GetTickCount64(), machine.config.bootTick + 600000);
    EXPECT_EQ(Utc(), "2026-01-01(4) 00:10:02.500");
}

TEST(WallClock, FileTimeConversionsCheckTheirInput)
{
    winsim::Machine machine;
    const struct {
        SYSTEMTIME time;
        bool valid;
    } cases[] = {
        {{2024, 2, 0, 29, 23, 59, 59, 999}, true},    // a leap day; the day of the week is ignored
        {{2025, 2, 0, 29, 0, 0, 0, 0}, false},        // no leap day
        {{1600, 12, 0, 31, 0, 0, 0, 0}, false},       // before 1601
        {{2026, 13, 0, 1, 0, 0, 0, 0}, false},
        {{2026, 4, 0, 31, 0, 0, 0, 0}, false},
        {{2026, 1, 0, 1, 24, 0, 0, 0}, false},
        {{2026, 1, 0, 1, 0, 0, 0, 1000}, false},
    };
    for (const auto& c : cases) {
        FILETIME file = {};
        EXPECT_EQ(SystemTimeToFileTime(&c.time, &file) != FALSE, c.valid) << Text(c.time);
        if (c.valid) {
            SYSTEMTIME back = {};
            EXPECT_TRUE(FileTimeToSystemTime(&file, &back));
            EXPECT_EQ(Text(back), "2024-02-29(4) 23:59:59.999");
        }
    }
    FILETIME tooLarge = {0, 0x80000000};
    SYSTEMTIME ignored = {};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &ignored));
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime, 134116992000000000ULL);
}
