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
// task ready. Journal:
//     task action=register name=<name> path=<program>
//     task action=start name=<name>          (then the launch, see winsim/sim_shell.h)
//     task action=not-started name=<name> account=<account> reason=not-logged-on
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
// "IRegisteredTask::get_State".
#pragma once
#include <taskschd.h>
#include <winsim/sim.h>

#include <string>
#include <vector>

namespace winsim {

struct TaskSchedulerSettings {
    uint64_t startDelayMs = 300;      // from the registration to the start of the program
    uint64_t registerDelayMs = 0;     // how long RegisterTaskDefinition takes
};
TaskSchedulerSettings& TaskScheduler(Machine& machine);

struct ScheduledTaskInfo {
    std::wstring name;
    std::wstring program;                  // the exec action's path
    std::wstring arguments;
    std::wstring workingDirectory;
    std::wstring author;
    std::wstring principalId;
    TASK_LOGON_TYPE principalLogonType = TASK_LOGON_NONE;
    TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_LUA;
    bool startWhenAvailable = false;
    bool disallowStartIfOnBatteries = true;
    bool stopIfGoingOnBatteries = true;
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
    std::wstring account;                  // the account the task runs as
    TASK_STATE state = TASK_STATE_UNKNOWN; // now; TASK_STATE_UNKNOWN once deleted
};

// The tasks that are registered now, and every registration so far (oldest first, with each
// task's state now).
std::vector<ScheduledTaskInfo> ScheduledTasks(Machine& machine);
std::vector<ScheduledTaskInfo> TaskRegistrations(Machine& machine);

}  // namespace winsim
