// The rotation worker end to end, as timed journals: the rotation guard held at 0 around the mode
// change, the 50 ms pause and the 1250 ms settle, requests the display already satisfies,
// cancels, a request while a worker runs, and workers that cannot start.
#include <gtest/gtest.h>

#include <winsim/sim_display.h>

#include "support/ExactTime.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

constexpr char GUARD_0[] = "firmware method=device_ctrl device_id=327697 ctrl_param=0";
constexpr char GUARD_1[] = "firmware method=device_ctrl device_id=327697 ctrl_param=1";
constexpr char PORTRAIT_90[] = "display width=800 height=1280 orientation=1 flags=9";
constexpr char PORTRAIT_270[] = "display width=800 height=1280 orientation=3 flags=9";
constexpr char LANDSCAPE_0[] = "display width=1280 height=800 orientation=0 flags=9";
constexpr char LANDSCAPE_180[] = "display width=1280 height=800 orientation=2 flags=9";

std::string At(uint64_t time, const char* text) { return std::to_string(time) + " " + text; }

// What the worker does to the world: the guard device and the display, from `origin` on.
std::vector<std::string> WorkerEffects(const winsim::Machine& machine, uint64_t origin)
{
    return JournalOf(machine)
        .Since(origin)
        .Of({"firmware", "display", "display rejected"})
        .Where([](const winsim::JournalEntry& entry) {
            return entry.event != "firmware" || entry.Field("method") == "device_ctrl";
        })
        .Timed();
}

class Rotation : public ::testing::Test {
protected:
    void Start(DWORD orientation = 0)
    {
        SetDisplay(machine_, orientation);
        agent_ = &StartAgent(machine_);
        machine_.Run(1000);
        origin_ = machine_.Now();
    }
    void TearDown() override
    {
        if (agent_ != nullptr) {
            EXPECT_TRUE(EndProgram(machine_, *agent_));
            EXPECT_NO_LEAKS(*agent_);
        }
    }

    // A request as the sensor side posts it, at `at` ms after the origin.
    void RequestAt(uint64_t at, LONG target, LONG alternate)
    {
        machine_.Run(origin_ + at - machine_.Now());
        PostMessageW(AgentWindow(machine_), WM_ORIENTATION_REQUEST, static_cast<WPARAM>(target),
                     static_cast<LPARAM>(alternate));
    }

    void RunTo(uint64_t at) { machine_.Run(origin_ + at - machine_.Now()); }

    std::vector<std::string> Effects() const { return WorkerEffects(machine_, origin_); }

    // The rotation worker's pause, settle and waits are pinned in exact milliseconds.
    winsim::Machine machine_{tavik::test::ExactTime()};
    winsim::Process* agent_ = nullptr;
    uint64_t origin_ = 0;
};

struct TurnCase {
    const char* name;
    DWORD display;
    LONG target;
    LONG alternate;
    const char* mode;   // null: the display already satisfies the request
};

TEST(RotationTurns, QuarterTurnsSwapWidthAndHeightHalfTurnsKeepThem)
{
    const TurnCase cases[] = {
        {"0 to 90", 0, 1, -1, PORTRAIT_90},
        {"0 to 180", 0, 2, -1, LANDSCAPE_180},
        {"0 to 270", 0, 3, 2, PORTRAIT_270},
        {"90 to 0", 1, 0, -1, LANDSCAPE_0},
        {"270 to 90", 3, 1, -1, PORTRAIT_90},
        {"180 to 270", 2, 3, -1, PORTRAIT_270},
        {"180 to 0", 2, 0, 3, LANDSCAPE_0},
        {"the display shows the target", 2, 2, -1, nullptr},
        {"the display shows the alternate", 3, 1, 3, nullptr},
        {"the display shows the alternate 0", 0, 3, 0, nullptr},
    };
    for (const auto& c : cases) {
        // The rotation worker's pause, settle and waits are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        SetDisplay(machine, c.display);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        const uint64_t origin = machine.Now();
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, static_cast<WPARAM>(c.target),
                     static_cast<LPARAM>(c.alternate));
        machine.Run(3000);
        std::vector<std::string> expected;
        if (c.mode != nullptr) {
            expected = {At(300, GUARD_0), At(350, c.mode), At(1600, GUARD_1)};
        }
        EXPECT_SEQUENCE(expected, WorkerEffects(machine, origin)) << c.name;
        // The worker ended by itself; the debounce timer was stopped when it started.
        EXPECT_EQ(JournalOf(machine).Since(origin).Of({"KillTimer"}).Entries().size(), 1u) << c.name;
        EXPECT_TRUE(EndProgram(machine, agent)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

TEST_F(Rotation, ASteadyNewAttitudeTurnsTheDisplayOnce)
{
    auto& platform = winsim::SensorPlatform::Of(machine_);
    platform.Add(Accelerometer("a", 1, -1.0, 0.0, 0.0));
    Start(0);
    // The sensor reports every 100 ms; the tablet is turned at 0 and then held.
    for (uint64_t at = 0; at <= 3000; at += 100) {
        RunTo(at);
        platform.Report("a", 0.0, -1.0, 0.1);
    }
    RunTo(5000);
    EXPECT_SEQUENCE((std::vector<std::string>{At(300, GUARD_0), At(350, PORTRAIT_90), At(1600, GUARD_1)}), Effects());
    EXPECT_EQ(machine_.display.orientation, 1u);
}

TEST_F(Rotation, ASessionLockDuringThePauseSkipsTheChangeButReleasesTheGuard)
{
    Start(0);
    RequestAt(0, 1, -1);
    RunTo(320);
    machine_.FirstSession().Lock();
    RunTo(3000);
    EXPECT_SEQUENCE((std::vector<std::string>{At(300, GUARD_0), At(320, GUARD_1)}), Effects());
    EXPECT_EQ(machine_.display.orientation, 0u);
}

// Windows sends WM_DISPLAYCHANGE to every top-level window, the agent's own included, before
// the mode change returns. A lock that makes the main thread wait for the worker while the
// worker is still inside that change must not leave the two waiting for each other.
TEST_F(Rotation, ASessionLockWhileTheNewModeIsBroadcastEndsTheWorker)
{
    Start(0);
    // A program that takes 200 ms over the new mode, and is asked before the agent.
    winsim::ProgramWindowOptions slow;
    slow.className = L"SlowToRepaint";
    slow.handler = [](HWND, UINT message, WPARAM, LPARAM, bool&) -> LRESULT {
        if (message == WM_DISPLAYCHANGE) {
            Sleep(200);
        }
        return 0;
    };
    winsim::CreateProgramWindow(slow);
    RequestAt(0, 1, -1);
    RunTo(400);
    machine_.FirstSession().Lock();
    RunTo(3000);
    // The broadcast ends at 550; the cancelled settle lets the guard go at once.
    EXPECT_SEQUENCE((std::vector<std::string>{At(300, GUARD_0), At(350, PORTRAIT_90), At(550, GUARD_1)}), Effects());
    machine_.FirstSession().Unlock();
    machine_.Run(100);
}

TEST_F(Rotation, ASessionLockDuringTheSettleEndsItAtOnce)
{
    Start(0);
    RequestAt(0, 2, -1);
    RunTo(1000);
    machine_.FirstSession().ConsoleDisconnect();
    RunTo(3000);
    EXPECT_SEQUENCE((std::vector<std::string>{At(300, GUARD_0), At(350, LANDSCAPE_180), At(1000, GUARD_1)}),
                    Effects());
}

TEST_F(Rotation, ShutDownDuringTheSettleJoinsTheWorkerBeforeTheSensorsStop)
{
    auto& platform = winsim::SensorPlatform::Of(machine_);
    platform.Add(Accelerometer("a", 1, -1.0, 0.0, 0.0));
    Start(0);
    RequestAt(0, 1, -1);
    RunTo(1000);
    winsim::Process* agent = agent_;
    agent_ = nullptr;
    EXPECT_TRUE(EndProgram(machine_, *agent));
    EXPECT_NO_LEAKS(*agent);
    const auto order =
        JournalOf(machine_)
            .Since(origin_)
            .Of({"firmware", "sensor unsubscribe", "ProcessExit"})
            .Where([](const winsim::JournalEntry& entry) { return entry.Field("method") != "device_status"; })
            .Timed();
    EXPECT_SEQUENCE((std::vector<std::string>{At(300, GUARD_0), At(1000, GUARD_1), "1000 sensor unsubscribe id=a",
                                              "1000 ProcessExit image=TavikCtrl.exe code=0"}),
                    order);
}

TEST_F(Rotation, ARequestWhileAWorkerRunsWaitsSixTicksFromItsEnd)
{
    Start(0);
    RequestAt(0, 1, -1);
    // Its debounce ticks at 575, 625, ... and reaches six at 825, while the first worker settles.
    RequestAt(525, 0, -1);
    RunTo(5000);
    // The first worker ends at 1600; ticks 1625 to 1875 start the second.
    EXPECT_SEQUENCE((std::vector<std::string>{At(300, GUARD_0), At(350, PORTRAIT_90), At(1600, GUARD_1),
                                              At(1875, GUARD_0), At(1925, LANDSCAPE_0), At(3175, GUARD_1)}),
                    Effects());
    const auto debounce = JournalOf(machine_)
                              .Since(origin_)
                              .Of({"SetTimer", "KillTimer"})
                              .Where([](const winsim::JournalEntry& entry) {
                                  return entry.Field("id") == std::to_string(TIMER_ROTATION_DEBOUNCE);
                              })
                              .Timed(&winsim::JournalEntry::event);
    EXPECT_SEQUENCE((std::vector<std::string>{"0 SetTimer", "300 KillTimer", "525 SetTimer", "1875 KillTimer"}),
                    debounce);
}

TEST_F(Rotation, ARequestTheDisplayAlreadySatisfiesEndsTheWorkerAtOnce)
{
    Start(1);
    RequestAt(0, 1, -1);
    // That worker found nothing to do and left the count alone; the next request is debounced
    // from its own arrival.
    RequestAt(320, 0, -1);
    RunTo(3000);
    EXPECT_SEQUENCE((std::vector<std::string>{At(620, GUARD_0), At(670, LANDSCAPE_0), At(1920, GUARD_1)}), Effects());
}

struct StartFailure {
    const char* name;
    const char* function;
};

TEST(RotationFailures, AWorkerThatCannotStartLeavesNoMarkBehind)
{
    const StartFailure cases[] = {
        {"no cancel event", "CreateEventW"},
        {"no thread", "CreateThread"},
    };
    for (const auto& c : cases) {
        // The rotation worker's pause, settle and waits are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        bool failing = true;
        machine.faults[c.function] = [&failing, &agent](winsim::Process& process) {
            return failing && &process == &agent;
        };
        const uint64_t origin = machine.Now();
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, -1);
        machine.Run(1000);
        EXPECT_EQ(machine.display.orientation, 0u) << c.name;
        // The request was dropped with its debounce; the next one rotates.
        failing = false;
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, -1);
        machine.Run(3000);
        const auto effects =
            JournalOf(machine)
                .Since(origin)
                .Of({"firmware", "display"})
                .Where([](const winsim::JournalEntry& entry) { return entry.Field("method") != "device_status"; })
                .Timed();
        EXPECT_SEQUENCE((std::vector<std::string>{At(1300, GUARD_0), At(1350, PORTRAIT_90), At(2600, GUARD_1)}),
                        effects)
            << c.name;
        EXPECT_TRUE(EndProgram(machine, agent)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

TEST_F(Rotation, TheWorkerGoesOnWhenCOMOrTheModeChangeFails)
{
    Start(0);
    // Without COM on the worker's thread the firmware cannot be reached; the display turns.
    winsim::Process* agent = agent_;
    machine_.faults["CoInitializeEx"] = [agent](winsim::Process& process) { return &process == agent; };
    RequestAt(0, 1, -1);
    RunTo(2000);
    machine_.faults.clear();
    // A mode the display refuses: the settle and the guard's release happen all the same.
    machine_.faults["ChangeDisplaySettingsExW"] = [](winsim::Process&) { return true; };
    RequestAt(2000, 0, -1);
    RunTo(4000);
    machine_.faults.clear();
    EXPECT_SEQUENCE((std::vector<std::string>{
                        At(350, PORTRAIT_90),
                        At(2300, GUARD_0),
                        "2350 display rejected result=-1 fields=1572992 width=1280 height=800 orientation=0",
                        At(3600, GUARD_1),
                    }),
                    Effects());
}

TEST_F(Rotation, AModeThatCannotBeReadIsNotChangedAndTheGuardComesBack)
{
    Start(1);
    machine_.faults["EnumDisplaySettingsExW"] = [](winsim::Process&) { return true; };
    RequestAt(0, 2, -1);
    RunTo(2000);
    machine_.faults.clear();
    // No mode is asked for, least of all a 0x0 one.
    EXPECT_SEQUENCE((std::vector<std::string>{At(300, GUARD_0), At(350, GUARD_1)}), Effects());
    EXPECT_EQ(machine_.display.orientation, 1u);
}

// A driver that stores the new mode for the next start of Windows, or cannot store it, answers
// the change without turning the display: the worker lets the guard go after the settle as
// always, and nothing claims a turn.
TEST(RotationFailures, AChangeTheDriverDefersOrCannotStoreLeavesTheDisplayAndReleasesTheGuard)
{
    const std::pair<LONG, const char*> answers[] = {
        {DISP_CHANGE_RESTART, "350 display rejected result=1 fields=1572992 width=800 height=1280 orientation=1"},
        {DISP_CHANGE_NOTUPDATED, "350 display rejected result=-3 fields=1572992 width=800 height=1280 orientation=1"},
    };
    for (const auto& [answer, rejected] : answers) {
        // The rotation worker's pause, settle and waits are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        SetDisplay(machine, 0);
        winsim::StoredChangeAnswerOf(machine) = answer;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        const uint64_t origin = machine.Now();
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, static_cast<LPARAM>(-1));
        machine.Run(2000);
        EXPECT_SEQUENCE((std::vector<std::string>{At(300, GUARD_0), rejected, At(1600, GUARD_1)}),
                        WorkerEffects(machine, origin))
            << answer;
        EXPECT_EQ(machine.display.orientation, 0u) << answer;
        EXPECT_TRUE(EndProgram(machine, agent)) << answer;
        EXPECT_NO_LEAKS(agent) << answer;
    }
}

}  // namespace
