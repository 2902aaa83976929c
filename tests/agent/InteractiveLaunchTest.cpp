// Starting a program as the interactive user through a one-shot scheduled task: the task as
// registered, its life, every failing step, a worker that outlives the caller's wait, tick counts
// past the signed range, and two calls whose tasks overlap.
#include <gtest/gtest.h>

#include <winsim/sim_shell.h>
#include <winsim/sim_taskschd.h>

#include "agent/InteractiveLaunch.h"
#include "common/TaskSchedulerIds.h"
#include "support/ExactTime.h"
#include "support/Hotkeys.h"
#include "support/TaskClient.h"

using namespace tavik::test;

namespace {

const std::wstring PROGRAM = L"C:\\Program Files\\Test\\tool.exe";
const std::string PROGRAM_TEXT = "C:\\Program Files\\Test\\tool.exe";
// Milliseconds after the machine starts. The journal times in the expected sequences count from
// here, so "300 task action=start" means machine time 1300, while Call::returnedAt is absolute and
// is compared with CALL_AT added.
constexpr uint64_t CALL_AT = 1000;

// A program that runs until the machine ends, or one that ends at once.
void InstallTool(winsim::Machine& machine, bool endsAtOnce)
{
    // The file is added under its full path, but what it does when run is looked up by the bare
    // file name, so the two entries have to agree on tool.exe.
    winsim::AddFile(machine, PROGRAM);
    if (endsAtOnce) {
        machine.programs[L"tool.exe"] = [] { return 0; };
    } else {
        machine.programs[L"tool.exe"] = [] {
            Sleep(INFINITE);
            return 0;
        };
    }
}

// The result starts at -1, which is neither the 1 of success nor the 0 of failure, so a call that
// never returned cannot pass for either.
struct Call {
    int result = -1;
    uint64_t returnedAt = 0;
};

// An elevated process of session 1 that calls RunAsInteractiveUser at CALL_AT and then stays
// alive long enough for any worker to finish, so that its leaks are what the call left behind.
// It ends as the agent's shut-down does, closing the handles of workers that outlived the call.
winsim::Process& StartCaller(winsim::Machine& machine, Call& call, std::wstring path = PROGRAM,
                             std::wstring prefix = L"TabTip")
{
    winsim::ProcessOptions options;
    options.image = AGENT_IMAGE;
    options.elevated = true;
    // The lambda runs only once the machine runs, after StartCaller has returned. Path and prefix
    // are therefore captured by value, while machine and call are references, so both must outlive
    // the run.
    options.main = [&machine, &call, path, prefix] {
        Sleep(static_cast<DWORD>(CALL_AT));
        call.result = RunAsInteractiveUser(path.c_str(), prefix.c_str());
        call.returnedAt = machine.Now();
        // Even after the full 12 s wait the caller ends at 1000 + 12000 + 60000 = 73000 ms, inside
        // the 81000 ms that the tests using StartCaller run, so they can require that it has ended
        // before they count leaks.
        Sleep(60'000);
        CloseInteractiveLaunches();
        return 0;
    };
    return machine.StartProcess(options);
}

// The name a call made at machine time `at` gives its task: the tick count at that moment, cut to
// 32 bits and read as signed. With a boot tick of 5000000 and `at` 1000 it is TabTip_5001000; with
// 0xFFFFFFFF - 4000 the sum is 0xFFFFFFFF - 3000 and the name ends in -3001.
std::string TaskName(const winsim::Machine& machine, uint64_t at)
{
    return "TabTip_" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(machine.config.bootTick + at)));
}

// Task events from CALL_AT on, each prefixed with its time since CALL_AT. What happened earlier,
// such as the registration of a leftover task 500 ms before the call, is left out.
std::vector<std::string> TaskEvents(const winsim::Machine& machine)
{
    return JournalOf(machine).Since(CALL_AT).Of({"task"}).Timed();
}

TEST(InteractiveLaunch, TheTaskRunsTheProgramAsTheUserAndIsDeletedOnceItRuns)
{
    // The launch's steps and its waits are pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    InstallTool(machine, false);
    Call call;
    winsim::Process& caller = StartCaller(machine, call);
    machine.Run(CALL_AT + 80'000);
    EXPECT_EQ(call.result, 1);
    // The task starts 300 ms after its registration, and the state is read every 50 ms.
    EXPECT_EQ(call.returnedAt, CALL_AT + 300);
    const std::string name = TaskName(machine, CALL_AT);
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "0 task action=register name=" + name + " path=" + PROGRAM_TEXT,
                        "300 task action=start name=" + name,
                        "300 launch program=" + PROGRAM_TEXT + " desktop=Default",
                        "300 ProcessStart image=tool.exe session=1 desktop=Default elevated=0",
                        "300 task action=delete name=" + name,
                    }),
                    JournalOf(machine).Since(CALL_AT).Of({"task", "launch", "ProcessStart"}).Timed());
    EXPECT_SEQUENCE((std::vector<std::string>{"CoInitializeSecurity authn=6 imp=3 capabilities=0"}),
                    machine.journal.Texts({"CoInitializeSecurity"}));

    const auto registrations = winsim::TaskRegistrations(machine);
    ASSERT_EQ(registrations.size(), 1u);
    const winsim::ScheduledTaskInfo& task = registrations.front();
    EXPECT_EQ(task.author, L"TQD, Vantorek");
    EXPECT_EQ(task.principalId, L"Principal1");
    EXPECT_EQ(task.principalLogonType, TASK_LOGON_INTERACTIVE_TOKEN);
    EXPECT_EQ(task.runLevel, TASK_RUNLEVEL_LUA);
    EXPECT_TRUE(task.startWhenAvailable);
    EXPECT_FALSE(task.disallowStartIfOnBatteries);
    EXPECT_FALSE(task.stopIfGoingOnBatteries);
    EXPECT_EQ(task.triggerTypes, (std::vector<TASK_TRIGGER_TYPE2>{TASK_TRIGGER_REGISTRATION}));
    EXPECT_EQ(task.triggerIds, (std::vector<std::wstring>{L"Trigger1"}));
    EXPECT_EQ(task.actionCount, 1u);
    EXPECT_EQ(task.arguments, L"");
    EXPECT_EQ(task.workingDirectory, L"");
    EXPECT_EQ(task.flags, TASK_CREATE_OR_UPDATE);
    EXPECT_EQ(task.logonType, TASK_LOGON_INTERACTIVE_TOKEN);
    EXPECT_EQ(task.userType, VT_EMPTY);
    EXPECT_EQ(task.passwordType, VT_EMPTY);
    EXPECT_EQ(task.sddlType, VT_BSTR);
    EXPECT_EQ(task.sddl, L"");
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    ASSERT_TRUE(caller.ended);
    EXPECT_NO_LEAKS(caller);
}

struct EndsAtOnceCase {
    const char* label;
    DWORD bootTick;
};

TEST(InteractiveLaunch, AProgramThatEndsAtOnceIsWaitedForEightSecondsAndStillCounts)
{
    const EndsAtOnceCase cases[] = {
        {"ordinary tick count", 5'000'000},
        {"the tick count wraps during the wait", 0xFFFFFFFFu - 4000},
    };
    for (const auto& c : cases) {
        winsim::MachineConfig config;
        config.bootTick = c.bootTick;
        // The 8 s wait is pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime(config));
        InstallTool(machine, true);
        Call call;
        winsim::Process& caller = StartCaller(machine, call);
        machine.Run(CALL_AT + 80'000);
        EXPECT_EQ(call.result, 1) << c.label;
        const std::string name = TaskName(machine, CALL_AT);
        // The state never reads running: the wait ends at the first read more than 8000 ms on.
        EXPECT_SEQUENCE((std::vector<std::string>{
                            "0 task action=register name=" + name + " path=" + PROGRAM_TEXT,
                            "300 task action=start name=" + name,
                            "8050 task action=delete name=" + name,
                        }),
                        TaskEvents(machine))
            << c.label;
        EXPECT_EQ(call.returnedAt, CALL_AT + 8050) << c.label;
        ASSERT_TRUE(caller.ended);
        EXPECT_NO_LEAKS(caller) << c.label;
    }
}

// `registered` says whether the scheduler ever accepted the task, which is separate from the task
// being gone at the end; that is required in both kinds of case.
struct FaultCase {
    const char* step;
    int result;
    bool registered;
};

TEST(InteractiveLaunch, EveryFailingStepIsAFailureWithNothingLeftRegisteredOrHeld)
{
    // Each step is a key of machine.faults. The first group must abort the launch before anything
    // is registered. The steps in the last group may fail and the launch still succeeds. For
    // get_State that means every read of the state fails, yet the call returns 1 within 400 ms and
    // does not poll for the whole 8 s.
    const FaultCase cases[] = {
        {"HeapAlloc", 0, false},
        {"CreateThread", 0, false},
        {"CoInitializeEx", 0, false},
        {"CoInitializeSecurity", 0, false},
        {"CoCreateInstance", 0, false},
        {"ITaskService::Connect", 0, false},
        {"ITaskService::GetFolder", 0, false},
        {"ITaskService::NewTask", 0, false},
        {"ITaskDefinition::get_RegistrationInfo", 0, false},
        {"IRegistrationInfo::put_Author", 0, false},
        {"ITaskDefinition::get_Principal", 0, false},
        {"IPrincipal::put_RunLevel", 0, false},
        {"ITaskDefinition::get_Settings", 0, false},
        {"ITaskSettings::put_StopIfGoingOnBatteries", 0, false},
        {"ITaskDefinition::get_Triggers", 0, false},
        {"ITriggerCollection::Create", 0, false},
        {"ITrigger::QueryInterface", 0, false},
        {"ITrigger::put_Id", 0, false},
        {"ITaskDefinition::get_Actions", 0, false},
        {"IActionCollection::Create", 0, false},
        {"IAction::QueryInterface", 0, false},
        {"IExecAction::put_Path", 0, false},
        {"ITaskFolder::RegisterTaskDefinition", 0, false},
        {"SysAllocString", 0, false},
        // Results that do not decide.
        {"IPrincipal::put_Id", 1, true},
        {"IPrincipal::put_LogonType", 1, true},
        {"ITaskSettings::put_StartWhenAvailable", 1, true},
        {"ITaskSettings::put_DisallowStartIfOnBatteries", 1, true},
        {"IRegisteredTask::get_State", 1, true},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        InstallTool(machine, false);
        Call call;
        winsim::Process& caller = StartCaller(machine, call);
        // The fault hits every call of this step by the caller, and no other process of the
        // machine. It is set before the machine first runs, so the caller cannot get past the step
        // unharmed.
        machine.faults[c.step] = [&caller](winsim::Process& process) { return &process == &caller; };
        machine.Run(CALL_AT + 80'000);
        EXPECT_EQ(call.result, c.result) << c.step;
        EXPECT_EQ(winsim::TaskRegistrations(machine).size(), c.registered ? 1u : 0u) << c.step;
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty()) << c.step;
        // A failure ends the call at once; it never waits out the 12 s.
        EXPECT_LT(call.returnedAt, CALL_AT + 400) << c.step;
        ASSERT_TRUE(caller.ended) << c.step;
        EXPECT_NO_LEAKS(caller) << c.step;
    }
}

TEST(InteractiveLaunch, AWorkerSlowerThanTheWaitStillRegistersRunsAndDeletesItsTask)
{
    // The worker's steps against the wait are pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    InstallTool(machine, false);
    winsim::TaskScheduler(machine).registerDelayMs = 13'000;
    Call call;
    winsim::Process& caller = StartCaller(machine, call);
    machine.Run(CALL_AT + 80'000);
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.returnedAt, CALL_AT + 12'000);
    const std::string name = TaskName(machine, CALL_AT);
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "13000 task action=register name=" + name + " path=" + PROGRAM_TEXT,
                        "13300 task action=start name=" + name,
                        "13300 task action=delete name=" + name,
                    }),
                    TaskEvents(machine));
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    ASSERT_TRUE(caller.ended);
    EXPECT_NO_LEAKS(caller);
}

// Told to end from another thread (the stop channel's listener), a call that waits for its
// worker returns at once; the worker still deletes the task it registers late. A session end
// that turns out not to be one resumes the launches: the next call waits for its worker again.
TEST(InteractiveLaunch, TheEndCutsAWaitShortAndAResumedEndLetsTheNextWaitRun)
{
    // The cut and resumed waits are pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    InstallTool(machine, false);
    winsim::TaskScheduler(machine).registerDelayMs = 3'000;
    Call first, second;
    winsim::ProcessOptions options;
    options.image = AGENT_IMAGE;
    options.elevated = true;
    options.main = [&machine, &first, &second] {
        Sleep(static_cast<DWORD>(CALL_AT));
        HANDLE teller = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                Sleep(500);
                TellInteractiveLaunchesToEnd();
                return 0;
            },
            nullptr, 0, nullptr);
        first.result = RunAsInteractiveUser(PROGRAM.c_str(), L"TabTip");
        first.returnedAt = machine.Now();
        WaitForSingleObject(teller, INFINITE);
        CloseHandle(teller);
        Sleep(10'000);
        ResumeInteractiveLaunches();
        second.result = RunAsInteractiveUser(PROGRAM.c_str(), L"TabTip");
        second.returnedAt = machine.Now();
        Sleep(60'000);
        CloseInteractiveLaunches();
        return 0;
    };
    winsim::Process& caller = machine.StartProcess(options);
    machine.Run(CALL_AT + 90'000);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.returnedAt, CALL_AT + 500);
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(second.returnedAt, first.returnedAt + 10'000 + 3'000 + 300);
    // The first worker's registration was under way at the end: it deletes its task at its next
    // look, without waiting for the program. The second call's task runs as usual.
    const std::string name = TaskName(machine, CALL_AT);
    const std::string next = TaskName(machine, CALL_AT + 500 + 10'000);
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "3000 task action=register name=" + name + " path=" + PROGRAM_TEXT,
                        "3050 task action=delete name=" + name,
                        "13500 task action=register name=" + next + " path=" + PROGRAM_TEXT,
                        "13800 task action=start name=" + next,
                        "13800 task action=delete name=" + next,
                    }),
                    TaskEvents(machine));
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    ASSERT_TRUE(caller.ended);
    EXPECT_NO_LEAKS(caller);
}

struct LengthCase {
    const char* label;
    size_t prefixLength;
    size_t pathLength;
    int result;
};

// Both the task name and the path may have at most 259 characters, which with the terminator makes
// 260. A longer one must be refused, not cut short: a cut path would name another program, and a
// cut name would lose digits that tell tasks apart. The name adds 8 characters to the prefix, so
// 251 + 8 = 259 fits and 252 + 8 = 260 does not.
TEST(InteractiveLaunch, NamesAndPathsThatDoNotFitStartNothing)
{
    const LengthCase cases[] = {
        {"prefix of 251: the name fits in 259", 251, 40, 1},
        {"prefix of 252: the name does not", 252, 40, 0},
        {"prefix of 260", 260, 40, 0},
        {"path of 259", 6, 259, 1},
        {"path of 260", 6, 260, 0},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        // The fixed parts take 15 characters, 3 for the drive and 12 for the backslash and
        // program.exe, so the path has exactly pathLength characters: for 259 there are 244
        // letters in between. A pathLength below 15 would make the subtraction wrap.
        std::wstring path = L"C:\\" + std::wstring(c.pathLength - 15, L'p') + L"\\program.exe";
        winsim::AddFile(machine, path);
        machine.programs[L"program.exe"] = [] {
            Sleep(INFINITE);
            return 0;
        };
        Call call;
        winsim::Process& caller = StartCaller(machine, call, path, std::wstring(c.prefixLength, L'T'));
        machine.Run(CALL_AT + 80'000);
        EXPECT_EQ(call.result, c.result) << c.label;
        const auto registrations = winsim::TaskRegistrations(machine);
        ASSERT_EQ(registrations.size(), c.result == 1 ? 1u : 0u) << c.label;
        if (c.result == 1) {
            // "_5001000" follows the prefix.
            EXPECT_EQ(registrations.front().name.size(), c.prefixLength + 8) << c.label;
            EXPECT_EQ(registrations.front().program, path) << c.label;
        }
        ASSERT_TRUE(caller.ended);
        EXPECT_NO_LEAKS(caller) << c.label;
    }
}

// This goes through the agent and its keyboard hotkey instead of StartCaller, so the name comes
// from the prefix and tick count that the agent itself uses.
TEST(InteractiveLaunch, PastTheSignedRangeTheTickCountInTheNameIsNegative)
{
    winsim::MachineConfig config;
    // The tick count passes 0x7FFFFFFF 501 ms after the start, so at CALL_AT it is 0x7FFFFFFF +
    // 500 = 2147484147, and minus 2^32 that is -2147483149.
    config.bootTick = 0x7FFFFFFFu - 500;
    winsim::Machine machine(config);
    winsim::Process& agent = StartAgent(machine);
    machine.Run(CALL_AT);
    // Makes sure the boundary has been crossed before the key is pressed; otherwise the name would
    // be an ordinary positive one and the rest would prove nothing.
    ASSERT_GT(GetTickCount(), 0x7FFFFFFFu);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(10'000);
    // 0x7FFFFFFF + 500 read as a signed number.
    const std::string name = "TabTip_-2147483149";
    // Compares the helper with a number written out by hand, so the signed conversion in TaskName
    // is itself checked and not just used on both sides.
    EXPECT_EQ(name, TaskName(machine, CALL_AT));
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "task action=register name=" + name +
                            " path=C:\\Program Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe",
                        "task action=start name=" + name,
                        "task action=delete name=" + name,
                    }),
                    machine.journal.Texts({"task"}));
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

TEST(InteractiveLaunch, TwoCallsWhoseTasksOverlapEachDeleteOnlyTheirOwn)
{
    // The overlap of the two calls' tasks is pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    // The panel ends at once, so each task stays for the whole 8 s wait.
    machine.programs[L"tabtip.exe"] = [] { return 0; };
    winsim::TaskScheduler(machine).registerDelayMs = 13'000;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(CALL_AT);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(100);
    // Only the first registration is slow; the agent has given up on it at 12 s.
    winsim::TaskScheduler(machine).registerDelayMs = 0;
    machine.Run(12'000);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(20'000);
    const std::string first = "TabTip_" + std::to_string(machine.config.bootTick + CALL_AT);
    const std::string second = "TabTip_" + std::to_string(machine.config.bootTick + CALL_AT + 12'100);
    const std::string path = " path=C:\\Program Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe";
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "12100 task action=register name=" + second + path,
                        "12400 task action=start name=" + second,
                        "13000 task action=register name=" + first + path,
                        "13300 task action=start name=" + first,
                        "20150 task action=delete name=" + second,
                        "21050 task action=delete name=" + first,
                    }),
                    TaskEvents(machine));
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

// A task of the name that the call at CALL_AT will use, for another program, left registered
// by an elevated program of session 1 at `at` (before CALL_AT). It has no trigger: it never runs.
const std::wstring LEFTOVER_PROGRAM = L"C:\\Old\\leftover.exe";

void LeaveTaskBehind(winsim::Machine& machine, const std::string& name, uint64_t at)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\Old\\old.exe";
    options.elevated = true;
    const std::wstring taskName = winsim::Widen(name);
    options.main = [taskName, at] {
        Sleep(static_cast<DWORD>(at));
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ITaskFolder* folder = nullptr;
        ITaskDefinition* definition = nullptr;
        NewTaskInRootFolder(&folder, &definition);
        VARIANT empty;
        VariantInit(&empty);
        AddExecAction(definition, LEFTOVER_PROGRAM);
        IRegisteredTask* task = nullptr;
        BSTR nameText = SysAllocString(taskName.c_str());
        EXPECT_EQ(folder->RegisterTaskDefinition(nameText, definition, TASK_CREATE_OR_UPDATE, empty, empty,
                                                 TASK_LOGON_INTERACTIVE_TOKEN, empty, &task),
                  S_OK);
        SysFreeString(nameText);
        if (task != nullptr) {
            task->Release();
        }
        definition->Release();
        folder->Release();
        CoUninitialize();
        return 0;
    };
    machine.StartProcess(options);
}

// Fails the calls of the caller to ITaskFolder::DeleteTask of `name` whose number (1: the
// removal of a leftover before the registration, 2: the deletion once the program runs) is in
// `failing`. Both name the same task: only their order tells them apart.
void FailDeletions(winsim::Machine& machine, const std::string& name, std::set<int> failing)
{
    // The count is copied into the lambda, which is mutable so that it can keep counting there.
    // Each call of this function thus starts a fresh count for its machine.
    int calls = 0;
    machine.faults["ITaskFolder::DeleteTask"] = [name, failing, calls](const winsim::FaultCall& call) mutable {
        // Calls by other processes or for other tasks return before the count goes up, so they
        // cannot shift the numbers.
        if (call.process.name != L"TavikCtrl.exe" || call.detail != name) {
            return false;
        }
        // The count goes up before the lookup, so the first deletion is number 1. With {2} the
        // first deletion goes through and the second fails; with an empty set none fails.
        return failing.count(++calls) != 0;
    };
}

// The leftover and the caller's task have the same name, so the program is what shows which of the
// two is registered.
std::vector<std::wstring> TaskPrograms(winsim::Machine& machine)
{
    std::vector<std::wstring> programs;
    for (const auto& task : winsim::ScheduledTasks(machine)) {
        programs.push_back(task.program);
    }
    return programs;
}

TEST(InteractiveLaunch, ALeftoverTaskOfTheSameNameIsReplacedAndADeletionThatFailsIsIgnored)
{
    struct Case {
        const char* label;
        bool leftover;
        std::set<int> failingDeletions;
        std::vector<std::string> tasks;      // task events from CALL_AT, "<name>" for the task's name
        bool ourTaskStays;                   // still registered after the call (its last deletion failed)
    } cases[] = {
        {"a leftover is removed first", true, {},
         {"0 task action=delete name=<name>", "0 task action=register name=<name> path=" + PROGRAM_TEXT,
          "300 task action=start name=<name>", "300 task action=delete name=<name>"},
         false},
        {"no leftover: nothing to remove", false, {},
         {"0 task action=register name=<name> path=" + PROGRAM_TEXT, "300 task action=start name=<name>",
          "300 task action=delete name=<name>"},
         false},
        // The registration replaces the leftover all the same.
        {"the leftover's removal fails", true, {1},
         {"0 task action=register name=<name> path=" + PROGRAM_TEXT, "300 task action=start name=<name>",
          "300 task action=delete name=<name>"},
         false},
        {"the final deletion fails", true, {2},
         {"0 task action=delete name=<name>", "0 task action=register name=<name> path=" + PROGRAM_TEXT,
          "300 task action=start name=<name>"},
         true},
        {"both deletions fail", true, {1, 2},
         {"0 task action=register name=<name> path=" + PROGRAM_TEXT, "300 task action=start name=<name>"},
         true},
    };
    for (const auto& c : cases) {
        // The launch's steps are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        InstallTool(machine, false);
        const std::string name = TaskName(machine, CALL_AT);
        if (c.leftover) {
            LeaveTaskBehind(machine, name, CALL_AT - 500);
        }
        FailDeletions(machine, name, c.failingDeletions);
        Call call;
        winsim::Process& caller = StartCaller(machine, call);
        machine.Run(CALL_AT - 1);
        EXPECT_EQ(TaskPrograms(machine),
                  c.leftover ? std::vector<std::wstring>{LEFTOVER_PROGRAM} : std::vector<std::wstring>{})
            << c.label;
        // While the program starts, exactly one task of the name is registered: ours.
        machine.Run(101);
        EXPECT_EQ(TaskPrograms(machine), std::vector<std::wstring>{PROGRAM}) << c.label;
        machine.Run(80'000);
        EXPECT_EQ(call.result, 1) << c.label;
        std::vector<std::string> expected;
        for (std::string text : c.tasks) {
            text.replace(text.find("<name>"), 6, name);
            expected.push_back(text);
        }
        EXPECT_SEQUENCE(expected, TaskEvents(machine)) << c.label;
        // The program ran once, as the user.
        EXPECT_EQ(JournalOf(machine).Since(CALL_AT).Of({"ProcessStart"}).Texts(),
                  std::vector<std::string>{"ProcessStart image=tool.exe session=1 desktop=Default elevated=0"})
            << c.label;
        EXPECT_EQ(TaskPrograms(machine), c.ourTaskStays ? std::vector<std::wstring>{PROGRAM}
                                                        : std::vector<std::wstring>{})
            << c.label;
        ASSERT_TRUE(caller.ended) << c.label;
        EXPECT_NO_LEAKS(caller) << c.label;
    }
}

// A worker that ended within the caller's wait gives its place in the table of workers back: six
// launches in a row, more than the table holds, each start the program, and nothing is held at
// the end.
TEST(InteractiveLaunch, SixLaunchesInARowEachStartTheProgram)
{
    winsim::Machine machine;
    InstallTool(machine, false);
    std::vector<int> results;
    winsim::ProcessOptions options;
    options.image = AGENT_IMAGE;
    options.elevated = true;
    options.main = [&results] {
        Sleep(static_cast<DWORD>(CALL_AT));
        // Each call returns after about 300 ms, once its program runs, so the next one reads a
        // later tick count and its task gets another name. The earlier programs keep running
        // meanwhile. If places in the table were not given back, a launch before the last would
        // find it full and add a 0 to the results.
        for (int launch = 0; launch < 6; ++launch) {
            results.push_back(RunAsInteractiveUser(PROGRAM.c_str(), L"TabTip"));
        }
        // There is no long sleep before this, unlike in StartCaller: each worker has already
        // finished within its call, so none is still at work when the process ends.
        CloseInteractiveLaunches();
        return 0;
    };
    winsim::Process& caller = machine.StartProcess(options);
    machine.Run(CALL_AT + 60'000);
    EXPECT_EQ(results, std::vector<int>(6, 1));
    EXPECT_EQ(JournalOf(machine).Since(CALL_AT).Of({"ProcessStart"}).Texts(),
              std::vector<std::string>(6, "ProcessStart image=tool.exe session=1 desktop=Default elevated=0"));
    EXPECT_TRUE(winsim::ScheduledTasks(machine).empty());
    ASSERT_TRUE(caller.ended);
    EXPECT_NO_LEAKS(caller);
}

}  // namespace

