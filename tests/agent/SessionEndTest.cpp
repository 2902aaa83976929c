// The end of the user's session reaches the agent as WM_QUERYENDSESSION and WM_ENDSESSION, after
// which Windows may end it at any moment: a rotation in progress gives the firmware's guard back
// first, and a touch-keyboard launch in progress leaves no scheduled task behind.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/latency.h>
#include <winsim/sim_taskschd.h>

#include "agent/InteractiveLaunch.h"
#include "support/ExactTime.h"
#include "support/Hotkeys.h"
#include "support/Orientation.h"

using namespace tavik::test;
namespace fw = winsim::firmware;

namespace {

constexpr char GUARD_0[] = "firmware method=device_ctrl device_id=327697 ctrl_param=0";
constexpr char GUARD_1[] = "firmware method=device_ctrl device_id=327697 ctrl_param=1";

struct RotationLogoffCase {
    const char* name;
    uint64_t logoffAt;   // ms after the request
    std::vector<std::string> effects;
};

TEST(SessionEnd, ALogoffDuringARotationGivesTheGuardBackBeforeTheAgentEnds)
{
    const RotationLogoffCase cases[] = {
        {"during the pause before the change", 320, {"300 " + std::string(GUARD_0), "320 " + std::string(GUARD_1)}},
        {"during the settle",
         1000,
         {"300 " + std::string(GUARD_0), "350 display width=1280 height=800 orientation=2 flags=9",
          "1000 " + std::string(GUARD_1)}},
    };
    for (const auto& c : cases) {
        // The rotation's steps against the logoff are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        SetDisplay(machine, 0);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        const uint64_t origin = machine.Now();
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 2, static_cast<LPARAM>(-1));
        machine.Run(c.logoffAt);
        machine.FirstSession().Logoff();
        EXPECT_TRUE(agent.ended) << c.name;
        EXPECT_EQ(agent.exitCode, winsim::Session::LOGOFF_EXIT_CODE) << c.name;
        const auto effects = JournalOf(machine)
                                 .Since(origin)
                                 .Of({"firmware", "display"})
                                 .Where([](const winsim::JournalEntry& entry) {
                                     return entry.event != "firmware" || entry.Field("method") == "device_ctrl";
                                 })
                                 .Timed();
        EXPECT_SEQUENCE(c.effects, effects) << c.name;
    }
}

// The write that gives the guard back takes 200 ms (a slow firmware): the agent's answer to the end
// of the session waits for it, so that the guard is back at 1 before the process is ended.
TEST(SessionEnd, ALogoffDuringTheSettleWaitsForASlowGuardRestore)
{
    // The settle and the guard's restore are pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    SetDisplay(machine, 0);
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    const uint64_t origin = machine.Now();
    PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 2, static_cast<LPARAM>(-1));
    machine.Run(1000);
    winsim::LatenciesOf(machine)["ExecMethod"] = 200;
    machine.FirstSession().Logoff();
    EXPECT_TRUE(agent.ended);
    EXPECT_SEQUENCE((std::vector<std::string>{"300 " + std::string(GUARD_0),
                                              "350 display width=1280 height=800 orientation=2 flags=9",
                                              "1200 " + std::string(GUARD_1), "1200 ProcessExit image=TavikCtrl.exe code=1073807364"}),
                    JournalOf(machine)
                        .Since(origin)
                        .Of({"firmware", "display", "ProcessExit"})
                        .Where([](const winsim::JournalEntry& entry) {
                            return entry.event != "firmware" || entry.Field("method") == "device_ctrl";
                        })
                        .Without("userapp.exe")
                        .Timed());
    EXPECT_EQ(fw::DeviceValue(machine, fw::DEVICE_ROTATION_GUARD), 1);
}

// The agent answers the end of the session and does nothing else on it.
TEST(SessionEnd, TheAgentAnswersTheEndOfTheSessionWithoutOtherEffects)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    const uint64_t origin = machine.Now();
    machine.FirstSession().Logoff();
    EXPECT_TRUE(agent.ended);
    EXPECT_SEQUENCE((std::vector<std::string>{"SendMessage to=Vantor Orla HotKey Ctrl Class msg=17 wParam=0 "
                                              "lParam=2147483648",
                                              "SendMessage to=Vantor Orla HotKey Ctrl Class msg=22 wParam=1 "
                                              "lParam=2147483648",
                                              "ProcessExit image=TavikCtrl.exe code=1073807364"}),
                    JournalOf(machine)
                        .Since(origin)
                        .Of({"SendMessage", "firmware", "task", "ProcessExit", "PostMessage", "display"})
                        .Without("userapp.exe")
                        .Texts());
}

struct LaunchLogoffCase {
    const char* name;
    uint64_t logoffAfterPress;
    uint64_t startDelayMs;      // of the Task Scheduler, from registration to the program's start
    uint64_t registerDelayMs;   // how long the registration takes
};

template <size_t N>
void RunLaunchLogoffCases(const LaunchLogoffCase (&cases)[N])
{
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::TaskScheduler(machine).startDelayMs = c.startDelayMs;
        winsim::TaskScheduler(machine).registerDelayMs = c.registerDelayMs;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(c.logoffAfterPress);
        machine.FirstSession().Logoff();
        EXPECT_TRUE(agent.ended) << c.name;
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty()) << c.name;
        const auto tasks = machine.journal.Texts({"task"});
        ASSERT_FALSE(tasks.empty()) << c.name;
        EXPECT_EQ(tasks.back().rfind("task action=delete", 0), 0u) << c.name;
    }
}

TEST(SessionEnd, ALogoffDuringATouchKeyboardLaunchLeavesNoTaskRegistered)
{
    const LaunchLogoffCase cases[] = {
        {"while the task is being registered", 50, 300, 200},
        {"before the program starts", 100, 300, 0},
        {"as the program starts", 300, 300, 0},
        {"while the state is polled", 320, 300, 0},
        {"a scheduler that never starts the program in time", 100, 60'000, 0},
    };
    RunLaunchLogoffCases(cases);
}

// The main thread is still waiting for the launch worker when the session ends: the wait answers
// the end of the session, and the worker, once its slow registration returns, deletes the task
// at once instead of waiting for the program.
TEST(SessionEnd, ALogoffAfterASlowRegistrationLeavesNoTaskRegistered)
{
    const LaunchLogoffCase cases[] = {
        {"a slow registration and a late start", 10, 60'000, 4000},
        {"a registration that ends as the session ends", 10, 60'000, 4400},
    };
    RunLaunchLogoffCases(cases);
}

// An installer's restart manager asks a program that holds files it replaces to close, as
// Windows asks at the end of the session but with ENDSESSION_CLOSEAPP: the session goes on, so
// the agent takes the session-end steps and then ends as a close ends it.
void SendCloseAppRequest(winsim::Machine& machine, HWND window)
{
    machine.ActAs(nullptr);
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 5000, &answer);
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 5000, &answer);
}

struct CloseAppCase {
    const char* name;
    bool rotate;          // an orientation request 1 s before the request to close
    bool pressKeyboard;   // a keyboard key 100 ms before it, with a scheduler that never starts the program
};

TEST(SessionEnd, ARequestToCloseTheProgramEndsTheAgentAfterTheSessionEndSteps)
{
    const CloseAppCase cases[] = {
        {"an idle agent", false, false},
        {"during the settle of a rotation", true, false},
        {"during a touch-keyboard launch", false, true},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        SetDisplay(machine, 0);
        winsim::TaskScheduler(machine).startDelayMs = 60'000;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        if (c.rotate) {
            PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 2, static_cast<LPARAM>(-1));
            machine.Run(1000);
        }
        if (c.pressKeyboard) {
            BroadcastHotkey(machine, HOTKEY_KEYBOARD);
            machine.Run(100);
        }
        SendCloseAppRequest(machine, AgentWindow(machine));
        machine.RunUntil([&agent] { return agent.ended; }, 10'000);
        ASSERT_TRUE(agent.ended) << c.name;
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty()) << c.name;
        const auto guard = JournalOf(machine)
                               .Of({"firmware"})
                               .Where([](const winsim::JournalEntry& entry) {
                                   return entry.Field("method") == "device_ctrl";
                               })
                               .Texts();
        if (c.rotate) {
            EXPECT_SEQUENCE((std::vector<std::string>{GUARD_0, GUARD_1}), guard) << c.name;
        } else {
            EXPECT_TRUE(guard.empty()) << c.name;
        }
    }
}

// Windows gives the agent about five seconds for WM_ENDSESSION. A rotation worker stuck in a mode
// change that never returns must not use them up before a touch-keyboard launch is told that the
// session ends: the launch deletes its task at its next look, shortly after the logoff, wherever
// the logoff falls in the worker's polls.
TEST(SessionEnd, AStuckRotationDoesNotKeepALaunchFromDeletingItsTask)
{
    for (uint64_t logoffAfterKey : {100u, 130u, 175u, 1000u, 3000u}) {
        winsim::Machine machine;
        SetDisplay(machine, 0);
        winsim::TaskScheduler(machine).startDelayMs = 60'000;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        winsim::LatenciesOf(machine)["ChangeDisplaySettingsExW"] = winsim::NEVER_RETURNS;
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, static_cast<LPARAM>(-1));
        machine.Run(500);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(logoffAfterKey);
        ASSERT_FALSE(winsim::ScheduledTasks(machine).empty()) << logoffAfterKey;
        const uint64_t logoff = machine.Now();
        machine.FirstSession().Logoff();
        EXPECT_TRUE(agent.ended) << logoffAfterKey;
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty()) << logoffAfterKey;
        const auto deletions = machine.journal.Select({"task"});
        ASSERT_FALSE(deletions.empty()) << logoffAfterKey;
        EXPECT_EQ(deletions.back().Field("action"), "delete") << logoffAfterKey;
        EXPECT_LE(deletions.back().time - logoff, 100u) << logoffAfterKey;
    }
}

// A mode change that takes 3 s and a registration that hangs: the stop of the rotation and the
// wait for the launch share the one deadline, so that the agent answers WM_ENDSESSION within
// Windows' five seconds.
TEST(SessionEnd, ASlowModeChangeAndAHungRegistrationShareTheDeadline)
{
#if defined(__SANITIZE_ADDRESS__)
    // The launch worker holds the Task Scheduler's objects inside the hung registration when the
    // process ends, which winsim does not free with a killed thread as Windows would.
    GTEST_SKIP();
#endif
    // The shared deadline is pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    SetDisplay(machine, 0);
    winsim::TaskScheduler(machine).registerDelayMs = 600'000;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    winsim::LatenciesOf(machine)["ChangeDisplaySettingsExW"] = 3000;
    PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, static_cast<LPARAM>(-1));
    machine.Run(400);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(100);
    const uint64_t logoff = machine.Now();
    machine.FirstSession().Logoff();
    ASSERT_TRUE(agent.ended);
    const auto exits = machine.journal.Select({"ProcessExit"});
    ASSERT_FALSE(exits.empty());
    EXPECT_LE(exits.back().time - logoff, uint64_t{SESSION_END_WAIT_MS});
    EXPECT_EQ(fw::DeviceValue(machine, fw::DEVICE_ROTATION_GUARD), 1);
}

// Windows asks the windows of a session one after the other; the agent, asked first, goes on
// running until the last has answered. Its sensor watch still reports a turned tablet meanwhile,
// and a rotation started then would be cut off in its settle with the firmware's guard at 0:
// after WM_ENDSESSION no rotation starts, as after a lock.
TEST(SessionEnd, NoRotationStartsOnceTheSessionHasEnded)
{
    winsim::Machine machine;
    SetDisplay(machine, 0);
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.Add(Accelerometer("a", 1, -1.0, 0.0, 0.0));
    StartAgent(machine);
    machine.Run(1000);
    const uint64_t origin = machine.Now();
    machine.ActAs(nullptr);
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(AgentWindow(machine), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
    SendMessageTimeoutW(AgentWindow(machine), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
    for (int report = 0; report < 30; ++report) {
        platform.Report("a", 0.0, -1.0, 0.1);
        machine.Run(100);
    }
    EXPECT_SEQUENCE(std::vector<std::string>{}, JournalOf(machine)
                                                    .Since(origin)
                                                    .Of({"firmware", "display"})
                                                    .Where([](const winsim::JournalEntry& entry) {
                                                        return entry.event != "firmware" ||
                                                               entry.Field("method") == "device_ctrl";
                                                    })
                                                    .Timed());
    EXPECT_EQ(machine.display.orientation, 0u);
}

// A launch worker still waits for a scheduler that never starts the program when the agent is
// closed: the shut-down tells it to end and waits for it, so that its task does not stay
// registered for good.
TEST(SessionEnd, ACloseWhileALaunchWorkerIsOutLeavesNoTaskRegistered)
{
    winsim::Machine machine;
    winsim::TaskScheduler(machine).registerDelayMs = 11'000;
    winsim::TaskScheduler(machine).startDelayMs = 86'400'000;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(13'000);
    ASSERT_FALSE(winsim::ScheduledTasks(machine).empty());
    ASSERT_TRUE(EndProgram(machine, agent, 10'000));
    EXPECT_EQ(agent.exitCode, 0u);
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    EXPECT_NO_LEAKS(agent);
}

}  // namespace


namespace {

// A shutdown that another program refused, or that the user cancelled in the list of programs
// that block it, goes on as an ordinary session: the keyboard key opens the touch keyboard again
// and a turned tablet turns the display, without waiting for an unlock.
struct CancelledEndCase {
    const char* name;
    LPARAM reason;            // lParam of both messages
    bool endSessionTrue;      // WM_ENDSESSION(TRUE) came (and then nothing: the session went on)
    uint64_t waitAfterMs;     // before the key and the reports
};

TEST(SessionEnd, AfterACancelledEndTheAgentWorksOn)
{
    const CancelledEndCase cases[] = {
        {"a logoff refused by another program", ENDSESSION_LOGOFF, false, 100},
        {"a shutdown refused by another program", 0, false, 100},
        {"a request to close refused by another program", ENDSESSION_CLOSEAPP, false, 100},
        {"a shutdown cancelled after WM_ENDSESSION(TRUE)", 0, true, 61'000},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        SetDisplay(machine, 0);
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1, -1.0, 0.0, 0.0));
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        machine.ActAs(nullptr);
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(AgentWindow(machine), WM_QUERYENDSESSION, 0, c.reason, SMTO_NORMAL, 5000, &answer);
        SendMessageTimeoutW(AgentWindow(machine), WM_ENDSESSION, c.endSessionTrue ? TRUE : FALSE, c.reason,
                            SMTO_NORMAL, 5000, &answer);
        machine.Run(c.waitAfterMs);
        ASSERT_FALSE(agent.ended) << c.name;
        const uint64_t origin = machine.Now();
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(3000);
        for (int report = 0; report < 30; ++report) {
            platform.Report("a", 0.0, -1.0, 0.1);
            machine.Run(100);
        }
        const auto tasks = JournalOf(machine).Since(origin).Of({"task"}).Texts();
        ASSERT_FALSE(tasks.empty()) << c.name;
        EXPECT_EQ(tasks.front().rfind("task action=register", 0), 0u) << c.name;
        EXPECT_NE(machine.display.orientation, 0u) << c.name;
    }
}

}  // namespace
