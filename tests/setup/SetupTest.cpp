// TavikSetup as the installer runs it: the logon task it registers starts the agent at each
// sign-in, elevated for an administrator and not at all for a standard user; it deletes the task
// again, runs it on demand, and asks the agent of its own session to end. And the Restart
// Manager's request, which reaches the agents of every session when their file is replaced.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/sim_programs.h>
#include <winsim/sim_restartmanager.h>
#include <winsim/sim_shell.h>
#include <winsim/sim_taskschd.h>

#include <fstream>
#include <sstream>

#include "BuildPaths.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

constexpr wchar_t SETUP_IMAGE[] = L"C:\\Program Files\\Vantor\\Tavik\\TavikSetup.exe";
constexpr wchar_t TASK_NAME[] = L"Tavik Agent";
const std::wstring REGISTER_AGENT = std::wstring(L"/register \"") + AGENT_IMAGE + L"\"";
constexpr LONG ELEVATION_REQUIRED_RESULT = static_cast<LONG>(0x800702E4);   // HRESULT_FROM_WIN32(740)

// Whether the agent's own manifest asks for an administrator, as Windows reads it at a start.
bool AgentRequiresAdministrator()
{
    std::ifstream file(std::string(tavik::build::SOURCE_DIR) + "/resources/agent.manifest");
    std::stringstream text;
    text << file.rdbuf();
    return text.str().find("level=\"requireAdministrator\"") != std::string::npos;
}

// The installed programs: TavikCtrl.exe at its place, started as its module by the shell and the
// Task Scheduler, with its manifest's execution level.
void InstallAgent(winsim::Machine& machine)
{
    winsim::AddFile(machine, AGENT_IMAGE);
    winsim::RegisterProgramModule(machine, L"TavikCtrl.exe", tavik::build::AGENT_MODULE, AgentRequiresAdministrator());
}

// Runs TavikSetup with `arguments` to its end: by default as the installer runs it, as
// LocalSystem in session 0. Returns its process.
winsim::Process& RunSetup(winsim::Machine& machine, const std::wstring& arguments, winsim::Session* session = nullptr)
{
    winsim::ProcessOptions options;
    options.image = SETUP_IMAGE;
    options.modulePath = tavik::build::SETUP_MODULE;
    options.arguments = arguments;
    options.session = session != nullptr ? session : &machine.SessionById(0);
    options.elevated = true;
    winsim::Process& setup = machine.StartProcess(options);
    machine.RunUntil([&setup] { return setup.ended; }, 60'000);
    EXPECT_TRUE(setup.ended) << winsim::Narrow(arguments);
    return setup;
}

// The processes of TavikCtrl in `session` that still run.
std::vector<winsim::Process*> AgentsIn(winsim::Machine& machine, winsim::Session& session)
{
    std::vector<winsim::Process*> agents;
    for (winsim::Process* process : machine.Processes()) {
        if (process->name == L"TavikCtrl.exe" && process->session == &session && !process->ended) {
            agents.push_back(process);
        }
    }
    return agents;
}

// A user signs in to a new session of the machine.
winsim::Session& SignIn(winsim::Machine& machine, const std::wstring& user)
{
    winsim::Session& session = machine.CreateSession(L"");
    session.Logon(user);
    return session;
}

TEST(Setup, TheRegisteredTaskStartsTheAgentForAnyUserAtTheHighestLevelWithoutLimits)
{
    winsim::Machine machine;
    InstallAgent(machine);
    winsim::Process& setup = RunSetup(machine, REGISTER_AGENT);
    EXPECT_EQ(setup.exitCode, 0u);
    EXPECT_NO_LEAKS(setup);
    // A second registration (an upgrade, to another folder) replaces the first.
    const std::wstring moved = L"D:\\Apps\\Tavik\\TavikCtrl.exe";
    EXPECT_EQ(RunSetup(machine, L"/register \"" + moved + L"\"").exitCode, 0u);

    const auto tasks = winsim::ScheduledTasks(machine);
    ASSERT_EQ(tasks.size(), 1u);
    const winsim::ScheduledTaskInfo& task = tasks.front();
    EXPECT_EQ(task.name, TASK_NAME);
    EXPECT_EQ(task.program, moved);
    EXPECT_EQ(task.actionCount, 1u);
    EXPECT_EQ(task.triggerTypes, std::vector<TASK_TRIGGER_TYPE2>{TASK_TRIGGER_LOGON});
    EXPECT_EQ(task.groupId, L"S-1-5-32-545");
    EXPECT_EQ(task.logonType, TASK_LOGON_GROUP);
    EXPECT_EQ(task.runLevel, TASK_RUNLEVEL_HIGHEST);
    EXPECT_EQ(task.flags, TASK_CREATE_OR_UPDATE);
    EXPECT_FALSE(task.disallowStartIfOnBatteries);
    EXPECT_FALSE(task.stopIfGoingOnBatteries);
    EXPECT_EQ(task.executionTimeLimit, L"PT0S");
    EXPECT_EQ(task.multipleInstances, TASK_INSTANCES_PARALLEL);
    EXPECT_EQ(task.restartCount, 3);
    EXPECT_EQ(task.restartInterval, L"PT1M");
    EXPECT_EQ(task.state, TASK_STATE_READY);
    // Registering starts nothing: the agent starts at a sign-in or on /start.
    EXPECT_TRUE(machine.journal.Texts({"launch"}).empty());
}

TEST(Setup, AnAdministratorsSignInStartsTheAgentElevatedAndItsKeysWork)
{
    winsim::Machine machine;
    InstallAgent(machine);
    ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
    // A tablet signs in on batteries; the task's settings let the agent start all the same.
    winsim::TaskScheduler(machine).onBatteries = true;

    winsim::Session& session = SignIn(machine, L"anna");
    ASSERT_TRUE(machine.RunUntil([&] { return AgentWindow(machine, &session) != nullptr; }, 5000));
    const auto agents = AgentsIn(machine, session);
    ASSERT_EQ(agents.size(), 1u);
    winsim::Process& agent = *agents.front();
    EXPECT_TRUE(agent.elevated);
    EXPECT_EQ(agent.account, L"anna");
    EXPECT_EQ(agent.image, AGENT_IMAGE);
    EXPECT_EQ(winsim::ScheduledTasks(machine).front().state, TASK_STATE_RUNNING);
    EXPECT_EQ(winsim::ScheduledTasks(machine).front().lastTaskResult, 0x00041301);   // running

    // The keyboard key shows the touch keyboard of that session.
    HWND panel = winsim::StartInputPanel(machine, false, &session);
    ASSERT_NE(panel, nullptr);
    machine.Run(1000);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD, &session);
    machine.Run(1000);
    EXPECT_TRUE(machine.FindWindowRecord(panel)->Visible());

    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_EQ(agent.exitCode, 0u);
    EXPECT_NO_LEAKS(agent);
    EXPECT_EQ(winsim::ScheduledTasks(machine).front().lastTaskResult, 0);
}

// Fast user switching: a second user signs in while the first one's agent runs.
TEST(Setup, EveryAdministratorSignedInGetsAnAgentOfTheirOwn)
{
    winsim::Machine machine;
    InstallAgent(machine);
    ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
    winsim::Session& anna = SignIn(machine, L"anna");
    ASSERT_TRUE(machine.RunUntil([&] { return AgentWindow(machine, &anna) != nullptr; }, 5000));
    winsim::Session& carl = SignIn(machine, L"carl");
    ASSERT_TRUE(machine.RunUntil([&] { return AgentWindow(machine, &carl) != nullptr; }, 5000));
    for (winsim::Session* session : {&anna, &carl}) {
        ASSERT_EQ(AgentsIn(machine, *session).size(), 1u);
        winsim::Process& agent = *AgentsIn(machine, *session).front();
        EXPECT_EQ(agent.account, session->userName);
        EXPECT_TRUE(agent.elevated);
        ASSERT_TRUE(EndProgram(machine, agent));
        EXPECT_NO_LEAKS(agent);
    }
}

TEST(Setup, AStandardUsersSignInGetsElevationRequiredAndNoAgent)
{
    winsim::Machine machine;
    InstallAgent(machine);
    ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
    winsim::MakeStandardUser(machine, L"ben");
    const JournalMark mark = MarkJournal(machine);

    winsim::Session& session = SignIn(machine, L"ben");
    machine.Run(5000);
    EXPECT_TRUE(AgentsIn(machine, session).empty());
    EXPECT_EQ(AgentWindow(machine, &session), nullptr);
    EXPECT_SEQUENCE((std::vector<std::string>{"task action=start name=Tavik Agent",
                                              "launch program=" + winsim::Narrow(AGENT_IMAGE) +
                                                  " desktop=Default error=740"}),
                    JournalOf(machine).After(mark).Of({"task", "launch", "ProcessStart"}).Texts());
    const auto tasks = winsim::ScheduledTasks(machine);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.front().lastTaskResult, ELEVATION_REQUIRED_RESULT);
    EXPECT_EQ(tasks.front().state, TASK_STATE_READY);

    // An administrator's sign-in afterwards still gets the agent.
    winsim::Session& admin = SignIn(machine, L"anna");
    ASSERT_TRUE(machine.RunUntil([&] { return AgentWindow(machine, &admin) != nullptr; }, 5000));
    EXPECT_TRUE(AgentsIn(machine, admin).front()->elevated);
    ASSERT_TRUE(EndProgram(machine, *AgentsIn(machine, admin).front()));
}

TEST(Setup, StartRunsTheTaskInTheSignedInUsersSessionOnce)
{
    winsim::Machine machine;
    InstallAgent(machine);
    ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
    winsim::Session& session = machine.FirstSession();

    winsim::Process& start = RunSetup(machine, L"/start");
    EXPECT_EQ(start.exitCode, 0u);
    EXPECT_NO_LEAKS(start);
    ASSERT_TRUE(machine.RunUntil([&] { return AgentWindow(machine, &session) != nullptr; }, 5000));
    ASSERT_EQ(AgentsIn(machine, session).size(), 1u);
    winsim::Process& agent = *AgentsIn(machine, session).front();
    EXPECT_TRUE(agent.elevated);
    EXPECT_EQ(agent.account, L"tablet");

    // A second start while the agent runs leaves one agent: the new copy ends at once.
    const JournalMark mark = MarkJournal(machine);
    EXPECT_EQ(RunSetup(machine, L"/start").exitCode, 0u);
    machine.Run(2000);
    EXPECT_EQ(AgentsIn(machine, session).size(), 1u);
    EXPECT_FALSE(agent.ended);
    EXPECT_SEQUENCE((std::vector<std::string>{"ProcessStart image=TavikCtrl.exe session=1 desktop=Default elevated=1",
                                              "ProcessExit image=TavikCtrl.exe code=0"}),
                    JournalOf(machine).After(mark).Of({"ProcessStart", "ProcessExit"}).Without("TavikSetup").Texts());
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

TEST(Setup, UnregisterLeavesNoTaskAndStartWithoutATaskFails)
{
    winsim::Machine machine;
    InstallAgent(machine);
    ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
    winsim::Process& unregister = RunSetup(machine, L"/unregister");
    EXPECT_EQ(unregister.exitCode, 0u);
    EXPECT_NO_LEAKS(unregister);
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    // Nothing left to delete is success; nothing to run is not.
    EXPECT_EQ(RunSetup(machine, L"/unregister").exitCode, 0u);
    EXPECT_EQ(RunSetup(machine, L"/start").exitCode, 1u);
    // A sign-in after the removal starts nothing.
    SignIn(machine, L"anna");
    machine.Run(5000);
    EXPECT_TRUE(machine.journal.Texts({"launch"}).empty());
}

TEST(Setup, AFailedRegistrationIsAFailure)
{
    winsim::Machine machine;
    InstallAgent(machine);
    machine.faults["ITaskFolder::RegisterTaskDefinition"] = [](winsim::Process&) { return true; };
    winsim::Process& setup = RunSetup(machine, REGISTER_AGENT);
    EXPECT_EQ(setup.exitCode, 1u);
    EXPECT_NO_LEAKS(setup);
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
}

TEST(Setup, BadArgumentsExitWithTwoAndTouchNothing)
{
    const wchar_t* cases[] = {
        L"",
        L"   ",
        L"/install",
        L"register",
        L"/registered \"C:\\Tavik\\TavikCtrl.exe\"",
        L"/register",
        L"/register \"\"",
        L"/register TavikCtrl.exe",
        L"/register \"Tavik\\TavikCtrl.exe\"",
        L"/register \"\\Tavik\\TavikCtrl.exe\"",
        L"/register \"C:Tavik\\TavikCtrl.exe\"",
        L"/register \"C:\\Tavik\\..\\Windows\\TavikCtrl.exe\"",
        L"/register \"C:\\Tavik\\\"",
        L"/register \"C:\\Tavik\\TavikCtrl.exe",
        L"/register \"C:\\Tavik\\TavikCtrl.exe\" /start",
        L"/register C:\\Program Files\\Tavik\\TavikCtrl.exe",
        L"/unregister now",
        L"/start \"C:\\Tavik\\TavikCtrl.exe\"",
        L"/stop all",
        L"/stop/start",
    };
    for (const wchar_t* arguments : cases) {
        winsim::Machine machine;
        InstallAgent(machine);
        winsim::Process& setup = RunSetup(machine, arguments);
        EXPECT_EQ(setup.exitCode, 2u) << winsim::Narrow(arguments);
        EXPECT_NO_LEAKS(setup) << winsim::Narrow(arguments);
        EXPECT_TRUE(machine.journal.Texts({"task", "launch", "SendMessage"}).empty()) << winsim::Narrow(arguments);
    }
    // Switches are read in any case, and a full path may be given without quotes.
    winsim::Machine machine;
    InstallAgent(machine);
    EXPECT_EQ(RunSetup(machine, L"  /REGISTER C:\\Tavik\\TavikCtrl.exe  ").exitCode, 0u);
    EXPECT_EQ(RunSetup(machine, L"/Unregister").exitCode, 0u);
    EXPECT_EQ(RunSetup(machine, L"/register \"\\\\server\\share\\TavikCtrl.exe\"").exitCode, 0u);
}

TEST(Setup, StopEndsTheAgentOfItsOwnSessionAndReachesNoOther)
{
    winsim::Machine machine;
    InstallAgent(machine);
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    // As LocalSystem in session 0, where the installer runs it, no agent is within reach.
    EXPECT_EQ(RunSetup(machine, L"/stop").exitCode, 0u);
    EXPECT_FALSE(agent.ended);

    // In the agent's own session (an elevated helper of the installing user) the agent ends.
    const JournalMark mark = MarkJournal(machine);
    winsim::Process& stop = RunSetup(machine, L"/stop", &machine.FirstSession());
    EXPECT_EQ(stop.exitCode, 0u);
    EXPECT_NO_LEAKS(stop);
    ASSERT_TRUE(agent.ended);
    EXPECT_EQ(agent.exitCode, 0u);
    EXPECT_NO_LEAKS(agent);
    EXPECT_EQ(winsim::firmware::DeviceValue(machine, winsim::firmware::DEVICE_ROTATION_GUARD), 1);
    EXPECT_SEQUENCE((std::vector<std::string>{"ProcessExit image=TavikCtrl.exe code=0"}),
                    JournalOf(machine).After(mark).Of({"ProcessExit"}).Without("TavikSetup").Texts());
    // With no agent left there is nothing to do.
    EXPECT_EQ(RunSetup(machine, L"/stop", &machine.FirstSession()).exitCode, 0u);
}

// An upgrade or removal replaces the agent's file; the Restart Manager's request ends the agent
// of every session as a close would, even while it is starting a keyboard through a task.
TEST(Setup, TheRestartManagersRequestEndsTheAgentOfEverySession)
{
    winsim::Machine machine;
    InstallAgent(machine);
    ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
    ASSERT_EQ(RunSetup(machine, L"/start").exitCode, 0u);
    winsim::Session& first = machine.FirstSession();
    ASSERT_TRUE(machine.RunUntil([&] { return AgentWindow(machine, &first) != nullptr; }, 5000));
    winsim::Process& agent = *AgentsIn(machine, first).front();
    machine.Run(1000);
    // The keyboard key with no input panel running: the agent starts the panel through a task
    // of its own.
    BroadcastHotkey(machine, HOTKEY_KEYBOARD, &first);
    machine.Run(10);

    EXPECT_EQ(winsim::ReplaceProgramFile(machine, AGENT_IMAGE), winsim::RestartManagerResult::Closed);
    ASSERT_TRUE(agent.ended);
    EXPECT_EQ(agent.exitCode, 0u);
    EXPECT_NO_LEAKS(agent);
    EXPECT_EQ(winsim::firmware::DeviceValue(machine, winsim::firmware::DEVICE_ROTATION_GUARD), 1);
    machine.Run(5000);
    const auto tasks = winsim::ScheduledTasks(machine);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.front().name, TASK_NAME);
    EXPECT_EQ(tasks.front().state, TASK_STATE_READY);
}

}  // namespace
