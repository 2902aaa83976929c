// The system timer's granularity (MachineConfig::timerResolutionMicroseconds): timers, Sleep and
// the time-outs of waits end at the timer's ticks, and the tick count moves in whole periods.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Checks how a simulated machine's timer period rounds virtual time, by running small programs and
// comparing the moments they record with fixed expectations. Most tests go through RunProgram,
// which builds a machine with a given period, moves it to a start time, runs a body as the
// program's main and returns its log. The others drive a machine themselves, to leave the period
// unset or to start processes at chosen moments. A period of 0 means exact time, and the tables
// set it beside the default period. The clock moves only virtually, so the expected times are
// exact.
constexpr uint32_t DEFAULT_PERIOD_US = 15625;

uint64_t Now() { return winsim::Machine::Current().Now(); }

// Runs `body` on a program's main thread at virtual time `startAt` and returns what it wrote down.
std::vector<std::string> RunProgram(uint32_t period, uint64_t startAt, std::function<void(std::vector<std::string>&)> body)
{
    // The period has to be in the config before the machine is built from it.
    winsim::MachineConfig config;
    config.timerResolutionMicroseconds = period;
    winsim::Machine machine(config);
    // Moves the clock before the program exists, so that the body's first instruction sees
    // startAt, which may lie between two ticks.
    machine.Run(startAt);
    std::vector<std::string> log;
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.main = [&log, body] {
        body(log);
        return 0;
    };
    machine.StartProcess(options);
    // The body must finish within these 2000 virtual milliseconds, or the returned log is cut
    // short; the longest case here ends at 375.
    machine.Run(2000);
    return log;
}

struct SleepCase {
    const char* label;
    uint32_t period;
    uint64_t startAt;
    DWORD milliseconds;
    uint64_t endsAt;
};

TEST(TimerResolution, SleepAndWaitTimeOutsEndAtTheFirstTickFromTheLastTickPlusTheTimeAsked)
{
    // Ticks fall at multiples of 15.625 ms and Now() shows the next whole millisecond. From 10 the
    // last tick is 0, so 50 ms are due at 50 and end at the fourth tick, 62.5, seen as 63. From 15
    // the last tick is still 0, so 20 ms end at 31.25, seen as 32, after only 17 ms. 125 is itself
    // the eighth tick, so 15 ms are due at 140 and end at 140.625.
    const SleepCase cases[] = {
        {"exact: 50 ms", 0, 0, 50, 50},
        {"exact: from 10 ms", 0, 10, 50, 60},
        {"default timer: 50 ms from a tick take four ticks", DEFAULT_PERIOD_US, 0, 50, 63},
        {"default timer: 50 ms from inside a tick count from that tick", DEFAULT_PERIOD_US, 10, 50, 63},
        {"default timer: 1 ms is a whole tick", DEFAULT_PERIOD_US, 0, 1, 16},
        {"default timer: 20 ms from just before a tick take less than 20 ms", DEFAULT_PERIOD_US, 15, 20, 32},
        {"default timer: 15 ms from a tick are one tick", DEFAULT_PERIOD_US, 125, 15, 141},
        {"1 ms timer", 1000, 3, 50, 53},
    };
    for (const auto& c : cases) {
        for (bool wait : {false, true}) {
            auto log = RunProgram(c.period, c.startAt, [&c, wait](std::vector<std::string>& log) {
                if (wait) {
                    // Nothing sets this event, so the wait can end only by its time-out.
                    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                    const DWORD result = WaitForSingleObject(event, c.milliseconds);
                    log.push_back(std::to_string(Now()) + (result == WAIT_TIMEOUT ? " timed out" : " ?"));
                    CloseHandle(event);
                } else {
                    Sleep(c.milliseconds);
                    log.push_back(std::to_string(Now()) + " timed out");
                }
            });
            EXPECT_EQ(log, std::vector<std::string>{std::to_string(c.endsAt) + " timed out"})
                << c.label << (wait ? " (wait)" : " (Sleep)");
        }
    }
}

// A machine made without a period ticks as a default Windows does; exact time is asked for.
TEST(TimerResolution, AMachineTicksEvery15625MicrosecondsUnlessExactTimeIsAskedFor)
{
    EXPECT_EQ(winsim::MachineConfig{}.timerResolutionMicroseconds, DEFAULT_PERIOD_US);
    for (const bool exact : {false, true}) {
        winsim::MachineConfig config;
        if (exact) {
            config.timerResolutionMicroseconds = 0;
        }
        winsim::Machine machine(config);
        uint64_t sleptUntil = 0;
        DWORD ticks = 0;
        winsim::ProcessOptions options;
        options.image = L"C:\\test\\program.exe";
        options.main = [&] {
            const DWORD before = GetTickCount();
            Sleep(50);
            sleptUntil = Now();
            ticks = GetTickCount() - before;
            return 0;
        };
        machine.StartProcess(options);
        machine.Run(2000);
        // The fourth tick is at 62.5 ms: the clock shows it as 63, while the tick count drops the
        // fraction and gives 62.
        EXPECT_EQ(sleptUntil, exact ? 50u : 63u) << (exact ? "exact" : "default");
        EXPECT_EQ(ticks, exact ? 50u : 62u) << (exact ? "exact" : "default");
    }
}

TEST(TimerResolution, ZeroTimeOutsDoNotWaitForATick)
{
    // The start at 10 lies inside a tick, so a call that waited for the next one would record 16.
    // The 258 is WAIT_TIMEOUT.
    auto log = RunProgram(DEFAULT_PERIOD_US, 10, [](std::vector<std::string>& log) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        log.push_back(std::to_string(WaitForSingleObject(event, 0)) + "@" + std::to_string(Now()));
        Sleep(0);
        log.push_back("slept@" + std::to_string(Now()));
        CloseHandle(event);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"258@10", "slept@10"}));
}

TEST(TimerResolution, TheTickCountMovesInWholePeriods)
{
    struct Case {
        uint32_t period;
        std::vector<std::string> expected;
    };
    // At 16 the tick of 15.625 has passed and counts as 15; at 31 the next one, 31.25, is still
    // ahead; at 32 it counts as 31, and at 47 the tick of 46.875 counts as 46.
    const Case cases[] = {
        {0, {"0@0", "15@15", "16@16", "31@31", "32@32", "47@47"}},
        {DEFAULT_PERIOD_US, {"0@0", "0@15", "15@16", "15@31", "31@32", "46@47"}},
    };
    for (const auto& c : cases) {
        auto log = RunProgram(c.period, 0, [](std::vector<std::string>& log) {
            const DWORD boot = GetTickCount();
            for (uint64_t at : {0, 15, 16, 31, 32, 47}) {
                // Polling moves the clock on by single milliseconds. Sleep would not do, since it
                // ends at ticks and would step over moments such as 15 and 31.
                while (Now() < at) {
                    MSG message;
                    PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);   // a millisecond of polling
                }
                log.push_back(std::to_string(GetTickCount() - boot) + "@" + std::to_string(Now()));
                // The left side is computed in 64 bits and the right in 32, so they agree only
                // while the count itself fits in 32 bits.
                log.back() += GetTickCount64() - boot == GetTickCount() - boot ? "" : " (64-bit count differs)";
            }
        });
        EXPECT_EQ(log, c.expected) << c.period;
    }
}

// Each period of a window timer starts at the tick that ended the last one: 50 ms periods take
// four ticks of 15.625 ms, and six of them about 375 ms rather than 300.
TEST(TimerResolution, EachTimerPeriodEndsAtATick)
{
    struct Case {
        uint32_t period;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"50", "100", "150", "200", "250", "300"}},
        {DEFAULT_PERIOD_US, {"63", "125", "188", "250", "313", "375"}},
    };
    for (const auto& c : cases) {
        auto log = RunProgram(c.period, 0, [](std::vector<std::string>& log) {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof(windowClass);
            windowClass.lpfnWndProc = DefWindowProcW;
            windowClass.lpszClassName = L"Ticking";
            RegisterClassExW(&windowClass);
            HWND window = CreateWindowExW(0, L"Ticking", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
            SetTimer(window, 1, 50, nullptr);
            MSG message;
            // The size is tested first, so no seventh message is waited for once six are logged.
            while (log.size() < 6 && GetMessageW(&message, nullptr, 0, 0) > 0) {
                if (message.message == WM_TIMER) {
                    log.push_back(std::to_string(Now()));
                }
            }
            KillTimer(window, 1);
            DestroyWindow(window);
        });
        EXPECT_EQ(log, c.expected) << c.period;
    }
}

// The system time moves with the timer's ticks too: processes started within one tick share
// their creation time, which is that tick's.
TEST(TimerResolution, ProcessCreationTimesMoveInWholePeriods)
{
    struct Case {
        uint32_t period;
        std::vector<uint64_t> expectedMicroseconds;
    };
    const Case cases[] = {
        {0, {0, 10000, 15000, 16000, 31000, 32000}},
        {DEFAULT_PERIOD_US, {0, 0, 0, 15625, 15625, 31250}},
    };
    for (const auto& c : cases) {
        winsim::MachineConfig config;
        config.timerResolutionMicroseconds = c.period;
        winsim::Machine machine(config);
        std::vector<uint64_t> created;
        for (uint64_t at : {0, 10, 15, 16, 31, 32}) {
            // Run takes a duration, so the target is made relative to the clock. The moments must
            // ascend, because the subtraction is unsigned.
            machine.Run(at - machine.Now());
            winsim::ProcessOptions options;
            options.image = L"C:\\test\\program.exe";
            options.main = [] { return 0; };
            created.push_back(machine.StartProcess(options).creationTime);
        }
        machine.RunUntilIdle();
        std::vector<uint64_t> sinceFirst;
        for (uint64_t time : created) {
            // Creation times count units of 100 ns, so ten make a microsecond. Subtracting the
            // first one, taken at time 0, removes the calendar date.
            sinceFirst.push_back((time - created[0]) / 10);
        }
        EXPECT_EQ(sinceFirst, c.expectedMicroseconds) << c.period;
    }
}

}  // namespace
