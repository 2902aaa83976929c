// Start-up and shut-down of the agent, seen from outside as Windows would see them.
#include <gtest/gtest.h>

#include <winsim/sim_security.h>

#include "BuildPaths.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

std::vector<std::string> StartupEffects(winsim::Machine& machine)
{
    return machine.journal.Texts({"ChangeWindowMessageFilter", "SetTimer", "CoInitializeSecurity", "ShowWindow"});
}

TEST(AgentStartup, HiddenWindowOfItsClassWithTheExitMenuAndItsTimers)
{
    winsim::Machine machine;
    StartAgent(machine);
    machine.Run(1000);
    HWND handle = AgentWindow(machine);
    ASSERT_NE(handle, nullptr);
    winsim::Window& window = *machine.FindWindowRecord(handle);
    EXPECT_EQ(window.title, AGENT_TITLE);
    EXPECT_FALSE(window.everVisible);
    ASSERT_EQ(window.menu.size(), 1u);
    EXPECT_EQ(window.menu[0].popup, L"&File");
    EXPECT_EQ(window.menu[0].text, L"E&xit");
    EXPECT_EQ(window.menu[0].id, 105u);
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "ChangeWindowMessageFilter msg=VantorAcpiHotkeyEvent flag=1",
                        "ChangeWindowMessageFilter msg=Default Screen Orientation Request To Tavik flag=1",
                        "CoInitializeSecurity authn=0 imp=3 capabilities=0",
                        "SetTimer window=Vantor Orla HotKey Ctrl Class id=5 ms=500",
                    }),
                    StartupEffects(machine));
}

TEST(AgentStartup, OneAgentPerSession)
{
    winsim::Machine machine;
    winsim::Process& first = StartAgent(machine);
    machine.Run(100);
    winsim::Process& second = StartAgent(machine);
    machine.Run(100);
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    // The second copy touches nothing but the guard, whose handle it leaves to the system.
    EXPECT_HELD_AT_EXIT(second, (std::vector<std::string>{"handle Event 'Session\\1\\Vantor Orla Hotkey Ctrl Event'"}));
    EXPECT_FALSE(first.ended);
    size_t agentWindows = 0;
    for (winsim::Window* window : machine.TopLevelWindows(machine.FirstSession().userDesktop.get())) {
        agentWindows += window->className == AGENT_CLASS ? 1 : 0;
    }
    EXPECT_EQ(agentWindows, 1u);

    winsim::Session& other = machine.CreateSession(L"guest");
    winsim::Process& third = StartAgent(machine, &other);
    machine.Run(100);
    EXPECT_FALSE(third.ended);
    EXPECT_NE(AgentWindow(machine, &other), nullptr);
    EXPECT_NE(AgentWindow(machine, &other), AgentWindow(machine));
}

struct EndingMessage {
    const char* name;
    UINT message;
    WPARAM wParam;
    bool elevatedSender;
    bool ends;
};

// The agent is elevated: an ordinary program of the user cannot end it with a message, as
// Windows' integrity levels refuse its WM_CLOSE and WM_COMMAND; an elevated peer can.
// A guard made by a copy under another token (here one that a service started as the local
// system account) refuses the user's agent access: that, too, means another copy runs.
TEST(AgentStartup, AGuardThatRefusesAccessMeansAnotherCopyRuns)
{
    winsim::Machine machine;
    winsim::ProcessOptions options;
    options.image = AGENT_IMAGE;
    options.modulePath = tavik::build::AGENT_MODULE;
    options.session = &machine.FirstSession();
    winsim::Process& first = winsim::StartAsLocalSystem(machine, options);
    machine.Run(100);
    winsim::Process& second = StartAgent(machine);
    machine.Run(100);
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_NO_LEAKS(second);
    EXPECT_FALSE(first.ended);
    EXPECT_EQ(machine.journal.Texts({"ChangeWindowMessageFilter"}).size(), 2u);
    ASSERT_TRUE(EndProgram(machine, first));
}

TEST(AgentShutdown, CloseAndTheExitCommandEndTheAgentWithNothingLeft)
{
    const EndingMessage cases[] = {
        {"WM_CLOSE", WM_CLOSE, 0, true, true},
        {"exit command", WM_COMMAND, 105, true, true},
        {"exit command, high word set", WM_COMMAND, MAKELONG(105, 1), true, true},
        {"other command", WM_COMMAND, 104, true, false},
        {"WM_CLOSE from an ordinary program", WM_CLOSE, 0, false, false},
        {"exit command from an ordinary program", WM_COMMAND, 105, false, false},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(2000);
        BOOL posted = c.elevatedSender ? PostAsAdministrator(machine, AgentWindow(machine), c.message, c.wParam, 0)
                                       : PostAsUser(machine, AgentWindow(machine), c.message, c.wParam, 0);
        EXPECT_EQ(posted, c.elevatedSender ? TRUE : FALSE) << c.name;
        machine.Run(100);
        EXPECT_EQ(agent.ended, c.ends) << c.name;
        if (c.ends) {
            EXPECT_EQ(agent.exitCode, 0u) << c.name;
            EXPECT_NO_LEAKS(agent) << c.name;
            EXPECT_EQ(agent.liveThreads, 0) << c.name;
        }
    }
}

// The Sensor API's and WMI's callbacks come on threads of their own only in the multithreaded
// apartment: the main thread enters it and stays in it for the life of the agent.
TEST(AgentStartup, TheMainThreadIsInTheMultithreadedApartment)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(2000);
    ASSERT_NE(agent.mainThread, nullptr);
    EXPECT_EQ(agent.mainThread->comInitCount, 1);
    EXPECT_EQ(agent.mainThread->comModel, COINIT_MULTITHREADED);
    ASSERT_TRUE(PostAsAdministrator(machine, AgentWindow(machine), WM_CLOSE, 0, 0));
    machine.Run(100);
    EXPECT_TRUE(agent.ended);
    EXPECT_NO_LEAKS(agent);
}

struct StartupVariant {
    const char* name;
    std::function<void(winsim::Machine&)> arrange;
    bool filterChanged;
};

TEST(AgentStartup, RunsOnWhereOptionalSystemFunctionsAreMissing)
{
    const StartupVariant cases[] = {
        {"Windows 7", [](winsim::Machine&) {}, true},
        {"Windows XP", [](winsim::Machine& m) { m.config.windowsMajor = 5; }, false},
        {"no ChangeWindowMessageFilter", [](winsim::Machine& m) { m.RemoveExport(L"user32", "ChangeWindowMessageFilter"); },
         false},
        {"no IsWow64Process", [](winsim::Machine& m) { m.RemoveExport(L"kernel32", "IsWow64Process"); }, true},
        {"no COM", [](winsim::Machine& m) { m.faults["CoInitializeEx"] = [](winsim::Process&) { return true; }; }, true},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        c.arrange(machine);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        EXPECT_FALSE(agent.ended) << c.name;
        EXPECT_EQ(machine.journal.Texts({"ChangeWindowMessageFilter"}).size(), c.filterChanged ? 2u : 0u) << c.name;
        EXPECT_TRUE(EndProgram(machine, agent, 100)) << c.name;
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

TEST(AgentStartup, WithoutItsWindowTheAgentEndsAtOnceAndClosesItsGuard)
{
    winsim::Machine machine;
    machine.faults["CreateWindowExW"] = [](winsim::Process& p) { return p.name == L"TavikCtrl.exe"; };
    winsim::Process& agent = StartAgent(machine);
    machine.Run(100);
    EXPECT_TRUE(agent.ended);
    EXPECT_EQ(agent.exitCode, 0u);
    EXPECT_NO_LEAKS(agent);
}

TEST(AgentShutdown, AFailedGetMessageEndsTheLoopWithExitCodeZero)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    // The last message taken has a wParam that must not become the exit code.
    PostAsUser(machine, AgentWindow(machine), WM_COMMAND, 104, 0);
    machine.Run(100);
    ASSERT_FALSE(agent.ended);
    machine.faults["GetMessageW"] = [](winsim::Process& p) { return p.name == L"TavikCtrl.exe"; };
    PostAsUser(machine, AgentWindow(machine), WM_NULL, 0, 0);
    machine.Run(100);
    machine.faults.clear();
    ASSERT_TRUE(agent.ended);
    EXPECT_EQ(agent.exitCode, 0u);
    // The window that the failed loop left behind is destroyed before the agent ends.
    EXPECT_NO_LEAKS(agent);
}

TEST(AgentStartup, WithoutTheStopEventTheHandoffThreadIsNotStarted)
{
    winsim::Machine machine;
    // The hand-off thread's stop event is the agent's one unnamed event while no rotation runs.
    machine.faults["CreateEventW"] = [](const winsim::FaultCall& call) {
        return call.process.name == L"TavikCtrl.exe" && call.detail.empty();
    };
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    EXPECT_FALSE(agent.ended);
    EXPECT_EQ(agent.liveThreads, 1);
    EXPECT_TRUE(EndProgram(machine, agent, 100));
    EXPECT_NO_LEAKS(agent);
}

// The shut-down stops the sensors after the hand-off thread has been joined and while COM is still
// initialised on the main thread: both are seen at the moment the sensor manager's sink is
// withdrawn, after every sensor's own sink.
TEST(AgentStartup, TheSensorsStopAfterTheHandoffJoinAndBeforeCom)
{
    winsim::Machine machine;
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.Add(Accelerometer("a", 1));
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    // The main thread, the hand-off thread and the stop channel's listener.
    ASSERT_EQ(agent.liveThreads, 3);
    int threadsAtStop = -1;
    int comAtStop = -1;
    winsim::SensorPause pause;
    pause.call = "ISensorManager::SetEventSink";
    pause.platformThreadsOnly = false;
    pause.until = [&] {
        if (threadsAtStop < 0) {
            threadsAtStop = agent.liveThreads;
            comAtStop = agent.mainThread->comInitCount;
        }
        return true;
    };
    platform.PauseAt(pause);
    const JournalMark since = MarkJournal(machine);
    ASSERT_TRUE(EndProgram(machine, agent, 5000));
    // The main thread, and the thread that withdraws the manager's sink.
    EXPECT_EQ(threadsAtStop, 2);
    EXPECT_EQ(comAtStop, 1);
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor unsubscribe id=a", "sensor manager-sink set=0"}),
                    JournalOf(machine).After(since).Of({"sensor unsubscribe", "sensor manager-sink"}).Texts());
    EXPECT_NO_LEAKS(agent);
}

}  // namespace
