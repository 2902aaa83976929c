// The Task Scheduler service's rules that the launch as the interactive user depends on.
#include <gtest/gtest.h>

#include <taskschd.h>
#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_shell.h>
#include <winsim/sim_taskschd.h>

#include <functional>

#include "support/Journal.h"
#include "support/TaskClient.h"

using tavik::test::AddExecAction;
using tavik::test::GetRootFolder;
using tavik::test::JournalMark;
using tavik::test::JournalOf;
using tavik::test::MarkJournal;
using tavik::test::NewTaskInRootFolder;

namespace {

constexpr GUID CLSID_TaskScheduler = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
constexpr GUID IID_ITaskService = {0x2faba4c7, 0x4da9, 0x4013, {0x96, 0x97, 0x20, 0xcc, 0x3f, 0xd4, 0x0f, 0x85}};

// This one path is added as a file, put into the task's action and later removed to make a launch
// fail. Its last part must stay tool.exe, since InstallTool keys the program by that name and the
// tests look for image=tool.exe.
const std::wstring TOOL = L"C:\\Tools\\tool.exe";

// What a test may vary about a registration. The defaults give a least-privilege task that its own
// registration trigger starts, so RegisterTool({}) covers the common case.
struct TaskOptions {
    std::wstring name = L"Tool";
    TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_LUA;
    bool registrationTrigger = true;
    // TASK_CREATE_OR_UPDATE lets a second registration of the same name replace the first and
    // return S_OK; with TASK_CREATE it fails with ERROR_ALREADY_EXISTS.
    LONG flags = TASK_CREATE_OR_UPDATE;
    std::wstring principalUser;          // empty: the principal's user is left unset
};

// The caller owns the returned BSTR and frees it with SysFreeString after the call that used it.
BSTR Text(const wchar_t* text) { return SysAllocString(text); }

// Registers a task that starts the tool, as a program would, and releases everything; returns
// the HRESULT of the registration. `afterRegistration` runs while the registered task is held.
// `onBatteries`: whether the task may start while the machine runs on batteries.
HRESULT RegisterTool(const TaskOptions& options, std::function<void(IRegisteredTask*)> afterRegistration = nullptr,
                     bool connect = true, bool onBatteries = false)
{
    ITaskService* service = nullptr;
    HRESULT result = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                      reinterpret_cast<void**>(&service));
    if (FAILED(result)) {
        return result;
    }
    // An empty VARIANT means "not given": the local machine and the caller's own account for
    // Connect, and no user, password or security descriptor for the registration. It owns nothing,
    // so it needs no VariantClear.
    VARIANT empty;
    VariantInit(&empty);
    // Skipping Connect is how NothingWorksBeforeConnect gets its error: the calls below then fail,
    // and their HRESULT leaves through the early return.
    if (connect) {
        service->Connect(empty, empty, empty, empty);
    }
    ITaskFolder* folder = nullptr;
    result = GetRootFolder(service, &folder);
    ITaskDefinition* definition = nullptr;
    if (SUCCEEDED(result)) {
        result = service->NewTask(0, &definition);
    }
    // Released before the result is looked at, so that the success path and the early return both
    // have given it back. From here on the folder and the definition live on their own references.
    service->Release();
    if (FAILED(result)) {
        // The folder can exist although the step failed: GetRootFolder succeeded and NewTask did
        // not. The definition needs no release here, as it is only there when NewTask succeeded.
        if (folder != nullptr) {
            folder->Release();
        }
        return result;
    }
    IPrincipal* principal = nullptr;
    definition->get_Principal(&principal);
    // The run level, not the registering program, decides about elevation: the program is
    // elevated, yet TASK_RUNLEVEL_LUA starts the tool with elevated=0 and TASK_RUNLEVEL_HIGHEST
    // with elevated=1.
    principal->put_RunLevel(options.runLevel);
    // Left unset, the task runs as the account that registers it. With "tablet" put here, a task
    // registered by "admin" runs as tablet.
    if (!options.principalUser.empty()) {
        BSTR user = Text(options.principalUser.c_str());
        principal->put_UserId(user);
        SysFreeString(user);
    }
    principal->Release();
    // The settings are touched only to allow the start. Otherwise the definition keeps its
    // default, which refuses a start on batteries and which the battery test relies on.
    if (onBatteries) {
        ITaskSettings* settings = nullptr;
        definition->get_Settings(&settings);
        settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
        settings->Release();
    }
    // Without this trigger the registration still succeeds, but nothing starts the task. The
    // collection keeps the trigger it created, so both local references can go at once.
    if (options.registrationTrigger) {
        ITriggerCollection* triggers = nullptr;
        ITrigger* trigger = nullptr;
        definition->get_Triggers(&triggers);
        triggers->Create(TASK_TRIGGER_REGISTRATION, &trigger);
        trigger->Release();
        triggers->Release();
    }
    AddExecAction(definition, TOOL);
    IRegisteredTask* task = nullptr;
    BSTR name = Text(options.name.c_str());
    // The interactive-token logon needs no password, because it uses a session in which the
    // account is already signed in. That is why user and password stay empty; the last empty value
    // is the security descriptor.
    result = folder->RegisterTaskDefinition(name, definition, options.flags, empty, empty,
                                            TASK_LOGON_INTERACTIVE_TOKEN, empty, &task);
    SysFreeString(name);
    // A refused registration leaves the task null, so the callback runs only for a task that
    // exists. The callback borrows the pointer and must not release it.
    if (task != nullptr) {
        if (afterRegistration) {
            afterRegistration(task);
        }
        task->Release();
    }
    definition->Release();
    folder->Release();
    return result;
}

// Opens a connection of its own, so it can be called at any point of a RunElevated body, but only
// there or on another thread with COM initialised. Only the deletion's HRESULT comes back.
HRESULT DeleteTool(const wchar_t* taskName)
{
    ITaskService* service = nullptr;
    CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                     reinterpret_cast<void**>(&service));
    VARIANT empty;
    VariantInit(&empty);
    service->Connect(empty, empty, empty, empty);
    ITaskFolder* folder = nullptr;
    GetRootFolder(service, &folder);
    BSTR name = Text(taskName);
    HRESULT result = folder->DeleteTask(name, 0);
    SysFreeString(name);
    folder->Release();
    service->Release();
    return result;
}

// Starts a program of `options` whose main runs `body` with COM initialised, and runs the machine
// for `runFor` ms; returns the process.
winsim::Process& RunWithCom(winsim::Machine& machine, winsim::ProcessOptions options, std::function<void()> body,
                            uint64_t runFor)
{
    options.main = [body] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        body();
        CoUninitialize();
        return 0;
    };
    winsim::Process& process = machine.StartProcess(options);
    machine.Run(runFor);
    return process;
}

// Runs `body` in an elevated program of session 1 with COM initialised; returns the process
// after its end.
// `account`: the account it runs as, by default the signed-in user.
winsim::Process& RunElevated(winsim::Machine& machine, std::function<void()> body, uint64_t runFor = 100,
                             const std::wstring& account = std::wstring())
{
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\App\\app.exe";
    options.elevated = true;
    options.account = account;
    return RunWithCom(machine, std::move(options), std::move(body), runFor);
}

void InstallTool(winsim::Machine& machine, bool endsAtOnce = false)
{
    // The file must exist for a launch to succeed; the entry in machine.programs only says what
    // the program does once started. Removing the file alone makes the launch fail with error 2.
    winsim::AddFile(machine, TOOL);
    machine.programs[L"tool.exe"] = [endsAtOnce] {
        if (!endsAtOnce) {
            // A tool that does not end keeps its task in TASK_STATE_RUNNING and its process in
            // machine.Processes(), and the tests look at both after the run.
            Sleep(INFINITE);
        }
        return 0;
    };
}

TEST(TaskScheduler, ARegistrationTriggerStartsTheProgramAsTheUserAndTheStateFollowsIt)
{
    winsim::Machine machine;
    InstallTool(machine);
    std::vector<std::string> states;
    winsim::Process& app = RunElevated(machine, [&states] {
        EXPECT_EQ(RegisterTool({}, [&states](IRegisteredTask* task) {
                      // The reads fall at 0, 100 and so on up to 700 ms. Those at 0, 100 and 200
                      // see 3, TASK_STATE_READY; the one at 300 already sees 4,
                      // TASK_STATE_RUNNING.
                      for (int read = 0; read < 8; ++read) {
                          TASK_STATE state = TASK_STATE_UNKNOWN;
                          task->get_State(&state);
                          states.push_back(std::to_string(state));
                          Sleep(100);
                      }
                  }),
                  S_OK);
    }, 2000);
    // Ready until the start 300 ms after the registration, then running.
    EXPECT_EQ(states, (std::vector<std::string>{"3", "3", "3", "4", "4", "4", "4", "4"}));
    // The journal also holds the start of app.exe, so the tool's start is the last entry.
    EXPECT_EQ(machine.journal.Texts({"ProcessStart"}).back(),
              "ProcessStart image=tool.exe session=1 desktop=Default elevated=0");
    // leaksAtExit tells something only once the process has ended, so a program still running
    // stops the test here.
    ASSERT_TRUE(app.ended);
    EXPECT_TRUE(app.leaksAtExit.empty()) << ::testing::PrintToString(app.leaksAtExit);
    ASSERT_EQ(winsim::ScheduledTasks(machine).size(), 1u);
    // The registering program is gone by now; the registration and the running state do not depend
    // on it.
    EXPECT_EQ(winsim::ScheduledTasks(machine).front().state, TASK_STATE_RUNNING);
}

TEST(TaskScheduler, RunLevelNamesAndTriggersDecideWhetherAndHowTheTaskStarts)
{
    struct Case {
        const char* label;
        TaskOptions options;
        HRESULT second;                      // registering the same name again at once
        std::vector<std::string> starts;     // a replaced task does not start
    };
    TaskOptions highest;
    highest.runLevel = TASK_RUNLEVEL_HIGHEST;
    TaskOptions noTrigger;
    noTrigger.registrationTrigger = false;
    TaskOptions createOnly;
    createOnly.flags = TASK_CREATE;
    const Case cases[] = {
        {"least privileges", {}, S_OK, {"ProcessStart image=tool.exe session=1 desktop=Default elevated=0"}},
        {"highest run level", highest, S_OK, {"ProcessStart image=tool.exe session=1 desktop=Default elevated=1"}},
        {"no registration trigger", noTrigger, S_OK, {}},
        {"create only", createOnly, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
         {"ProcessStart image=tool.exe session=1 desktop=Default elevated=0"}},
    };
    for (const auto& c : cases) {
        // A new machine for each case, so that neither journal entries nor registered tasks carry
        // over.
        winsim::Machine machine;
        InstallTool(machine);
        RunElevated(machine, [&c] {
            EXPECT_EQ(RegisterTool(c.options), S_OK) << c.label;
            // This follows at once, before the first task's start is due. An update replaces a
            // task that has not started and drops its pending start, so the journal shows one
            // start rather than two. With TASK_CREATE the second call fails and the first task's
            // start stands.
            EXPECT_EQ(RegisterTool(c.options), c.second) << c.label;
        }, 1000);
        std::vector<std::string> starts;
        for (const auto& text : machine.journal.Texts({"ProcessStart"})) {
            if (text.find("tool.exe") != std::string::npos) {
                starts.push_back(text);
            }
        }
        EXPECT_EQ(starts, c.starts) << c.label;
    }
}

TEST(TaskScheduler, ATaskDeletedBeforeItsStartNeverStartsAndAMissingProgramLeavesItReady)
{
    winsim::Machine machine;
    InstallTool(machine);
    RunElevated(machine, [] {
        EXPECT_EQ(RegisterTool({}), S_OK);
        // The deletion comes well inside the 300 ms before the start. The run still goes on to
        // 1000 ms, so a start that was not dropped would show in the journal.
        EXPECT_EQ(DeleteTool(L"Tool"), S_OK);
        EXPECT_EQ(DeleteTool(L"Tool"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }, 1000);
    EXPECT_EQ(machine.journal.Texts({"task"}),
              (std::vector<std::string>{"task action=register name=Tool path=C:\\Tools\\tool.exe",
                                        "task action=delete name=Tool"}));

    winsim::RemoveFile(machine, TOOL);
    // The machine is the same, with the tool still in machine.programs but without its file. The
    // start is tried and fails, and the task stays registered and falls back to ready.
    RunElevated(machine, [] { EXPECT_EQ(RegisterTool({}), S_OK); }, 1000);
    EXPECT_EQ(machine.journal.Texts({"launch"}),
              (std::vector<std::string>{"launch program=C:\\Tools\\tool.exe desktop=Default error=2"}));
    ASSERT_EQ(winsim::ScheduledTasks(machine).size(), 1u);
    EXPECT_EQ(winsim::ScheduledTasks(machine).front().state, TASK_STATE_READY);
}

TEST(TaskScheduler, NothingWorksBeforeConnect)
{
    winsim::Machine machine;
    winsim::Process& app = RunElevated(machine, [] {
        EXPECT_EQ(RegisterTool({}, nullptr, false), HRESULT_FROM_WIN32(1251));
    });
    ASSERT_TRUE(app.ended);
    // This is the failing path through RegisterTool: its early return has to give back the service
    // and any folder it got.
    EXPECT_TRUE(app.leaksAtExit.empty()) << ::testing::PrintToString(app.leaksAtExit);
    EXPECT_TRUE(winsim::TaskRegistrations(machine).empty());
}

// With the interactive-token logon and no user of its own, a task runs as the account that
// registered it, only in a session to which that account is already signed in. A program elevated
// over the shoulder runs as the administrator whose credentials were given, in the user's session.
TEST(TaskScheduler, AnInteractiveTokenTaskRunsOnlyInItsAccountsOwnSession)
{
    struct Case {
        const char* label;
        std::wstring registeringAccount;   // empty: the user of session 1, "tablet"
        std::wstring principalUser;
        std::wstring secondSessionUser;    // empty: no second session
        std::vector<std::string> expected;
    };
    const std::string start = "task action=start name=Tool";
    // The account is the principal's user if one is put, else the registering account; the session
    // is the one where that account is signed in. So "admin" registering from session 1 while
    // signed in to session 2 gets session=2, and signed in nowhere gets no start. Names match
    // without regard to case: "TABLET" finds the session of "tablet" but keeps its spelling.
    const Case cases[] = {
        {"the signed-in user", L"", L"", L"", {start, "ProcessStart image=tool.exe session=1 desktop=Default elevated=0 account=tablet"}},
        {"the user, another user signed in too", L"", L"", L"guest",
         {start, "ProcessStart image=tool.exe session=1 desktop=Default elevated=0 account=tablet"}},
        {"an administrator over the shoulder, signed in to session 2", L"admin", L"", L"admin",
         {start, "ProcessStart image=tool.exe session=2 desktop=Default elevated=0 account=admin"}},
        {"an administrator over the shoulder, signed in nowhere", L"admin", L"", L"",
         {"task action=not-started name=Tool account=admin reason=not-logged-on"}},
        {"the account's name in another case", L"TABLET", L"", L"",
         {start, "ProcessStart image=tool.exe session=1 desktop=Default elevated=0 account=TABLET"}},
        {"a principal's user overrides the registering account", L"admin", L"tablet", L"",
         {start, "ProcessStart image=tool.exe session=1 desktop=Default elevated=0 account=tablet"}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        InstallTool(machine);
        if (!c.secondSessionUser.empty()) {
            // The second user has to be signed in before the registration, because the session is
            // looked for when the start falls due during the run.
            machine.CreateSession(c.secondSessionUser);
        }
        TaskOptions options;
        options.principalUser = c.principalUser;
        RunElevated(machine, [&options] { EXPECT_EQ(RegisterTool(options), S_OK); }, 1000, c.registeringAccount);
        std::vector<std::string> actual;
        for (const auto& entry : machine.journal.Select({"task", "ProcessStart"})) {
            // Leaves out the registration's own entry and the start of app.exe, which are the same
            // in each case.
            if (entry.event == "task" && entry.Field("action") != "register") {
                actual.push_back(entry.Text());
            } else if (entry.event == "ProcessStart" && entry.Field("image") == "tool.exe") {
                actual.push_back(entry.Text());
            }
        }
        // The start entry does not name the account, so it is read from the live process and
        // appended to the last entry, the tool's start. Where no tool runs, the not-started entry
        // stays as it is.
        for (winsim::Process* process : machine.Processes()) {
            if (process->name == L"tool.exe") {
                actual.back() += " account=" + winsim::Narrow(process->account);
            }
        }
        EXPECT_EQ(actual, c.expected) << c.label;
        ASSERT_EQ(winsim::ScheduledTasks(machine).size(), 1u) << c.label;
        // A single expected entry marks the cases without a start: a start gives two, the task's
        // and the process's.
        EXPECT_EQ(winsim::ScheduledTasks(machine).front().state,
                  c.expected.size() == 1 ? TASK_STATE_READY : TASK_STATE_RUNNING)
            << c.label;
    }
}

}  // namespace


// A task's defaults refuse a start on batteries; a task that allows it starts all the same.
TEST(TaskScheduler, ATaskWithDefaultSettingsDoesNotStartOnBatteries)
{
    for (bool allowed : {false, true}) {
        winsim::Machine machine;
        InstallTool(machine);
        // Set before the registration, since the check on batteries is made when the start falls
        // due during the run.
        winsim::TaskScheduler(machine).onBatteries = true;
        RunElevated(machine, [allowed] {
            EXPECT_EQ(RegisterTool({}, [allowed](IRegisteredTask*) {}, true, allowed), S_OK);
        }, 1000);
        const auto tasks = winsim::ScheduledTasks(machine);
        ASSERT_EQ(tasks.size(), 1u);
        // RegisterTool sets neither this limit nor the rule for multiple instances, so both are
        // defaults of a new definition and hold with either battery setting.
        EXPECT_EQ(tasks.front().executionTimeLimit, L"PT72H");
        EXPECT_EQ(tasks.front().multipleInstances, TASK_INSTANCES_IGNORE_NEW);
        EXPECT_EQ(tasks.front().state, allowed ? TASK_STATE_RUNNING : TASK_STATE_READY) << allowed;
        EXPECT_EQ(machine.journal.Texts({"task"}).back(),
                  allowed ? "task action=start name=Tool" : "task action=not-started name=Tool reason=on-batteries");
    }
}

namespace {

constexpr wchar_t USERS[] = L"S-1-5-32-545";
constexpr wchar_t ADMINISTRATORS[] = L"S-1-5-32-544";
constexpr LONG ELEVATION_REQUIRED_RESULT = static_cast<LONG>(0x800702E4);   // HRESULT_FROM_WIN32(740)

struct GroupTaskOptions {
    std::wstring group = USERS;
    int restartCount = 0;
    std::wstring restartInterval;
    int priority = -1;                   // -1: left at the default
};

// The connected service's root folder, for the calling program; null when it cannot be had.
ITaskFolder* RootFolder()
{
    ITaskService* service = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(&service)))) {
        return nullptr;
    }
    VARIANT empty;
    VariantInit(&empty);
    service->Connect(empty, empty, empty, empty);
    ITaskFolder* folder = nullptr;
    GetRootFolder(service, &folder);
    service->Release();
    return folder;
}

// Registers "Tool" as a group task of `options.group` that starts the tool at the highest run
// level, as an installer registers its logon task; returns the registration's HRESULT.
HRESULT RegisterGroupTool(const GroupTaskOptions& options = {})
{
    ITaskFolder* folder = nullptr;
    ITaskDefinition* definition = nullptr;
    NewTaskInRootFolder(&folder, &definition);
    VARIANT empty;
    VariantInit(&empty);
    IPrincipal* principal = nullptr;
    definition->get_Principal(&principal);
    principal->put_RunLevel(TASK_RUNLEVEL_HIGHEST);
    principal->put_LogonType(TASK_LOGON_GROUP);
    principal->Release();
    ITaskSettings* settings = nullptr;
    definition->get_Settings(&settings);
    settings->put_MultipleInstances(TASK_INSTANCES_PARALLEL);
    if (options.restartCount > 0) {
        settings->put_RestartCount(options.restartCount);
        BSTR interval = Text(options.restartInterval.c_str());
        settings->put_RestartInterval(interval);
        SysFreeString(interval);
    }
    if (options.priority >= 0) {
        EXPECT_EQ(settings->put_Priority(options.priority), S_OK);
    }
    settings->Release();
    AddExecAction(definition, TOOL);
    BSTR name = Text(L"Tool");
    VARIANT group;
    VariantInit(&group);
    group.vt = VT_BSTR;
    group.bstrVal = Text(options.group.c_str());
    IRegisteredTask* task = nullptr;
    const HRESULT result = folder->RegisterTaskDefinition(name, definition, TASK_CREATE_OR_UPDATE, group, empty,
                                                          TASK_LOGON_GROUP, empty, &task);
    SysFreeString(group.bstrVal);
    SysFreeString(name);
    if (task != nullptr) {
        task->Release();
    }
    definition->Release();
    folder->Release();
    return result;
}

// `body` with the registered task "Tool", for the calling program.
void WithTool(std::function<void(IRegisteredTask*)> body)
{
    ITaskFolder* folder = RootFolder();
    ASSERT_NE(folder, nullptr);
    BSTR name = Text(L"Tool");
    IRegisteredTask* task = nullptr;
    ASSERT_EQ(folder->GetTask(name, &task), S_OK);
    SysFreeString(name);
    body(task);
    task->Release();
    folder->Release();
}

// Runs `body` in a program with COM initialised, as LocalSystem in session 0 by default (the
// context of a service or of an installer's deferred custom action); returns the process after
// its end.
winsim::Process& RunProgram(winsim::Machine& machine, std::function<void()> body, winsim::Session* session = nullptr,
                            bool elevated = true, uint64_t runFor = 1000)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\App\\setup.exe";
    options.session = session != nullptr ? session : &machine.SessionById(0);
    options.elevated = elevated;
    return RunWithCom(machine, std::move(options), std::move(body), runFor);
}

// The tool's starts, as "session=<id> elevated=<0|1> account=<account>", in start order.
std::vector<std::string> ToolStarts(winsim::Machine& machine)
{
    std::vector<std::string> starts;
    for (winsim::Process* process : machine.Processes()) {
        if (process->name == L"tool.exe") {
            starts.push_back("session=" + std::to_string(process->session->id) +
                             " elevated=" + std::to_string(process->elevated ? 1 : 0) +
                             " account=" + winsim::Narrow(process->account));
        }
    }
    return starts;
}

// Only the local system account and elevated administrators may register a task that runs for
// a whole group; a task of the caller's own is open to anyone.
TEST(TaskScheduler, OnlyAnAdministratorOrTheSystemRegistersAGroupTask)
{
    struct Case {
        const char* label;
        bool sessionZero;
        bool standardUser;
        bool elevated;
        HRESULT expected;
    };
    const Case cases[] = {
        {"the local system account", true, false, true, S_OK},
        {"an elevated administrator", false, false, true, S_OK},
        {"an administrator, not elevated", false, false, false, E_ACCESSDENIED},
        {"a standard user", false, true, false, E_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        InstallTool(machine);
        if (c.standardUser) {
            winsim::MakeStandardUser(machine, L"tablet");
        }
        winsim::Process& program = RunProgram(machine, [&c] { EXPECT_EQ(RegisterGroupTool(), c.expected) << c.label; },
                                               c.sessionZero ? nullptr : &machine.FirstSession(), c.elevated);
        ASSERT_TRUE(program.ended) << c.label;
        EXPECT_TRUE(program.leaksAtExit.empty()) << c.label << ::testing::PrintToString(program.leaksAtExit);
        EXPECT_EQ(winsim::ScheduledTasks(machine).size(), c.expected == S_OK ? 1u : 0u) << c.label;
    }
    // A task of the caller's own needs no administrator.
    winsim::Machine machine;
    InstallTool(machine);
    winsim::MakeStandardUser(machine, L"tablet");
    RunProgram(machine, [] { EXPECT_EQ(RegisterTool({}), S_OK); }, &machine.FirstSession(), false);
    EXPECT_EQ(winsim::ScheduledTasks(machine).size(), 1u);
}

// RunEx with TASK_RUN_USE_SESSION_ID starts a group task interactively as the user of that
// session, with the run level that user has; whatever keeps it from running, RunEx succeeds.
TEST(TaskScheduler, RunExStartsAGroupTaskAsTheUserOfTheSessionNamed)
{
    struct Case {
        const char* label;
        std::wstring group;
        LONG session;                        // 2: the standard user's, 3: the sign-in screen's
        HRESULT expected;
        std::vector<std::string> starts;
        std::vector<std::string> journal;    // "task" lines after the registration
        LONG lastResult;
    };
    const std::string run = "task action=run name=Tool session=";
    const Case cases[] = {
        {"an administrator's session", USERS, 1, S_OK, {"session=1 elevated=1 account=tablet"},
         {run + "1", "task action=start name=Tool"}, 0x00041301},
        {"a standard user's session", USERS, 2, S_OK, {"session=2 elevated=0 account=ben"},
         {run + "2", "task action=start name=Tool"}, 0x00041301},
        {"a standard user, not a member of the group", ADMINISTRATORS, 2, S_OK, {},
         {run + "2", "task action=not-started name=Tool reason=not-a-member"}, 0x00041303},
        {"the sign-in screen", USERS, 3, S_OK, {},
         {run + "3", "task action=not-started name=Tool reason=not-logged-on"}, 0x00041303},
        {"no such session", USERS, 9, S_OK, {},
         {run + "9", "task action=not-started name=Tool reason=not-logged-on"}, 0x00041303},
        {"session 0", USERS, 0, E_INVALIDARG, {}, {}, 0x00041303},
        {"a negative session id", USERS, -1, E_INVALIDARG, {}, {}, 0x00041303},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        InstallTool(machine);
        winsim::MakeStandardUser(machine, L"ben");
        machine.CreateSession(L"ben");
        machine.CreateSession(L"");
        GroupTaskOptions options;
        options.group = c.group;
        RunProgram(machine, [&options] { EXPECT_EQ(RegisterGroupTool(options), S_OK); });
        const JournalMark mark = MarkJournal(machine);
        RunProgram(machine, [&c] {
            WithTool([&c](IRegisteredTask* task) {
                VARIANT empty;
                VariantInit(&empty);
                IRunningTask* running = reinterpret_cast<IRunningTask*>(1);
                EXPECT_EQ(task->RunEx(empty, TASK_RUN_USE_SESSION_ID, c.session, nullptr, &running), c.expected)
                    << c.label;
                EXPECT_EQ(running, nullptr) << c.label;
            });
        });
        EXPECT_EQ(ToolStarts(machine), c.starts) << c.label;
        EXPECT_EQ(JournalOf(machine).After(mark).Of({"task"}).Texts(), c.journal) << c.label;
        EXPECT_EQ(winsim::ScheduledTasks(machine).front().lastTaskResult, c.lastResult) << c.label;
    }
}

// Windows does not say who may start a task in another user's session: only the local system
// account and elevated administrators may here; a user's program may start it in its own session.
TEST(TaskScheduler, OnlyTheSystemOrAnAdministratorRunsATaskInAnotherUsersSession)
{
    struct Case {
        const char* label;
        bool elevated;
        LONG session;
        HRESULT expected;
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        {"an elevated administrator, another session", true, 2, S_OK, {"session=2 elevated=1 account=carl"}},
        {"not elevated, another session", false, 2, E_ACCESSDENIED, {}},
        {"not elevated, its own session", false, 1, S_OK, {"session=1 elevated=1 account=tablet"}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        InstallTool(machine);
        machine.CreateSession(L"carl");
        RunProgram(machine, [] { EXPECT_EQ(RegisterGroupTool(), S_OK); });
        RunProgram(machine, [&c] {
            WithTool([&c](IRegisteredTask* task) {
                VARIANT empty;
                VariantInit(&empty);
                EXPECT_EQ(task->RunEx(empty, TASK_RUN_USE_SESSION_ID, c.session, nullptr, nullptr), c.expected)
                    << c.label;
            });
        }, &machine.FirstSession(), c.elevated);
        EXPECT_EQ(ToolStarts(machine), c.starts) << c.label;
    }
}

// Windows documents no session for a plain run of a group task: run from session 0 it reaches
// no user, and still returns S_OK.
TEST(TaskScheduler, APlainRunOfAGroupTaskFromSessionZeroReachesNoUser)
{
    winsim::Machine machine;
    InstallTool(machine);
    machine.CreateSession(L"carl");
    RunProgram(machine, [] { EXPECT_EQ(RegisterGroupTool(), S_OK); });
    const JournalMark mark = MarkJournal(machine);
    RunProgram(machine, [] {
        WithTool([](IRegisteredTask* task) {
            VARIANT empty;
            VariantInit(&empty);
            EXPECT_EQ(task->Run(empty, nullptr), S_OK);
            EXPECT_EQ(task->RunEx(empty, TASK_RUN_NO_FLAGS, 1, nullptr, nullptr), S_OK);
        });
    });
    machine.Run(5000);
    EXPECT_TRUE(ToolStarts(machine).empty());
    EXPECT_EQ(JournalOf(machine).After(mark).Of({"task"}).Texts(),
              (std::vector<std::string>{"task action=run name=Tool",
                                        "task action=not-started name=Tool reason=no-member-in-session",
                                        "task action=run name=Tool",
                                        "task action=not-started name=Tool reason=no-member-in-session"}));
    // From a member's own session it starts there, for that member only.
    RunProgram(machine, [] {
        WithTool([](IRegisteredTask* task) {
            VARIANT empty;
            VariantInit(&empty);
            EXPECT_EQ(task->Run(empty, nullptr), S_OK);
        });
    }, &machine.SessionById(2));
    EXPECT_EQ(ToolStarts(machine), (std::vector<std::string>{"session=2 elevated=1 account=carl"}));
}

// The tool's task started in session 1 by a program of session 0, as TavikSetup /start does.
void StartToolInSessionOne(winsim::Machine& machine)
{
    RunProgram(machine, [] {
        WithTool([](IRegisteredTask* task) {
            VARIANT empty;
            VariantInit(&empty);
            EXPECT_EQ(task->RunEx(empty, TASK_RUN_USE_SESSION_ID, 1, nullptr, nullptr), S_OK);
        });
    });
}

// The documentation has the service "attempt to restart the task if the task fails for any
// reason": a failed start is tried again, RestartCount times, RestartInterval apart; a program
// that ends with an error is not started again.
TEST(TaskScheduler, AFailedStartIsTriedAgainAsTheRestartSettingsSay)
{
    for (bool withRestarts : {false, true}) {
        winsim::Machine machine;
        GroupTaskOptions options;
        if (withRestarts) {
            options.restartCount = 3;
            options.restartInterval = L"PT1M";
        }
        RunProgram(machine, [&options] { EXPECT_EQ(RegisterGroupTool(options), S_OK); });
        // The program's file is missing: every start fails.
        const JournalMark mark = MarkJournal(machine);
        StartToolInSessionOne(machine);
        machine.Run(10 * 60'000);
        std::vector<std::string> expected = {"launch program=C:\\Tools\\tool.exe desktop=Default error=2"};
        if (withRestarts) {
            expected.resize(4, expected.front());
        }
        EXPECT_EQ(JournalOf(machine).After(mark).Of({"launch"}).Texts(), expected) << withRestarts;
        EXPECT_EQ(winsim::ScheduledTasks(machine).front().lastTaskResult, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    // A program that ends with an error code is not started again.
    winsim::Machine machine;
    winsim::AddFile(machine, TOOL);
    machine.programs[L"tool.exe"] = [] { return 1; };
    GroupTaskOptions options;
    options.restartCount = 3;
    options.restartInterval = L"PT1M";
    RunProgram(machine, [&options] { EXPECT_EQ(RegisterGroupTool(options), S_OK); });
    StartToolInSessionOne(machine);
    machine.Run(10 * 60'000);
    EXPECT_EQ(ToolStarts(machine).size(), 1u);
    EXPECT_EQ(winsim::ScheduledTasks(machine).front().lastTaskResult, 1);
}

TEST(TaskScheduler, APriorityIsKeptFromZeroToTenAndSevenByDefault)
{
    winsim::Machine machine;
    InstallTool(machine);
    RunProgram(machine, [] { EXPECT_EQ(RegisterGroupTool(), S_OK); });
    EXPECT_EQ(winsim::ScheduledTasks(machine).front().priority, 7);
    GroupTaskOptions options;
    options.priority = 5;
    RunProgram(machine, [&options] { EXPECT_EQ(RegisterGroupTool(options), S_OK); });
    EXPECT_EQ(winsim::ScheduledTasks(machine).front().priority, 5);
    RunProgram(machine, [] {
        ITaskService* service = nullptr;
        CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                         reinterpret_cast<void**>(&service));
        VARIANT empty;
        VariantInit(&empty);
        service->Connect(empty, empty, empty, empty);
        ITaskDefinition* definition = nullptr;
        service->NewTask(0, &definition);
        ITaskSettings* settings = nullptr;
        definition->get_Settings(&settings);
        int priority = 0;
        EXPECT_EQ(settings->get_Priority(&priority), S_OK);
        EXPECT_EQ(priority, 7);
        EXPECT_EQ(settings->put_Priority(11), E_INVALIDARG);
        EXPECT_EQ(settings->put_Priority(-1), E_INVALIDARG);
        EXPECT_EQ(settings->put_Priority(0), S_OK);
        EXPECT_EQ(settings->get_Priority(&priority), S_OK);
        EXPECT_EQ(priority, 0);
        settings->Release();
        definition->Release();
        service->Release();
    });
}

}  // namespace
