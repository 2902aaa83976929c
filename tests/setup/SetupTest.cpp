// TavikSetup as the installer runs it, as LocalSystem in session 0: the logon task it registers
// (for the agent at its one place only) starts the agent at each sign-in, elevated for an
// administrator and not at all for a standard user; it deletes the task again, runs it in every
// signed-in user's session, and asks the agents of every session to end on their stop channels.
// And the Restart Manager's request, which reaches the agents of every session when their file is
// replaced.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/latency.h>
#include <winsim/sim_programs.h>
#include <winsim/sim_restartmanager.h>
#include <winsim/sim_shell.h>
#include <winsim/sim_taskschd.h>


#include "BuildPaths.h"
#include "common/StopChannel.h"
#include "support/Files.h"
#include "support/Orientation.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

// Where the package puts the programs on 64-bit Windows (the machine's default): the Program
// Files folder of 32-bit programs.
constexpr wchar_t INSTALLED_AGENT[] = L"C:\\Program Files (x86)\\Vantor\\Tavik\\TavikCtrl.exe";
constexpr wchar_t SETUP_IMAGE[] = L"C:\\Program Files (x86)\\Vantor\\Tavik\\TavikSetup.exe";
constexpr wchar_t TASK_NAME[] = L"Tavik Agent";
const std::wstring REGISTER_AGENT = std::wstring(L"/register \"") + INSTALLED_AGENT + L"\"";
constexpr LONG TASK_RUNNING_RESULT = 0x00041301;   // SCHED_S_TASK_RUNNING
constexpr LONG ELEVATION_REQUIRED_RESULT = static_cast<LONG>(0x800702E4);   // HRESULT_FROM_WIN32(740)

// Whether the agent's own manifest asks for an administrator, as Windows reads it at a start.
bool AgentRequiresAdministrator()
{
    return ReadFile(std::string(tavik::build::SOURCE_DIR) + "/resources/agent.manifest")
               .find("level=\"requireAdministrator\"") != std::string::npos;
}

// The installed programs: TavikCtrl.exe at its place, started as its module by the shell and the
// Task Scheduler, with its manifest's execution level.
void InstallAgent(winsim::Machine& machine, const std::wstring& path = INSTALLED_AGENT)
{
    winsim::AddFile(machine, path);
    winsim::RegisterProgramModule(machine, L"TavikCtrl.exe", tavik::build::AGENT_MODULE, AgentRequiresAdministrator());
}

// Runs TavikSetup with `arguments` to its end: by default as the installer runs it, as
// LocalSystem in session 0. Returns its process.
// `image`: where TavikSetup.exe runs from.
winsim::Process& RunSetup(winsim::Machine& machine, const std::wstring& arguments, winsim::Session* session = nullptr,
                          const std::wstring& image = SETUP_IMAGE)
{
    winsim::ProcessOptions options;
    options.image = image;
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
    // A second registration (an upgrade, a repair) replaces the first.
    EXPECT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
    EXPECT_EQ(winsim::TaskRegistrations(machine).size(), 2u);

    const auto tasks = winsim::ScheduledTasks(machine);
    ASSERT_EQ(tasks.size(), 1u);
    const winsim::ScheduledTaskInfo& task = tasks.front();
    EXPECT_EQ(task.name, TASK_NAME);
    EXPECT_EQ(task.program, INSTALLED_AGENT);
    EXPECT_EQ(task.actionCount, 1u);
    EXPECT_EQ(task.triggerTypes, std::vector<TASK_TRIGGER_TYPE2>{TASK_TRIGGER_LOGON});
    EXPECT_EQ(task.groupId, L"S-1-5-32-545");
    EXPECT_EQ(task.principalLogonType, TASK_LOGON_GROUP);
    EXPECT_EQ(task.logonType, TASK_LOGON_GROUP);
    EXPECT_EQ(task.runLevel, TASK_RUNLEVEL_HIGHEST);
    EXPECT_EQ(task.flags, TASK_CREATE_OR_UPDATE);
    EXPECT_FALSE(task.disallowStartIfOnBatteries);
    EXPECT_FALSE(task.stopIfGoingOnBatteries);
    EXPECT_EQ(task.executionTimeLimit, L"PT0S");
    EXPECT_EQ(task.multipleInstances, TASK_INSTANCES_PARALLEL);
    // An interactive program's priority, not the default 7 (below normal, low I/O and memory).
    EXPECT_EQ(task.priority, 5);
    // No restart settings: a standard user's refused start would be tried again for nothing.
    EXPECT_EQ(task.restartCount, 0);
    EXPECT_EQ(task.restartInterval, L"");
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
    EXPECT_EQ(agent.image, INSTALLED_AGENT);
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
    // One refused start, and no other for minutes.
    machine.Run(5 * 60'000);
    EXPECT_TRUE(AgentsIn(machine, session).empty());
    EXPECT_EQ(AgentWindow(machine, &session), nullptr);
    EXPECT_SEQUENCE((std::vector<std::string>{"task action=start name=Tavik Agent",
                                              "launch program=" + winsim::Narrow(INSTALLED_AGENT) +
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

// What an installation finds: users signed in to sessions of every kind. /start runs the task
// once in each session with a signed-in user and no agent, as that session's user; a standard
// user's start is refused as at sign-in, which is no failure of /start.
TEST(Setup, StartRunsTheTaskInEverySignedInUsersSessionThatHasNoAgent)
{
    winsim::Machine machine;
    InstallAgent(machine);
    winsim::MakeStandardUser(machine, L"ben");
    winsim::MakeStandardUser(machine, L"erin");
    winsim::Session& tablet = machine.FirstSession();              // 1: an administrator, active
    winsim::Session& dora = SignIn(machine, L"dora");               // 2: an administrator, disconnected
    dora.ConsoleDisconnect();
    winsim::Session& ben = SignIn(machine, L"ben");                 // 3: a standard user
    winsim::Session& carl = SignIn(machine, L"carl");               // 4: an administrator whose agent runs
    winsim::Process& carlsAgent = StartAgent(machine, &carl);
    winsim::Session& screen = machine.CreateSession(L"");           // 5: the sign-in screen
    ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
    // 6: a standard user who signed in after the registration: the logon trigger's start was
    // refused already, so the task's last result is that refusal before /start runs too.
    winsim::Session& erin = SignIn(machine, L"erin");
    machine.Run(2000);
    ASSERT_EQ(winsim::ScheduledTasks(machine).front().lastTaskResult, ELEVATION_REQUIRED_RESULT);
    const JournalMark mark = MarkJournal(machine);

    winsim::Process& start = RunSetup(machine, L"/start");
    EXPECT_EQ(start.exitCode, 0u);
    EXPECT_NO_LEAKS(start);
    const std::string program = "launch program=" + winsim::Narrow(INSTALLED_AGENT) + " desktop=Default";
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "task action=run name=Tavik Agent session=1", "task action=start name=Tavik Agent", program,
                        "task action=run name=Tavik Agent session=2", "task action=start name=Tavik Agent", program,
                        "task action=run name=Tavik Agent session=3", "task action=start name=Tavik Agent",
                        program + " error=740",
                        "task action=run name=Tavik Agent session=6", "task action=start name=Tavik Agent",
                        program + " error=740"}),
                    JournalOf(machine).After(mark).Of({"task", "launch"}).Texts());
    struct Expected {
        winsim::Session* session;
        size_t agents;
    };
    for (const Expected& expected : {Expected{&tablet, 1}, Expected{&dora, 1}, Expected{&ben, 0}, Expected{&carl, 1},
                                     Expected{&screen, 0}, Expected{&erin, 0}}) {
        const auto agents = AgentsIn(machine, *expected.session);
        ASSERT_EQ(agents.size(), expected.agents) << "session " << expected.session->id;
        for (winsim::Process* agent : agents) {
            EXPECT_TRUE(agent->elevated) << "session " << expected.session->id;
            EXPECT_EQ(agent->account, expected.session->userName);
        }
    }
    EXPECT_EQ(AgentsIn(machine, carl).front(), &carlsAgent);

    // Once every administrator has an agent, a second /start runs the task nowhere but in the
    // standard users' sessions, and succeeds.
    const JournalMark again = MarkJournal(machine);
    EXPECT_EQ(RunSetup(machine, L"/start").exitCode, 0u);
    EXPECT_SEQUENCE((std::vector<std::string>{"task action=run name=Tavik Agent session=3",
                                              "task action=run name=Tavik Agent session=6"}),
                    JournalOf(machine).After(again).Of({"task"}).Where([](const winsim::JournalEntry& entry) {
                        return entry.Field("action") == "run";
                    }).Texts());
    for (winsim::Session* session : {&tablet, &dora, &carl}) {
        ASSERT_EQ(AgentsIn(machine, *session).size(), 1u);
        ASSERT_TRUE(EndProgram(machine, *AgentsIn(machine, *session).front()));
    }
}

// /start fails when an administrator's session gets no agent, or when it cannot see the sessions.
TEST(Setup, StartFailsWhenAnAdministratorsSessionGetsNoAgent)
{
    {
        winsim::Machine machine;
        InstallAgent(machine);
        ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
        // The agent's file went missing: the service's start fails.
        winsim::RemoveFile(machine, INSTALLED_AGENT);
        winsim::Process& start = RunSetup(machine, L"/start");
        EXPECT_EQ(start.exitCode, 1u);
        EXPECT_NO_LEAKS(start);
        EXPECT_EQ(winsim::ScheduledTasks(machine).front().lastTaskResult, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    {
        winsim::Machine machine;
        InstallAgent(machine);
        ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
        machine.faults["WTSEnumerateSessionsW"] = [](winsim::Process&) { return true; };
        winsim::Process& start = RunSetup(machine, L"/start");
        EXPECT_EQ(start.exitCode, 1u);
        EXPECT_NO_LEAKS(start);
        EXPECT_TRUE(machine.journal.Texts({"launch"}).empty());
    }
    {
        // The service takes the run but starts nothing within the wait.
        winsim::Machine machine;
        InstallAgent(machine);
        ASSERT_EQ(RunSetup(machine, REGISTER_AGENT).exitCode, 0u);
        winsim::TaskScheduler(machine).startDelayMs = 60'000;
        const uint64_t origin = machine.Now();
        winsim::Process& start = RunSetup(machine, L"/start");
        EXPECT_EQ(start.exitCode, 1u);
        EXPECT_GE(machine.Now() - origin, 10'000u);
        EXPECT_LT(machine.Now() - origin, 12'000u);
        EXPECT_EQ(winsim::ScheduledTasks(machine).front().lastTaskResult, 0x00041303);   // has not run
    }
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
    // The registration itself, and the read of the folder that the path is checked against: a
    // path that cannot be checked is no bad argument (2) but a failure (1), which the installer
    // rolls back.
    for (const char* call : {"ITaskFolder::RegisterTaskDefinition", "SHGetSpecialFolderPathW"}) {
        winsim::Machine machine;
        InstallAgent(machine);
        machine.faults[call] = [](winsim::Process&) { return true; };
        winsim::Process& setup = RunSetup(machine, REGISTER_AGENT);
        EXPECT_EQ(setup.exitCode, 1u) << call;
        EXPECT_NO_LEAKS(setup);
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty()) << call;
    }
}

// Task Scheduler 2.0 came with Windows Vista: before, nothing can be registered, started or
// deleted, and each step is a failure (1), not bad arguments.
TEST(Setup, BeforeVistaEveryTaskStepFails)
{
    winsim::MachineConfig config;
    config.windowsMajor = 5;
    config.windowsMinor = 2;
    winsim::Machine machine(config);
    InstallAgent(machine);
    for (const std::wstring& arguments : {REGISTER_AGENT, std::wstring(L"/start"), std::wstring(L"/unregister")}) {
        winsim::Process& setup = RunSetup(machine, arguments);
        EXPECT_EQ(setup.exitCode, 1u) << winsim::Narrow(arguments);
        EXPECT_NO_LEAKS(setup);
    }
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    // The stop channel needs no Task Scheduler.
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    EXPECT_EQ(RunSetup(machine, L"/stop").exitCode, 0u);
    EXPECT_TRUE(agent.ended);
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
    // Switches are read in any case; the path has a space and must be quoted.
    {
        winsim::Machine machine;
        InstallAgent(machine);
        EXPECT_EQ(RunSetup(machine, L"  /REGISTER \"" + std::wstring(INSTALLED_AGENT) + L"\"  ").exitCode, 0u);
        EXPECT_EQ(RunSetup(machine, L"/Unregister").exitCode, 0u);
        EXPECT_EQ(RunSetup(machine, L"/register " + std::wstring(INSTALLED_AGENT)).exitCode, 2u);
    }
    winsim::MachineConfig windows32;
    windows32.windows64 = false;
    winsim::Machine machine(windows32);
    InstallAgent(machine, L"C:\\Program Files\\Vantor\\Tavik\\TavikCtrl.exe");
    EXPECT_EQ(RunSetup(machine, L"/register C:\\Program Files\\Vantor\\Tavik\\TavikCtrl.exe").exitCode, 2u);
}

// The task runs its program elevated for every administrator who signs in: /register accepts
// only the agent at its one place, under the Program Files folder of 32-bit programs as the
// system names it, and no other spelling of a path to it.
TEST(Setup, RegisterAcceptsOnlyTheAgentAtItsPlace)
{
    const std::wstring place = INSTALLED_AGENT;
    struct Case {
        const char* label;
        std::wstring path;
        bool windows64;
        std::wstring setupImage;   // where TavikSetup.exe runs from
        DWORD exitCode;
    };
    const std::wstring installed = SETUP_IMAGE;
    // The package's rollback runs the copy of TavikSetup.exe it keeps, from its own folder.
    const std::wstring rollback = L"C:\\Windows\\Installer\\MSI4F2A.tmp";
    const Case cases[] = {
        {"the place", place, true, installed, 0},
        {"the place, in other case", L"c:\\PROGRAM FILES (X86)\\vantor\\TAVIK\\tavikctrl.EXE", true, installed, 0},
        {"the place, from the rollback's copy", place, true, rollback, 0},
        {"the place on 32-bit Windows", L"C:\\Program Files\\Vantor\\Tavik\\TavikCtrl.exe", false, installed, 0},
        {"a trailing \\.", place + L"\\.", true, installed, 2},
        {"a trailing \\", place + L"\\", true, installed, 2},
        {"a trailing space", place + L" ", true, installed, 2},
        {"a .. component", L"C:\\Program Files (x86)\\Vantor\\Tavik\\..\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"a . component", L"C:\\Program Files (x86)\\Vantor\\.\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"a UNC path", L"\\\\server\\share\\Vantor\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"a UNC path to the place", L"\\\\localhost\\C$\\Program Files (x86)\\Vantor\\Tavik\\TavikCtrl.exe", true,
         installed, 2},
        {"the \\\\?\\ form", L"\\\\?\\" + place, true, installed, 2},
        {"the \\\\.\\ form", L"\\\\.\\" + place, true, installed, 2},
        {"forward slashes", L"C:/Program Files (x86)/Vantor/Tavik/TavikCtrl.exe", true, installed, 2},
        {"a short name", L"C:\\PROGRA~2\\Vantor\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"an environment variable", L"%ProgramFiles(x86)%\\Vantor\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"the 64-bit Program Files", L"C:\\Program Files\\Vantor\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"the 32-bit folder's name on 32-bit Windows", place, false, installed, 2},
        {"another folder", L"D:\\Apps\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"another folder, from the rollback's copy", L"D:\\Apps\\Tavik\\TavikCtrl.exe", true, rollback, 2},
        {"another file at the place", L"C:\\Program Files (x86)\\Vantor\\Tavik\\TavikLogon.exe", true, installed, 2},
        {"a relative path", L"Vantor\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"a path relative to the drive", L"C:Program Files (x86)\\Vantor\\Tavik\\TavikCtrl.exe", true, installed, 2},
        {"a path from the root", L"\\Program Files (x86)\\Vantor\\Tavik\\TavikCtrl.exe", true, installed, 2},
    };
    for (const auto& c : cases) {
        winsim::MachineConfig config;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        InstallAgent(machine, c.path);
        winsim::Process& setup = RunSetup(machine, L"/register \"" + c.path + L"\"", nullptr, c.setupImage);
        EXPECT_EQ(setup.exitCode, c.exitCode) << c.label;
        EXPECT_NO_LEAKS(setup) << c.label;
        const auto tasks = winsim::ScheduledTasks(machine);
        if (c.exitCode == 0) {
            ASSERT_EQ(tasks.size(), 1u) << c.label;
            EXPECT_EQ(tasks.front().program, c.path) << c.label;
        } else {
            EXPECT_TRUE(tasks.empty()) << c.label;
            EXPECT_TRUE(machine.journal.Texts({"task"}).empty()) << c.label;
        }
    }
}

// A stand-in for the agent at its place in `session`: it opens the stop channel as the agent
// does (unless `listens` is false, as for an agent of an earlier release) and, once the channel
// is set, ends after `endsAfterMs`. Unasked it runs for a day.
winsim::Process& StartStandIn(winsim::Machine& machine, winsim::Session& session, bool listens, DWORD endsAfterMs)
{
    winsim::ProcessOptions options;
    options.image = INSTALLED_AGENT;
    options.session = &session;
    options.elevated = true;
    options.main = [listens, endsAfterMs] {
        HANDLE channel = listens ? CreateStopChannel() : nullptr;
        if (listens && channel == nullptr) {
            return 3;
        }
        if (channel == nullptr) {
            Sleep(86'400'000);
            return 0;
        }
        if (WaitForSingleObject(channel, 86'400'000) == WAIT_OBJECT_0) {
            Sleep(endsAfterMs);
        }
        CloseHandle(channel);
        return 0;
    };
    return machine.StartProcess(options);
}

// From session 0 /stop reaches the agents of every user's session through their stop channels,
// and each ends as on a close: the firmware's rotation guard is up again.
TEST(Setup, StopFromSessionZeroEndsTheAgentsOfEverySession)
{
    winsim::Machine machine;
    InstallAgent(machine);
    winsim::Session& carl = SignIn(machine, L"carl");
    winsim::Process& first = StartAgent(machine);
    winsim::Process& second = StartAgent(machine, &carl);
    machine.Run(1000);
    ASSERT_FALSE(first.ended);
    ASSERT_FALSE(second.ended);
    const JournalMark mark = MarkJournal(machine);
    const uint64_t origin = machine.Now();

    winsim::Process& stop = RunSetup(machine, L"/stop");
    EXPECT_EQ(stop.exitCode, 0u);
    EXPECT_NO_LEAKS(stop);
    EXPECT_LT(machine.Now() - origin, 15'000u);
    for (winsim::Process* agent : {&first, &second}) {
        ASSERT_TRUE(agent->ended);
        EXPECT_EQ(agent->exitCode, 0u);
        EXPECT_NO_LEAKS(*agent);
    }
    EXPECT_EQ(winsim::firmware::DeviceValue(machine, winsim::firmware::DEVICE_ROTATION_GUARD), 1);
    EXPECT_SEQUENCE((std::vector<std::string>{"ProcessExit image=TavikCtrl.exe code=0",
                                              "ProcessExit image=TavikCtrl.exe code=0"}),
                    JournalOf(machine).After(mark).Of({"ProcessExit"}).Without("TavikSetup").Texts());
    // With no agent left there is nothing to do.
    winsim::Process& again = RunSetup(machine, L"/stop");
    EXPECT_EQ(again.exitCode, 0u);
    EXPECT_NO_LEAKS(again);
}

// /stop waits 15 s for the agents it asked: one that agreed but takes longer, or one of an
// earlier release that does not listen, still runs then, and /stop fails. Nothing is killed.
TEST(Setup, StopFailsWhileAnAgentStillRunsAfterItsWait)
{
    struct Case {
        const char* label;
        bool listens;
        DWORD endsAfterMs;
        DWORD exitCode;
        uint64_t stopTakesMs;
    };
    const Case cases[] = {
        {"ends 5 s after the request", true, 5'000, 0, 5'000},
        {"ends 14 s after the request", true, 14'000, 0, 14'000},
        {"ends 20 s after the request", true, 20'000, 1, 15'000},
        {"does not listen", false, 0, 1, 15'000},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        InstallAgent(machine);
        winsim::Process& agent = StartStandIn(machine, machine.FirstSession(), c.listens, c.endsAfterMs);
        machine.Run(1000);
        ASSERT_FALSE(agent.ended) << c.label;
        const uint64_t origin = machine.Now();
        winsim::Process& stop = RunSetup(machine, L"/stop");
        const uint64_t took = machine.Now() - origin;
        EXPECT_EQ(stop.exitCode, c.exitCode) << c.label;
        EXPECT_NO_LEAKS(stop) << c.label;
        EXPECT_GE(took, c.stopTakesMs) << c.label;
        EXPECT_LT(took, c.stopTakesMs + 500) << c.label;
        EXPECT_EQ(agent.ended, c.exitCode == 0) << c.label;
        if (c.listens) {
            // It ends in its own time, by itself.
            machine.Run(10'000);
            ASSERT_TRUE(agent.ended) << c.label;
            EXPECT_EQ(agent.exitCode, 0u) << c.label;
        }
    }
}

// The real agent at its slowest end: its rotation stuck in a mode change that never returns, a
// touch-keyboard launch waiting for a registration that takes a minute, and a sensor's data sink
// that cannot be withdrawn. Whether it manages to end within /stop's wait or not, /stop reports
// exactly that: 0 only when the agent has ended, 1 while it still runs; and it waits 15 s at most.
TEST(Setup, StopEndsAnAgentThatEverythingHangsWithinTheAgentsEndBudget)
{
#if defined(__SANITIZE_ADDRESS__)
    // The stuck threads hold the platform's objects, which winsim does not free with a killed
    // thread as Windows would.
    GTEST_SKIP();
#endif
    winsim::Machine machine;
    InstallAgent(machine);
    SetDisplay(machine, 0);
    winsim::SensorPlatform::Of(machine).Add(Accelerometer("a", 1));
    winsim::TaskScheduler(machine).registerDelayMs = 60'000;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    // A rotation stuck in the mode change, a touch-keyboard launch whose registration hangs (its
    // wait holds the window's thread), and sensors whose sinks cannot be withdrawn.
    winsim::LatenciesOf(machine)["ChangeDisplaySettingsExW"] = winsim::NEVER_RETURNS;
    winsim::LatenciesOf(machine)["ISensor::SetEventSink"] = winsim::NEVER_RETURNS;
    PostMessageW(AgentWindow(machine), WM_ORIENTATION_REQUEST, 1, static_cast<LPARAM>(-1));
    machine.Run(500);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(100);
    ASSERT_FALSE(agent.ended);
    const uint64_t origin = machine.Now();
    winsim::Process& stop = RunSetup(machine, L"/stop");
    const uint64_t took = machine.Now() - origin;
    // The agent ends within its 10 s however it hangs, well inside /stop's wait; nothing was
    // killed, so it ended by itself.
    ASSERT_TRUE(agent.ended) << "after " << took << " ms";
    EXPECT_LE(took, 10'000u);
    EXPECT_EQ(stop.exitCode, 0u);
    EXPECT_EQ(agent.exitCode, 0u);
    EXPECT_NO_LEAKS(stop);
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

    EXPECT_EQ(winsim::ReplaceProgramFile(machine, INSTALLED_AGENT), winsim::RestartManagerResult::Closed);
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
