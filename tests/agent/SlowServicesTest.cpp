// The agent when system services are slow or hung (winsim/latency.h), as on a tablet that has
// just booted or resumed: the read of the rotation lock while a session lock, a hotkey and the
// stop arrive, a late answer of the firmware, and sensor reports while another thread of the
// agent is inside a slow call of the Sensor API.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/latency.h>

#include "support/ExactTime.h"
#include "support/Hotkeys.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

constexpr uint64_t NEVER = winsim::NEVER_RETURNS;
constexpr char LOCK_READ[] = "firmware method=device_status device_id=524323";
// A block of the process heap, whichever function took it.
constexpr char HEAP_BLOCK[] = "heap block x1";

// What the agent does to the world from `origin` on: its firmware calls, its window's end and its
// process's end, and the session's changes, as "<ms after origin> <text>".
std::vector<std::string> AgentTimeline(winsim::Machine& machine, uint64_t origin)
{
    return JournalOf(machine)
        .Since(origin)
        .Of({"firmware", "DestroyWindow", "ProcessExit", "SessionChange", "SendMessage", "display"})
        .Without("app.exe")
        .Where([](const winsim::JournalEntry& entry) {
            return entry.event != "SendMessage" || entry.Field("to") == "Vantor Orla HotKey Ctrl Class";
        })
        .Timed();
}

struct SlowReadCase {
    const char* name;
    uint64_t readMs;   // how long each firmware method call of the agent takes
    bool logoff;       // the stop is the end of the session, else WM_CLOSE from an elevated peer
    std::vector<std::string> timeline;
};

// What the reading thread holds while it is inside the method's execution: the process ends
// with it there and gives it all back, as Windows does with a process's memory.
const std::vector<std::string> HELD_BY_THE_READER = {"BSTR x2", "COM IWbemClassObject x3", "COM IWbemLocator x1",
                                                     "COM IWbemServices x1"};

// The rotation lock key starts a read of the lock; 1 s later the session is locked, at 2 s the
// key comes again (ignored: the session no longer has the input desktop), at 3 s the stop. A
// slow or hung firmware holds the main thread 5 s at most: then the queued messages run in
// their order and the agent ends, its reading thread with it. Messages sent to the agent (the
// session's end) are answered while it waits, so the end of the session does not wait for it.
TEST(SlowFirmware, ALockAKeyAndTheStopDuringASlowReadOfTheRotationLock)
{
    const std::string lock = "1000 SessionChange session=1 code=7";
    const std::string destroyed = " DestroyWindow window=Vantor Orla HotKey Ctrl Class";
    const std::string queryEnd = " SendMessage to=Vantor Orla HotKey Ctrl Class msg=17 wParam=0 lParam=2147483648";
    const std::string endSession = " SendMessage to=Vantor Orla HotKey Ctrl Class msg=22 wParam=1 lParam=2147483648";
    const std::string loggedOff = " ProcessExit image=TavikCtrl.exe code=1073807364";
    const std::string closed = " ProcessExit image=TavikCtrl.exe code=0";
    const SlowReadCase cases[] = {
        {"a quick firmware", 0, false, {"0 " + std::string(LOCK_READ), lock, "3000" + destroyed, "3000" + closed}},
        {"20 s", 20000, false, {lock, "5000" + destroyed, "5000" + closed}},
        {"never", NEVER, false, {lock, "5000" + destroyed, "5000" + closed}},
        {"a quick firmware, the session ends", 0, true,
         {"0 " + std::string(LOCK_READ), lock, "3000" + queryEnd, "3000" + endSession, "3000" + loggedOff}},
        {"20 s, the session ends", 20000, true, {lock, "3000" + queryEnd, "3000" + endSession, "3000" + loggedOff}},
        {"never, the session ends", NEVER, true, {lock, "3000" + queryEnd, "3000" + endSession, "3000" + loggedOff}},
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The reading thread is still inside the firmware call when the process ends, holding
        // WMI's objects. Windows frees them with the process; winsim gives a killed thread's COM
        // objects no such treatment, and LeakSanitizer would report them.
        if (c.readMs != 0) {
            continue;
        }
#endif
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        ASSERT_NE(AgentWindow(machine), nullptr) << c.name;
        winsim::LatenciesOf(machine)["ExecMethod"] = c.readMs;
        const uint64_t origin = machine.Now();
        BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
        machine.Run(1000);
        machine.FirstSession().Lock();
        machine.Run(1000);
        BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
        machine.Run(1000);
        if (c.logoff) {
            machine.FirstSession().Logoff();
        } else {
            PostAsAdministrator(machine, AgentWindow(machine), WM_CLOSE, 0, 0);
        }
        EXPECT_TRUE(machine.RunUntil([&agent] { return agent.ended; }, 60000)) << c.name;
        EXPECT_SEQUENCE(c.timeline, AgentTimeline(machine, origin)) << c.name;
        if (!c.logoff) {
            EXPECT_EQ(agent.leaksAtExit, c.readMs != 0 ? HELD_BY_THE_READER : std::vector<std::string>{}) << c.name;
        }
    }
}

struct LateAnswerCase {
    const char* name;
    bool atStartUp;             // else at the rotation lock key
    bool lockedMeanwhile;       // the session is locked before the answer comes
    std::vector<std::string> effects;
};

// The firmware answers a read of the lock 20 s late, with rotation free. The agent holds
// rotation locked meanwhile; at 1 s the tablet is turned upright, at 2 s the rotation lock key
// comes again and is served by the read under way (no second read), and when the answer comes
// the agent takes it and follows the tablet's attitude, unless the session is locked by then.
TEST(SlowFirmware, ALateAnswerOfTheFirmwareStillFreesRotation)
{
    const std::string read = "20000 " + std::string(LOCK_READ);
    const LateAnswerCase cases[] = {
        {"at start-up", true, false, {read, "20000 request 1 -1"}},
        {"at the key", false, false, {read, "20000 request 1 -1"}},
        {"at the key, locked meanwhile", false, true, {"3000 SessionChange session=1 code=7", read}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        SetDisplay(machine, 0);
        winsim::firmware::SetRotationLock(machine, 1);
        winsim::SensorPlatform::Of(machine).Add(Accelerometer("a", 1));
        OrientationMessages messages(machine);
        auto& latencies = winsim::LatenciesOf(machine);
        if (c.atStartUp) {
            winsim::firmware::SetRotationLock(machine, winsim::firmware::LOCK_FREE);
            latencies["ExecMethod"] = 20000;
        }
        winsim::Process& agent = StartAgent(machine);
        machine.Run(10);
        uint64_t origin = 0;
        if (!c.atStartUp) {
            machine.Run(990);
            winsim::firmware::SetRotationLock(machine, winsim::firmware::LOCK_FREE);
            latencies["ExecMethod"] = 20000;
            origin = machine.Now();
            messages.Restart();
            BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
            machine.Run(10);
        }
        // Only the read is slow; the rotation's own firmware calls are quick.
        latencies.clear();
        machine.Run(origin + 1000 - machine.Now());
        winsim::SensorPlatform::Of(machine).Report("a", 0.0, -1.0, 0.0);
        machine.Run(1000);
        BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
        machine.Run(1000);
        if (c.lockedMeanwhile) {
            machine.FirstSession().Lock();
        }
        machine.Run(origin + 21000 - machine.Now());
        std::vector<std::string> effects =
            JournalOf(machine)
                .Since(origin)
                .Of({"firmware", "SessionChange"})
                .Where([](const winsim::JournalEntry& entry) { return entry.Field("method") != "device_ctrl"; })
                .Timed();
        for (const auto& text : messages.Texts()) {
            effects.push_back(text);
        }
        EXPECT_SEQUENCE(c.effects, effects) << c.name;
        EXPECT_TRUE(EndProgram(machine, agent, 1000)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

}  // namespace

namespace {

struct SlowSensorCase {
    const char* name;
    const char* slowCall;   // takes 20 s from the origin on
    bool asleep;            // the watch sleeps and the wake key wakes it at the origin
    std::vector<std::string> timeline;   // subscriptions and the display
    std::vector<std::string> requests;   // as the agent posts them to its window
};

// A sensor arrives, or reports, while another thread of the agent is inside a slow call of the
// Sensor API: the enumeration of a wake, which holds the main thread 5 s, or on a platform
// thread the first read of an arriving sensor. Each report is evaluated on its own thread when
// it comes; the agent acts on its requests once its main thread is free, subscribes each sensor
// once, and ends with everything given back.
TEST(SlowSensors, ReportsWhileAnotherThreadIsInsideASlowCall)
{
    const SlowSensorCase cases[] = {
        // The arrival subscribes b at once; its report is evaluated when it comes, and the
        // rotation follows once the main thread is back. The enumeration finds b a second time
        // (a new object of it) and withdraws the sink it has just set there.
        {"an arrival during the enumeration of the wake",
         "ISensorManager::GetSensorsByType",
         true,
         {"1000 sensor subscribe id=b", "5350 display width=800 height=1280 orientation=1 flags=9",
          "20000 sensor subscribe id=a", "20000 sensor subscribe id=b", "20000 sensor unsubscribe id=b"},
         {"2000 request 1 -1"}},
        // The platform thread that reads the arriving sensor b is stuck in it; a's report comes
        // on another one and the tablet turns meanwhile.
        {"a report during the first read of an arriving sensor",
         "ISensor::GetData",
         false,
         {"0 sensor subscribe id=b", "1350 display width=800 height=1280 orientation=1 flags=9"},
         {"1000 request 1 -1"}},
    };
    for (const auto& c : cases) {
        // The reports against the slow call are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        SetDisplay(machine, 0);
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1));
        OrientationMessages messages(machine);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(c.asleep ? 40000 : 1000);
        const uint64_t origin = machine.Now();
        messages.Restart();
        winsim::LatenciesOf(machine)[c.slowCall] = 20000;
        if (c.asleep) {
            BroadcastHotkey(machine, HOTKEY_SENSOR_WAKE);
            machine.Run(10);
            winsim::LatenciesOf(machine).clear();
            machine.Run(990);
            platform.Arrive(Accelerometer("b", 2));
            machine.Run(1000);
            platform.Report("b", 0.0, -1.0, 0.0);
        } else {
            platform.Arrive(Accelerometer("b", 2));
            machine.Run(10);
            winsim::LatenciesOf(machine).clear();
            machine.Run(990);
            platform.Report("a", 0.0, -1.0, 0.0);
        }
        machine.Run(origin + 25000 - machine.Now());
        EXPECT_SEQUENCE(
            c.timeline,
            JournalOf(machine).Since(origin).Of({"sensor subscribe", "sensor unsubscribe", "display"}).Timed())
            << c.name;
        EXPECT_SEQUENCE(c.requests, messages.Texts()) << c.name;
        EXPECT_TRUE(EndProgram(machine, agent, 1000)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
        for (const char* name : {"a", "b"}) {
            EXPECT_EQ(platform.SensorReferences(agent, name), 0u) << c.name << " " << name;
        }
    }
}

}  // namespace

namespace {

struct HungStartCase {
    const char* name;
    const char* call;
    uint64_t ms;
};

// The hand-off thread starts the keyboard through the shell. A shell that is slow or never
// answers holds the agent's end 2 s at most; the agent ends with exit code 0 and gives its
// single-instance event back, so the session can have an agent again.
TEST(SlowShell, AStuckKeyboardStartOfTheHandoffHoldsTheAgentsEndTwoSecondsAtMost)
{
    const HungStartCase cases[] = {
        {"the shell takes 20 s", "ShellExecuteW", 20000},
        {"the shell never answers", "ShellExecuteW", NEVER},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        winsim::LatenciesOf(machine)[c.call] = c.ms;
        ASSERT_TRUE(SignalHandoff(machine)) << c.name;
        machine.Run(1000);
        EXPECT_EQ(machine.journal.Texts({"launch"}), std::vector<std::string>{}) << c.name;
        const uint64_t closed = machine.Now();
        ASSERT_TRUE(EndProgram(machine, agent, 60000)) << c.name;
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
        EXPECT_EQ(machine.Now() - closed, 2000u) << c.name;
        winsim::LatenciesOf(machine).clear();
        winsim::Process& next = StartAgent(machine);
        machine.Run(1000);
        EXPECT_FALSE(next.ended) << c.name;
        EXPECT_NE(AgentWindow(machine), nullptr) << c.name;
        EXPECT_TRUE(EndProgram(machine, next, 1000)) << c.name;
        EXPECT_NO_LEAKS(next) << c.name;
    }
}

// The touch keyboard's launch through the Task Scheduler already waits for its worker a bounded
// time: a scheduler that never answers leaves the agent answering its keys and ending after a
// bounded wait.
TEST(SlowTaskScheduler, AHungSchedulerLeavesTheAgentAnsweringAndEnding)
{
    const HungStartCase cases[] = {
        {"Connect never returns", "ITaskService::Connect", NEVER},
        {"the registration never returns", "ITaskFolder::RegisterTaskDefinition", NEVER},
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The launch worker is still inside the hung call when the process ends, holding the
        // scheduler's objects, which winsim does not free with a killed thread as Windows would.
        continue;
#endif
        // The agent's answers and its end are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        winsim::LatenciesOf(machine)[c.call] = c.ms;
        const uint64_t origin = machine.Now();
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(100);
        BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
        machine.Run(15000);
        // The lock key was answered once the launch gave up.
        EXPECT_SEQUENCE(std::vector<std::string>{"12000 " + std::string(LOCK_READ)},
                        JournalOf(machine).Since(origin).Of({"firmware"}).Timed())
            << c.name;
        // The shut-down waits for the hung worker a bounded time, so that a worker that is only
        // slow can still delete its task, and then ends all the same.
        const uint64_t closed = machine.Now();
        ASSERT_TRUE(EndProgram(machine, agent, 10'000)) << c.name;
        EXPECT_EQ(machine.Now() - closed, 4500u) << c.name;
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
    }
}

}  // namespace

namespace {

struct StuckRotationCase {
    const char* name;
    const char* call;   // never returns once the request stands
    std::vector<std::string> timeline;
    std::vector<std::string> leaks;
};

// A rotation whose guard write or mode change never returns: the session lock at 1 s waits 5 s
// at most for the stuck worker, and the stop at 2 s (taken at 6 s) 3.5 s, and the agent ends.
// Without the bound its main thread would wait for ever at the lock, and the agent would never
// end.
TEST(SlowRotation, AStuckRotationHoldsTheLockFiveAndTheStopThreeAndAHalfSecondsAtMost)
{
    const std::string lock = "1000 SessionChange session=1 code=7";
    const std::string destroyed = "6000 DestroyWindow window=Vantor Orla HotKey Ctrl Class";
    const std::string ended = "9500 ProcessExit image=TavikCtrl.exe code=0";
    const StuckRotationCase cases[] = {
        {"the guard write never returns", "ExecMethod", {lock, destroyed, ended},
         {"BSTR x2", "COM IWbemClassObject x3", "COM IWbemLocator x1", "COM IWbemServices x1"}},
        {"the mode change never returns", "ChangeDisplaySettingsExW",
         {"300 firmware method=device_ctrl device_id=327697 ctrl_param=0", lock, destroyed, ended}, {}},
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // A worker stuck inside the firmware call holds WMI's objects when the process ends
        // (see above).
        if (!c.leaks.empty()) {
            continue;
        }
#endif
        // The 5 s and 3.5 s bounds are pinned as exact times.
        winsim::Machine machine(tavik::test::ExactTime());
        SetDisplay(machine, 0);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        winsim::LatenciesOf(machine)[c.call] = NEVER;
        const uint64_t origin = machine.Now();
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, static_cast<LPARAM>(-1));
        machine.Run(1000);
        machine.FirstSession().Lock();
        machine.Run(1000);
        ASSERT_TRUE(EndProgram(machine, agent, 60000)) << c.name;
        EXPECT_SEQUENCE(c.timeline, AgentTimeline(machine, origin)) << c.name;
        std::vector<std::string> leaks;
        for (const auto& leak : agent.leaksAtExit) {
            // The worker's thread and cancel event stay open while it is stuck.
            if (leak.rfind("handle ", 0) != 0) {
                leaks.push_back(leak);
            }
        }
        EXPECT_EQ(leaks, c.leaks) << c.name;
        EXPECT_EQ(machine.display.orientation, 0u) << c.name;
    }
}

}  // namespace

namespace {

struct HungEnumerationCase {
    const char* name;
    const char* call;
    uint64_t ms;
    bool atWake;   // the enumeration of a wake, else the one of the start
    std::vector<std::string> timeline;
    std::vector<std::string> leaks;   // what a thread stuck in the call still holds at the end
};

// The enumeration of the accelerometers, at the start or at a wake, inside a slow or hung call of
// the Sensor API holds the main thread 5 s at most. Then the agent goes on: the rotation lock is
// read (at the start) and the rotation lock key pressed at 1 s is answered, a sensor that arrives
// at 2 s and reports at 3 s turns the tablet, a late enumeration still subscribes what it finds,
// and WM_CLOSE ends the agent with exit code 0. Without the bound a hung platform would keep the
// agent from ever answering or ending.
TEST(SlowSensors, AHungEnumerationHoldsTheStartOrAWakeFiveSecondsAtMost)
{
    const std::string read = "5000 " + std::string(LOCK_READ);
    const std::vector<std::string> turned = {"5300 firmware method=device_ctrl device_id=327697 ctrl_param=0",
                                             "5350 display width=800 height=1280 orientation=1 flags=9",
                                             "6600 firmware method=device_ctrl device_id=327697 ctrl_param=1"};
    auto timeline = [&turned](std::vector<std::string> before, std::vector<std::string> after) {
        before.insert(before.end(), turned.begin(), turned.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    const HungEnumerationCase cases[] = {
        // The late enumeration finds b a second time (a new object of it) and withdraws the sink
        // from the object the arrival subscribed.
        {"the start's enumeration takes 20 s", "ISensorManager::GetSensorsByType", 20000, false,
         timeline({"2000 sensor subscribe id=b", read, read},
                  {"20000 sensor subscribe id=a", "20000 sensor subscribe id=b", "20000 sensor unsubscribe id=b"}),
         {}},
        {"the start's permission request never returns", "ISensorManager::RequestPermissions", NEVER, false,
         timeline({"2000 sensor subscribe id=b", read, read}, {}),
         {"COM ISensor x1", "COM ISensorCollection x1", "COM ISensorManager x1", HEAP_BLOCK, HEAP_BLOCK}},
        {"the first read at a wake never returns", "ISensor::GetData", NEVER, true,
         timeline({"0 sensor subscribe id=a", "2000 sensor subscribe id=b", read}, {}),
         {"COM ISensor x2", "COM ISensorCollection x1", "COM ISensorManager x1", HEAP_BLOCK, HEAP_BLOCK}},
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The enumeration thread is still inside the hung call when the process ends, holding the
        // platform's objects, which winsim does not free with a killed thread as Windows would.
        if (c.ms == NEVER) {
            continue;
        }
#endif
        // The 5 s bounds are pinned as exact times.
        winsim::Machine machine(tavik::test::ExactTime());
        SetDisplay(machine, 0);
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1));
        uint64_t origin = 0;
        winsim::Process* agent = nullptr;
        if (c.atWake) {
            agent = &StartAgent(machine);
            machine.Run(40000);
            origin = machine.Now();
            winsim::LatenciesOf(machine)[c.call] = c.ms;
            BroadcastHotkey(machine, HOTKEY_SENSOR_WAKE);
        } else {
            winsim::LatenciesOf(machine)[c.call] = c.ms;
            agent = &StartAgent(machine);
        }
        machine.Run(origin + 1000 - machine.Now());
        BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
        machine.Run(1000);
        platform.Arrive(Accelerometer("b", 2));
        machine.Run(1000);
        platform.Report("b", 0.0, -1.0, 0.0);
        machine.Run(origin + 25000 - machine.Now());
        EXPECT_SEQUENCE(c.timeline, JournalOf(machine).Since(origin).Of({"sensor subscribe", "sensor unsubscribe", "display", "firmware"}).Timed())
            << c.name;
        ASSERT_TRUE(EndProgram(machine, *agent, 1000)) << c.name;
        EXPECT_EQ(agent->exitCode, 0u) << c.name;
        EXPECT_HELD_AT_EXIT(*agent, c.leaks) << c.name;
    }
}

}  // namespace

namespace {

// What the thread inside the withdrawal holds when the process ends: the sensor, whose sink (a
// heap block) is still set and holds the watch (another).
const std::vector<std::string> HELD_BY_THE_WITHDRAWAL = {"COM ISensor x1", HEAP_BLOCK, HEAP_BLOCK};

struct HungWithdrawalCase {
    const char* name;
    bool atStop;   // else at the idle release, 31 s after the start
    std::vector<std::string> held;   // what the thread inside the withdrawal holds at the end
};

// The withdrawal of the data sink from a sensor, SetEventSink(NULL), never returns: at the idle
// release of the watch and at the stop, the main thread waits 5 s for it at most. The agent then
// answers the rotation lock key, and WM_CLOSE ends it with exit code 0; the thread that is stuck
// ends with the process. Without the bound the window would never answer again.
TEST(SlowSensors, AHungWithdrawalOfTheSinkHoldsTheIdleReleaseOrTheStopFiveSecondsAtMost)
{
    const HungWithdrawalCase cases[] = {
        {"at the idle release", false, HELD_BY_THE_WITHDRAWAL},
        {"at the stop", true, HELD_BY_THE_WITHDRAWAL},
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The stuck thread holds the platform's objects, which winsim does not free with a killed
        // thread as Windows would.
        continue;
#endif
        winsim::Machine machine;
        SetDisplay(machine, 0);
        winsim::SensorPlatform::Of(machine).Add(Accelerometer("a", 1));
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        winsim::LatenciesOf(machine)["ISensor::SetEventSink"] = NEVER;
        if (!c.atStop) {
            machine.Run(39000);
            const uint64_t pressed = machine.Now();
            BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
            machine.Run(100);
            EXPECT_SEQUENCE((std::vector<std::string>{"0 " + std::string(LOCK_READ)}),
                            JournalOf(machine).Since(pressed).Of({"firmware"}).Timed())
                << c.name;
        }
        const uint64_t closed = machine.Now();
        ASSERT_TRUE(EndProgram(machine, agent, 6000)) << c.name;
        EXPECT_LE(machine.Now() - closed, 5000u + (c.atStop ? 100u : 0u)) << c.name;
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
        EXPECT_HELD_AT_EXIT(agent, c.held) << c.name;
    }
}

}  // namespace
