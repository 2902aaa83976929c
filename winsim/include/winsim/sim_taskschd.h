// winsim: the Task Scheduler service of a machine, behind CLSID_TaskScheduler (winsim/taskschd.h).
//
// ITaskService must be connected (to the local machine) before GetFolder and NewTask; the only
// folder is the root "\". RegisterTaskDefinition stores the task under its name (TASK_CREATE
// refuses an existing name, TASK_CREATE_OR_UPDATE replaces it) in state ready; a task with a
// registration trigger starts `startDelayMs` later, elevated only with run level
// TASK_RUNLEVEL_HIGHEST. It runs as the registration's user, else the principal's user, else the
// account of the process that registered it (an empty principal gives no account of its own).
// With the logon type TASK_LOGON_INTERACTIVE_TOKEN of the registration, the program runs only in
// an existing session to which that account is signed in (the lowest-numbered one if several),
// on its user desktop; when the account is signed in nowhere at the start, the task does not run
// and stays ready (`task action=not-started`). So a program elevated over the shoulder, running
// as administrator B in user A's session, gets its task run as B in B's own session, or not at
// all. Other logon types run in the registering process's session. The task is running while its program runs
// and ready again when it has ended. A task deleted before its start never starts; deleting a
// running task leaves its program running. A start whose program file does not exist leaves the
// task ready.
//
// Group tasks: registered with the logon type TASK_LOGON_GROUP (the group is the registration's
// user, else the principal's GroupId), or with a principal that names only a group. They run as
// each member they start for; members: see Accounts in winsim/sim_shell.h. Only the local system
// account (a process without an account) or an elevated administrator may register one; anyone
// else gets E_ACCESSDENIED.
// Logon triggers: at each sign-in (Session::Logon), a task with a logon trigger starts
// `startDelayMs` later in that session, for a member of its group or for its own account.
// IRegisteredTask::Run starts the task, `startDelayMs` later: a task of one account in that
// account's session (the lowest if several); a group task, for which Windows documents no
// session, only in the caller's own session and only for a member signed in there, so that a run
// from session 0 reaches no user (S_OK all the same). IRegisteredTask::RunEx with
// TASK_RUN_USE_SESSION_ID and a session id starts it in that session as the user signed in there
// (a group task: only for a member); a session id of 0 or less is E_INVALIDARG; no such session,
// nobody signed in or not a member start nothing and still return S_OK; a caller that is neither
// the local system account nor an elevated administrator gets E_ACCESSDENIED for a session not
// its own (undocumented; the least kind reading); without flags it is Run;
// other flags and the user argument are E_NOTIMPL. Neither hands back an IRunningTask. Every start, whatever its trigger: a task that may not start on batteries
// (DisallowStartIfOnBatteries, on by default) does not while `onBatteries`; with the instance
// policy TASK_INSTANCES_IGNORE_NEW (the default) a start while an instance of the task runs, in
// any session, is dropped; run level TASK_RUNLEVEL_HIGHEST gives an administrator the full
// (elevated) token and a standard user the user's own token. A failed start (e.g.
// ERROR_ELEVATION_REQUIRED for a program that asks for an administrator, started with a
// standard user's token) is the task's last result as HRESULT_FROM_WIN32(error); otherwise the
// last result is SCHED_S_TASK_HAS_NOT_RUN before any start, SCHED_S_TASK_RUNNING while the newest
// program runs, and its exit code once it has ended. A failed start is tried again RestartCount
// times, RestartInterval apart (the documentation's "if the task fails for any reason" read as
// least kind: a start refused with ERROR_ELEVATION_REQUIRED is such a failure); a program that
// ends with a non-zero exit code is not started again (nothing documents that it would).
// ExecutionTimeLimit ("PT72H" by default), StopIfGoingOnBatteries and the priority (7 by default,
// 0 to 10, else E_INVALIDARG) are kept and read back, not acted upon.
// Journal:
//     task action=register name=<name> path=<program>
//     task action=run name=<name>            (IRegisteredTask::Run)
//     task action=run name=<name> session=<id>   (IRegisteredTask::RunEx with a session)
//     task action=not-started name=<name> reason=<not-logged-on|not-a-member|other-account|
//                                                  no-member-in-session>   (of a run)
//     task action=restart name=<name> attempt=<n>   (a failed start tried again)
//     task action=start name=<name>          (then the launch, see winsim/sim_shell.h)
//     task action=not-started name=<name> account=<account> reason=not-logged-on
//     task action=not-started name=<name> reason=<on-batteries|already-running>
//     task action=delete name=<name>
//
// Faults (machine.faults, for the calling process), each failing with E_FAIL unless noted:
// "ITaskService::Connect", "ITaskService::GetFolder", "ITaskService::NewTask",
// "ITaskFolder::DeleteTask", "ITaskFolder::RegisterTaskDefinition",
// "ITaskDefinition::get_RegistrationInfo", "ITaskDefinition::get_Principal",
// "ITaskDefinition::get_Settings", "ITaskDefinition::get_Triggers", "ITaskDefinition::get_Actions",
// "IRegistrationInfo::put_Author", "IPrincipal::put_Id", "IPrincipal::put_LogonType",
// "IPrincipal::put_RunLevel", "ITaskSettings::put_StartWhenAvailable",
// "ITaskSettings::put_DisallowStartIfOnBatteries", "ITaskSettings::put_StopIfGoingOnBatteries",
// "ITriggerCollection::Create", "ITrigger::QueryInterface" (E_NOINTERFACE for
// IRegistrationTrigger), "ITrigger::put_Id", "IActionCollection::Create",
// "IAction::QueryInterface" (E_NOINTERFACE for IExecAction), "IExecAction::put_Path",
// "IRegisteredTask::get_State", "IRegisteredTask::Run", "ITaskFolder::GetTask",
// "IPrincipal::put_GroupId", "ITaskSettings::put_ExecutionTimeLimit",
// "ITaskSettings::put_MultipleInstances", "ITaskSettings::put_RestartCount",
// "ITaskSettings::put_RestartInterval", "ITaskSettings::put_Priority", "IRegisteredTask::RunEx".
#pragma once
#include <taskschd.h>
#include <winsim/sim.h>

#include <string>
#include <vector>

namespace winsim {

struct TaskSchedulerSettings {
    uint64_t startDelayMs = 300;      // from the registration to the start of the program
    uint64_t registerDelayMs = 0;     // how long RegisterTaskDefinition takes
    bool onBatteries = false;         // the machine runs on batteries
};
TaskSchedulerSettings& TaskScheduler(Machine& machine);

struct ScheduledTaskInfo {
    std::wstring name;
    std::wstring program;                  // the exec action's path
    std::wstring arguments;
    std::wstring workingDirectory;
    std::wstring author;
    std::wstring principalId;
    std::wstring groupId;                  // of a group task: the group it runs for
    TASK_LOGON_TYPE principalLogonType = TASK_LOGON_NONE;
    TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_LUA;
    bool startWhenAvailable = false;
    bool disallowStartIfOnBatteries = true;
    bool stopIfGoingOnBatteries = true;
    std::wstring executionTimeLimit = L"PT72H";
    TASK_INSTANCES_POLICY multipleInstances = TASK_INSTANCES_IGNORE_NEW;
    int restartCount = 0;
    std::wstring restartInterval;
    int priority = 7;
    std::vector<TASK_TRIGGER_TYPE2> triggerTypes;
    std::vector<std::wstring> triggerIds;
    size_t actionCount = 0;
    LONG flags = 0;                        // of the registration
    TASK_LOGON_TYPE logonType = TASK_LOGON_NONE;   // of the registration
    VARTYPE userType = VT_EMPTY;           // of the registration's user, password and sddl
    VARTYPE passwordType = VT_EMPTY;
    VARTYPE sddlType = VT_EMPTY;
    std::wstring sddl;
    DWORD session = 0;                     // of the registering process
    std::wstring account;                  // the account the task runs as (a group task: empty)
    TASK_STATE state = TASK_STATE_UNKNOWN; // now; TASK_STATE_UNKNOWN once deleted
    LONG lastTaskResult = 0;               // now
};

// The tasks that are registered now, and every registration so far (oldest first, with each
// task's state now).
std::vector<ScheduledTaskInfo> ScheduledTasks(Machine& machine);
std::vector<ScheduledTaskInfo> TaskRegistrations(Machine& machine);

}  // namespace winsim
