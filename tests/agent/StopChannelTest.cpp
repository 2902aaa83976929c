// The stop channel "Global\TavikStop_Session<id>": TavikSetup, as the local system account in
// session 0, sets it to end the agent of a session, which then ends as a WM_CLOSE ends it. Nobody
// else may set it, and a channel that an ordinary program made first is not listened to.
#include <gtest/gtest.h>

#include <securitybaseapi.h>
#include <winsim/firmware.h>
#include <winsim/latency.h>
#include <winsim/sim_restartmanager.h>
#include <winsim/sim_security.h>
#include <winsim/sim_taskschd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "common/EventSecurity.h"
#include "common/StopChannel.h"
#include "support/ExactTime.h"
#include "support/Hotkeys.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

constexpr wchar_t CHANNEL[] = L"Global\\TavikStop_Session1";

enum class Token { User, Elevated, System };

// Starts a program that runs `body` and then stays, holding what it opened: an ordinary or an
// elevated program of the signed-in user in session 1, or one of the local system account in
// session 0, as the installer runs TavikSetup. Lets it run at the current time.
winsim::Process& RunProgram(winsim::Machine& machine, Token token, std::function<void()> body)
{
    winsim::ProcessOptions options;
    options.image = token == Token::System ? L"C:\\Windows\\System32\\msiexec.exe" : L"C:\\Users\\tablet\\squatter.exe";
    options.session = token == Token::System ? &machine.SessionById(0) : &machine.FirstSession();
    options.elevated = token != Token::User;
    options.main = [body] {
        body();
        Sleep(INFINITE);
        return 0;
    };
    winsim::Process& program =
        token == Token::System ? winsim::StartAsLocalSystem(machine, options) : machine.StartProcess(options);
    machine.RunUntilIdle();
    return program;
}

// What a program of `token` gets when it asks for session 1's channel as TavikSetup does and
// sets what it got: "set", or "error <n>" of the opening.
std::string SetChannelAs(winsim::Machine& machine, Token token)
{
    auto seen = std::make_shared<std::string>();
    RunProgram(machine, token, [seen] {
        HANDLE channel = OpenStopChannel(1);
        if (channel == nullptr) {
            *seen = "error " + std::to_string(GetLastError());
            return;
        }
        *seen = SetEvent(channel) ? "set" : "set failed";
        CloseHandle(channel);
    });
    return *seen;
}

TEST(StopChannel, TheNameCarriesTheSessionId)
{
    WCHAR name[PATH_CHARS] = {};
    ASSERT_TRUE(FormatStopChannelName(1, name));
    EXPECT_EQ(std::wstring(name), CHANNEL);
    ASSERT_TRUE(FormatStopChannelName(4294967295u, name));
    // The id in unsigned decimal, whatever it is: TavikSetup and the agent agree on it.
    EXPECT_EQ(std::wstring(name), L"Global\\TavikStop_Session4294967295");
}

enum class Ending { Close, Channel };

// What the agent does from the end's request on: its firmware calls, the display, its window's
// and its process's end, and the Task Scheduler's work, as "<ms> <text>".
std::vector<std::string> EndEffects(winsim::Machine& machine, uint64_t origin)
{
    return JournalOf(machine)
        .Since(origin)
        .Of({"firmware", "display", "DestroyWindow", "ProcessExit", "task", "KillTimer"})
        .Without("msiexec.exe")
        .Without("adminapp.exe")
        .Timed();
}

// A rotation in its settle and a touch-keyboard launch whose task is registered but whose program
// has not started: the channel's end and a WM_CLOSE's end do the same, in the same order at the
// same times: the guard is given back, the task is deleted, the window and the process end.
TEST(StopChannel, SettingItEndsTheAgentExactlyAsAClose)
{
    std::vector<std::string> effects[2];
    for (Ending ending : {Ending::Close, Ending::Channel}) {
        const char* name = ending == Ending::Close ? "WM_CLOSE" : "the channel";
        // The stop is compared with a close entry by entry, at exact times.
        winsim::Machine machine(tavik::test::ExactTime());
        SetDisplay(machine, 0);
        winsim::TaskScheduler(machine).registerDelayMs = 11'000;
        winsim::TaskScheduler(machine).startDelayMs = 86'400'000;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(13'000);
        ASSERT_EQ(winsim::ScheduledTasks(machine).size(), 1u) << name;
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, static_cast<LPARAM>(-1));
        // Between two of the launch worker's looks at its task, so that neither end meets one.
        machine.Run(1010);
        ASSERT_EQ(winsim::firmware::DeviceValue(machine, 327697), 0) << name;
        const uint64_t origin = machine.Now();
        if (ending == Ending::Close) {
            ASSERT_TRUE(PostAsAdministrator(machine, AgentWindow(machine), WM_CLOSE, 0, 0));
        } else {
            ASSERT_EQ(SetChannelAs(machine, Token::System), "set");
        }
        ASSERT_TRUE(machine.RunUntil([&agent] { return agent.ended; }, 10'000)) << name;
        EXPECT_EQ(agent.exitCode, 0u) << name;
        EXPECT_EQ(winsim::firmware::DeviceValue(machine, 327697), 1) << name;
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty()) << name;
        EXPECT_NO_LEAKS(agent) << name;
        EXPECT_EQ(agent.liveThreads, 0) << name;
        effects[ending == Ending::Close ? 0 : 1] = EndEffects(machine, origin);
    }
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "0 DestroyWindow window=Vantor Orla HotKey Ctrl Class",
                        "0 firmware method=device_ctrl device_id=327697 ctrl_param=1",
                        "40 task action=delete name=TabTip_5001000",
                        "40 ProcessExit image=TavikCtrl.exe code=0",
                    }),
                    effects[0]);
    EXPECT_SEQUENCE(effects[0], effects[1]);
}

// Only the local system account and administrators may set the agent's channel; an ordinary
// program of the user is refused the opening, and the agent runs on. With no agent, there is no
// channel to open.
TEST(StopChannel, OnlyTheSystemAndAdministratorsMaySetIt)
{
    struct Case {
        const char* name;
        Token token;
        std::string seen;
        bool ends;
    };
    const Case cases[] = {
        {"an ordinary program of the user", Token::User, "error 5", false},
        {"an elevated program of the user", Token::Elevated, "set", true},
        {"the local system account in session 0", Token::System, "set", true},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        EXPECT_EQ(SetChannelAs(machine, Token::System), "error 2") << c.name;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        EXPECT_EQ(SetChannelAs(machine, c.token), c.seen) << c.name;
        machine.Run(1000);
        EXPECT_EQ(agent.ended, c.ends) << c.name;
        if (!c.ends) {
            // The agent still listens: TavikSetup still reaches it.
            EXPECT_EQ(SetChannelAs(machine, Token::System), "set") << c.name;
            machine.Run(1000);
            EXPECT_TRUE(agent.ended) << c.name;
        }
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

// A program that made the channel's name before the agent started, and its own handle to it.
struct MadeFirst {
    winsim::Process* maker = nullptr;
    HANDLE handle = nullptr;

    BOOL Set(winsim::Machine& machine) const
    {
        machine.ActAs(maker);
        const BOOL set = SetEvent(handle);
        machine.ActAs(nullptr);
        return set;
    }
};

// Makes the channel's name in a program of `token`, with its token's default descriptor or with
// the agent's own.
MadeFirst MakeTheNameFirst(winsim::Machine& machine, Token token, bool agentsDescriptor = false)
{
    auto handle = std::make_shared<HANDLE>(nullptr);
    MadeFirst made;
    made.maker = &RunProgram(machine, token, [handle, agentsDescriptor] {
        SystemAndAdministratorsSecurity security = {};
        EXPECT_TRUE(BuildSystemAndAdministratorsSecurity(security));
        *handle = CreateEventW(agentsDescriptor ? &security.attributes : nullptr, FALSE, FALSE, CHANNEL);
    });
    made.handle = *handle;
    EXPECT_NE(made.handle, nullptr);
    return made;
}

// A name made first by an ordinary program of the user is refused: its maker could set it at will
// or give itself the right to. Its set then ends nothing, and the agent runs on and ends on
// WM_CLOSE as before. So is one whose descriptor keeps the agent from setting it or from reading
// its owner (the local system account's default one, or the agent's own made by that account). A
// name that an elevated program made, with its default descriptor or with the agent's (the channel
// of an earlier agent that somebody still holds), is used, and a set left over from before is
// cleared: the agent ends when it is set again.
TEST(StopChannel, AnExistingNameIsUsedOnlyWhenTheSystemOrTheAdministratorsOwnIt)
{
    struct Case {
        const char* name;
        Token maker;
        bool agentsDescriptor;
        bool used;
    };
    const Case cases[] = {
        {"made by an ordinary program of the user", Token::User, false, false},
        {"made by an ordinary program of the user, with the agent's descriptor", Token::User, true, false},
        {"made by an elevated program of the user", Token::Elevated, false, true},
        {"made by the local system account", Token::System, false, false},
        {"made by an elevated program of the user, with the agent's descriptor", Token::Elevated, true, true},
        {"made by the local system account, with the agent's descriptor", Token::System, true, false},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        const MadeFirst made = MakeTheNameFirst(machine, c.maker, c.agentsDescriptor);
        EXPECT_TRUE(made.Set(machine)) << c.name;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        ASSERT_FALSE(agent.ended) << c.name;
        // The maker sets its event: only an event the agent listens to ends it.
        EXPECT_TRUE(made.Set(machine)) << c.name;
        machine.Run(1000);
        EXPECT_EQ(agent.ended, c.used) << c.name;
        if (!c.used) {
            ASSERT_TRUE(EndProgram(machine, agent)) << c.name;
        }
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

// Without its channel (the name is refused, or the event or the listening thread cannot be made)
// the agent runs as before; it still ends on WM_CLOSE.
TEST(StopChannel, WithoutItsChannelTheAgentRunsOnAndEndsOnAClose)
{
    struct Case {
        const char* name;
        std::function<void(winsim::Machine&)> arrange;
    };
    const Case cases[] = {
        {"the event cannot be made",
         [](winsim::Machine& m) {
             m.faults["CreateEventW"] = [](const winsim::FaultCall& call) {
                 return call.process.name == L"TavikCtrl.exe" && call.detail == "Global\\TavikStop_Session1";
             };
         }},
        {"its owner cannot be read",
         [](winsim::Machine& m) {
             MakeTheNameFirst(m, Token::Elevated);
             m.faults["GetKernelObjectSecurity"] = [](winsim::Process& p) { return p.name == L"TavikCtrl.exe"; };
         }},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        c.arrange(machine);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        machine.faults.clear();
        EXPECT_FALSE(agent.ended) << c.name;
        // The main thread and the hand-off thread.
        EXPECT_EQ(agent.liveThreads, 2) << c.name;
        ASSERT_TRUE(EndProgram(machine, agent, 1000)) << c.name;
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

}  // namespace

namespace {

constexpr uint64_t NEVER = winsim::NEVER_RETURNS;

// Everything that the shut-down waits for hangs at once: a touch-keyboard launch inside the task's
// registration, the hand-off thread inside the keyboard's start, a rotation worker inside the mode
// change, and the Sensor API inside both withdrawals of a sink (the sensor's and the manager's).
// From WM_CLOSE, or from the channel's set, the agent ends within 10 s all the same, with exit
// code 0; what the stuck threads hold goes with the process.
TEST(StopChannel, TheAgentEndsWithinTenSecondsWhateverHangs)
{
#if defined(__SANITIZE_ADDRESS__)
    // The stuck threads hold the platform's and the Task Scheduler's objects when the process
    // ends, which winsim does not free with a killed thread as Windows would.
    GTEST_SKIP();
#endif
    for (Ending ending : {Ending::Close, Ending::Channel}) {
        const char* name = ending == Ending::Close ? "WM_CLOSE" : "the channel";
        winsim::Machine machine;
        SetDisplay(machine, 0);
        winsim::SensorPlatform::Of(machine).Add(Accelerometer("a", 1));
        auto& latencies = winsim::LatenciesOf(machine);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        latencies["ITaskFolder::RegisterTaskDefinition"] = NEVER;
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        // The key's launch holds the window 12 s at most, then leaves its worker out.
        machine.Run(12'500);
        latencies["ChangeDisplaySettingsExW"] = NEVER;
        PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, static_cast<LPARAM>(-1));
        machine.Run(1000);
        ASSERT_EQ(winsim::firmware::DeviceValue(machine, 327697), 0) << name;
        latencies["ShellExecuteW"] = NEVER;
        ASSERT_TRUE(SignalHandoff(machine)) << name;
        latencies["ISensor::SetEventSink"] = NEVER;
        latencies["ISensorManager::SetEventSink"] = NEVER;
        machine.Run(1000);
        ASSERT_FALSE(agent.ended) << name;
        const uint64_t origin = machine.Now();
        if (ending == Ending::Close) {
            ASSERT_TRUE(PostAsAdministrator(machine, AgentWindow(machine), WM_CLOSE, 0, 0));
        } else {
            ASSERT_EQ(SetChannelAs(machine, Token::System), "set") << name;
        }
        ASSERT_TRUE(machine.RunUntil([&agent] { return agent.ended; }, 60'000)) << name;
        const uint64_t took = machine.Now() - origin;
        EXPECT_LE(took, 10'000u) << name;
        RecordProperty(std::string("end_ms_") + (ending == Ending::Close ? "close" : "channel"), std::to_string(took));
        std::printf("%s: the agent ended %llu ms after the request\n", name, static_cast<unsigned long long>(took));
        EXPECT_EQ(agent.exitCode, 0u) << name;
    }
}

// A touch-keyboard launch holds the window's thread for up to 12 s while its worker registers
// the task. A request to end that comes meanwhile, on the channel or as the Restart Manager's
// WM_ENDSESSION, ends that wait at once: the agent still ends within its 10 s, and deletes the
// task that the worker registers late.
TEST(StopChannel, ARequestDuringALaunchsWaitEndsTheAgentWithinTenSeconds)
{
#if defined(__SANITIZE_ADDRESS__)
    // The stuck threads hold the platform's and the Task Scheduler's objects when the process
    // ends, which winsim does not free with a killed thread as Windows would.
    GTEST_SKIP();
#endif
    for (const bool restartManager : {false, true}) {
        const char* name = restartManager ? "the Restart Manager's request" : "the channel";
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        winsim::TaskScheduler(machine).registerDelayMs = 60'000;
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(500);
        ASSERT_FALSE(agent.ended) << name;
        const uint64_t origin = machine.Now();
        if (restartManager) {
            EXPECT_EQ(winsim::ReplaceProgramFile(machine, AGENT_IMAGE), winsim::RestartManagerResult::Closed) << name;
        } else {
            ASSERT_EQ(SetChannelAs(machine, Token::System), "set") << name;
        }
        ASSERT_TRUE(machine.RunUntil([&agent] { return agent.ended; }, 60'000)) << name;
        EXPECT_LE(machine.Now() - origin, 10'000u) << name;
        EXPECT_EQ(agent.exitCode, 0u) << name;
    }
}

}  // namespace
