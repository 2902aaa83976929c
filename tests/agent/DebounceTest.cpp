// The rotation debounce of the agent's window procedure, and what session changes do to it.
#include <gtest/gtest.h>

#include "agent/AgentState.h"
#include "support/ExactTime.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

struct Request {
    uint64_t at;   // ms after the first request
    LONG target;
    LONG alternate;
};

// The debounce timer's starts and stops, as "time event", relative to `origin`.
std::vector<std::string> DebounceTimer(winsim::Machine& machine, uint64_t origin)
{
    return JournalOf(machine)
        .Since(origin)
        .Of({"SetTimer", "KillTimer"})
        .Where([](const winsim::JournalEntry& entry) {
            return entry.Field("id") == std::to_string(TIMER_ROTATION_DEBOUNCE);
        })
        .Timed(&winsim::JournalEntry::event);
}

// The agent posts these to itself; the test posts them as the elevated system would.
void PostRequest(winsim::Machine& machine, const Request& request)
{
    PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, static_cast<WPARAM>(request.target),
                 static_cast<LPARAM>(request.alternate));
}

struct DebounceCase {
    const char* name;
    std::vector<Request> requests;
    std::vector<std::string> expected;
};

TEST(Debounce, TheSameRequestMustStandForSixTicks)
{
    const DebounceCase cases[] = {
        {"one request", {{0, 1, -1}}, {"0 SetTimer", "300 KillTimer"}},
        {"repeated pair", {{0, 1, -1}, {100, 1, -1}}, {"0 SetTimer", "300 KillTimer"}},
        {"different target", {{0, 1, -1}, {100, 3, -1}},
         {"0 SetTimer", "100 SetTimer", "400 KillTimer"}},
        {"different alternate", {{0, 3, 0}, {120, 3, 2}},
         {"0 SetTimer", "120 SetTimer", "420 KillTimer"}},
        {"back and forth", {{0, 0, -1}, {50, 2, -1}, {100, 0, -1}},
         {"0 SetTimer", "50 SetTimer", "100 SetTimer", "400 KillTimer"}},
    };
    for (const auto& c : cases) {
        // Six ticks of the 50 ms debounce timer are pinned as exact 300 ms: the counting is the point.
        winsim::Machine machine(tavik::test::ExactTime());
        StartAgent(machine);
        machine.Run(1000);
        const uint64_t origin = machine.Now();
        for (const auto& request : c.requests) {
            machine.Run(origin + request.at - machine.Now());
            PostRequest(machine, request);
        }
        machine.Run(1000);
        EXPECT_SEQUENCE(c.expected, DebounceTimer(machine, origin)) << c.name;
    }
}

TEST(Debounce, LockingTheSessionDropsTheRequestBeingCounted)
{
    winsim::Machine machine;
    StartAgent(machine);
    machine.Run(1000);
    const uint64_t origin = machine.Now();
    PostRequest(machine, {0, 1, -1});
    machine.Run(100);
    machine.FirstSession().Lock();
    machine.Run(1000);
    EXPECT_SEQUENCE((std::vector<std::string>{"0 SetTimer", "100 KillTimer"}), DebounceTimer(machine, origin));
}

TEST(Debounce, ARequestQueuedBeforeTheLockIsStillDebounced)
{
    // The debounce's six ticks are pinned as exact 300 ms.
    winsim::Machine machine(tavik::test::ExactTime());
    StartAgent(machine);
    machine.Run(1000);
    const uint64_t origin = machine.Now();
    machine.FirstSession().ConsoleDisconnect();
    PostRequest(machine, {0, 2, -1});
    machine.Run(1000);
    // Only the senders look at the session state; the window procedure counts on.
    EXPECT_SEQUENCE((std::vector<std::string>{"0 SetTimer", "300 KillTimer"}), DebounceTimer(machine, origin));
}

constexpr uint64_t LATE_REQUEST_AT = 1000;

struct LateDebounceCase {
    const char* label;
    uint64_t lockAfter;   // ms after the request
    int postedTicks;      // WM_TIMER messages an elevated program posts after the lock
};

// A request is being counted when the session locks; the lock stops the count. A tick that
// comes afterwards (any elevated program can post one, and KillTimer leaves a tick that was
// already due in the queue) must not start the rotation on the locked session.
TEST(LateTimerTicks, ADebounceTickAfterALockStartsNoRotation)
{
    const LateDebounceCase cases[] = {
        {"ticks posted after the lock", 100, 6},
        {"the last tick of the count due as the lock comes", 300, 0},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(LATE_REQUEST_AT);
        HWND window = AgentWindow(machine);
        PostRequest(machine, {0, 1, -1});
        machine.Run(c.lockAfter);
        machine.FirstSession().Lock();
        machine.RunUntilIdle();
        for (int i = 0; i < c.postedTicks; ++i) {
            ASSERT_TRUE(PostAsAdministrator(machine, window, WM_TIMER, TIMER_ROTATION_DEBOUNCE, 0)) << c.label;
        }
        machine.Run(3000);
        EXPECT_TRUE(JournalOf(machine).Since(LATE_REQUEST_AT).Of({"firmware", "display"}).Texts().empty()) << c.label;
        EXPECT_EQ(machine.display.orientation, 0u) << c.label;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

struct StaleTickCase {
    const char* label;
    std::vector<Request> requests;
    std::vector<uint64_t> postedTicksAt;   // ms after the first request: a WM_TIMER another program posts
    std::vector<std::string> expected;
};

// The count needs the request to stand for a whole period per tick: a tick of the replaced
// period that was already due when the timer started again (it stays in the queue), or ticks
// that another elevated program posts, never start the rotation sooner than six periods after
// the request.
TEST(LateTimerTicks, TicksOfAnEarlierPeriodOrPostedByAnotherProgramBringNoRotationCloser)
{
    const StaleTickCase cases[] = {
        {"a tick due as the new request comes", {{0, 1, -1}, {150, 3, -1}}, {},
         {"0 SetTimer", "150 SetTimer", "450 KillTimer"}},
        {"six ticks posted just after the request", {{0, 1, -1}}, {5, 5, 5, 5, 5, 5},
         {"0 SetTimer", "300 KillTimer"}},
        {"a tick posted between each two real ones", {{0, 1, -1}}, {25, 75, 125, 175, 225, 275},
         {"0 SetTimer", "300 KillTimer"}},
        {"ticks posted after a new request", {{0, 1, -1}, {100, 2, -1}}, {101, 101, 101, 120, 180},
         {"0 SetTimer", "100 SetTimer", "400 KillTimer"}},
    };
    for (const auto& c : cases) {
        // Which tick belongs to which period is pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        HWND window = AgentWindow(machine);
        const uint64_t origin = machine.Now();
        size_t nextRequest = 0;
        size_t nextTick = 0;
        while (nextRequest < c.requests.size() || nextTick < c.postedTicksAt.size()) {
            const bool request = nextTick == c.postedTicksAt.size() ||
                                 (nextRequest < c.requests.size() &&
                                  c.requests[nextRequest].at <= c.postedTicksAt[nextTick]);
            const uint64_t at = request ? c.requests[nextRequest].at : c.postedTicksAt[nextTick];
            machine.Run(origin + at - machine.Now());
            if (request) {
                PostRequest(machine, c.requests[nextRequest++]);
            } else {
                ASSERT_TRUE(PostAsAdministrator(machine, window, WM_TIMER, TIMER_ROTATION_DEBOUNCE, 0)) << c.label;
                ++nextTick;
            }
        }
        machine.Run(1000);
        EXPECT_SEQUENCE(c.expected, DebounceTimer(machine, origin)) << c.label;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

}  // namespace
