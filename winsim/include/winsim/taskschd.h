// winsim: Task Scheduler 2.0, declared from the public documentation with the interfaces' method
// order, names and parameter types. The Task Scheduler service behind them: winsim/sim_taskschd.h.
#pragma once
#include <winsim/com.h>

typedef struct _SYSTEMTIME SYSTEMTIME, *LPSYSTEMTIME;

typedef enum _TASK_STATE {
    TASK_STATE_UNKNOWN = 0,
    TASK_STATE_DISABLED = 1,
    TASK_STATE_QUEUED = 2,
    TASK_STATE_READY = 3,
    TASK_STATE_RUNNING = 4,
} TASK_STATE;

typedef enum _TASK_LOGON_TYPE {
    TASK_LOGON_NONE = 0,
    TASK_LOGON_PASSWORD = 1,
    TASK_LOGON_S4U = 2,
    TASK_LOGON_INTERACTIVE_TOKEN = 3,
    TASK_LOGON_GROUP = 4,
    TASK_LOGON_SERVICE_ACCOUNT = 5,
    TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6,
} TASK_LOGON_TYPE;

typedef enum _TASK_RUNLEVEL {
    TASK_RUNLEVEL_LUA = 0,
    TASK_RUNLEVEL_HIGHEST = 1,
} TASK_RUNLEVEL_TYPE;

typedef enum _TASK_TRIGGER_TYPE2 {
    TASK_TRIGGER_EVENT = 0,
    TASK_TRIGGER_TIME = 1,
    TASK_TRIGGER_DAILY = 2,
    TASK_TRIGGER_WEEKLY = 3,
    TASK_TRIGGER_MONTHLY = 4,
    TASK_TRIGGER_MONTHLYDOW = 5,
    TASK_TRIGGER_IDLE = 6,
    TASK_TRIGGER_REGISTRATION = 7,
    TASK_TRIGGER_BOOT = 8,
    TASK_TRIGGER_LOGON = 9,
    TASK_TRIGGER_SESSION_STATE_CHANGE = 11,
} TASK_TRIGGER_TYPE2;

typedef enum _TASK_ACTION_TYPE {
    TASK_ACTION_EXEC = 0,
    TASK_ACTION_COM_HANDLER = 5,
    TASK_ACTION_SEND_EMAIL = 6,
    TASK_ACTION_SHOW_MESSAGE = 7,
} TASK_ACTION_TYPE;

typedef enum _TASK_CREATION {
    TASK_VALIDATE_ONLY = 0x1,
    TASK_CREATE = 0x2,
    TASK_UPDATE = 0x4,
    TASK_CREATE_OR_UPDATE = 0x6,
    TASK_DISABLE = 0x8,
    TASK_DONT_ADD_PRINCIPAL_ACE = 0x10,
    TASK_IGNORE_REGISTRATION_TRIGGERS = 0x20,
} TASK_CREATION;

typedef enum _TASK_INSTANCES_POLICY {
    TASK_INSTANCES_PARALLEL = 0,
    TASK_INSTANCES_QUEUE = 1,
    TASK_INSTANCES_IGNORE_NEW = 2,
    TASK_INSTANCES_STOP_EXISTING = 3,
} TASK_INSTANCES_POLICY;

typedef enum _TASK_RUN_FLAGS {
    TASK_RUN_NO_FLAGS = 0x0,
    TASK_RUN_AS_SELF = 0x1,
    TASK_RUN_IGNORE_CONSTRAINTS = 0x2,
    TASK_RUN_USE_SESSION_ID = 0x4,
    TASK_RUN_USER_SID = 0x8,
} TASK_RUN_FLAGS;

typedef enum _TASK_COMPATIBILITY {
    TASK_COMPATIBILITY_AT = 0,
    TASK_COMPATIBILITY_V1 = 1,
    TASK_COMPATIBILITY_V2 = 2,
} TASK_COMPATIBILITY;

struct ITaskFolder;
struct ITaskDefinition;
struct IRegisteredTask;
struct IRunningTask;
struct IRunningTaskCollection;
struct ITaskFolderCollection;
struct IRegisteredTaskCollection;
struct IRepetitionPattern;
struct IIdleSettings;
struct INetworkSettings;

struct ITaskService : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG flags, IRunningTaskCollection** runningTasks) = 0;
    virtual HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition** definition) = 0;
    virtual HRESULT STDMETHODCALLTYPE Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* connected) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TargetServer(BSTR* server) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ConnectedUser(BSTR* user) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ConnectedDomain(BSTR* domain) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HighestVersion(DWORD* version) = 0;

protected:
    ~ITaskService() = default;
};

struct ITaskFolder : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFolders(LONG flags, ITaskFolderCollection** folders) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateFolder(BSTR subFolderName, VARIANT sddl, ITaskFolder** folder) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR subFolderName, LONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask** task) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTasks(LONG flags, IRegisteredTaskCollection** tasks) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterTask(BSTR path, BSTR xmlText, LONG flags, VARIANT userId,
                                                   VARIANT password, TASK_LOGON_TYPE logonType, VARIANT sddl,
                                                   IRegisteredTask** task) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags,
                                                             VARIANT userId, VARIANT password,
                                                             TASK_LOGON_TYPE logonType, VARIANT sddl,
                                                             IRegisteredTask** task) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG securityInformation, BSTR* sddl) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR sddl, LONG flags) = 0;

protected:
    ~ITaskFolder() = default;
};

struct IRegistrationInfo : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Description(BSTR* description) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Description(BSTR description) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Author(BSTR* author) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Author(BSTR author) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Version(BSTR* version) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Version(BSTR version) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Date(BSTR* date) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Date(BSTR date) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Documentation(BSTR* documentation) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Documentation(BSTR documentation) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_XmlText(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_URI(BSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_URI(BSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SecurityDescriptor(VARIANT* sddl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SecurityDescriptor(VARIANT sddl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(BSTR* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Source(BSTR source) = 0;

protected:
    ~IRegistrationInfo() = default;
};

struct IPrincipal : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Id(BSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Id(BSTR id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DisplayName(BSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR* user) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LogonType(TASK_LOGON_TYPE* logon) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_LogonType(TASK_LOGON_TYPE logon) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_GroupId(BSTR* group) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_GroupId(BSTR group) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RunLevel(TASK_RUNLEVEL_TYPE* runLevel) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RunLevel(TASK_RUNLEVEL_TYPE runLevel) = 0;

protected:
    ~IPrincipal() = default;
};

struct ITaskSettings : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_AllowDemandStart(VARIANT_BOOL* allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowDemandStart(VARIANT_BOOL allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RestartInterval(BSTR* interval) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RestartInterval(BSTR interval) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RestartCount(int* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RestartCount(int count) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MultipleInstances(TASK_INSTANCES_POLICY* policy) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MultipleInstances(TASK_INSTANCES_POLICY policy) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_StopIfGoingOnBatteries(VARIANT_BOOL* stop) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StopIfGoingOnBatteries(VARIANT_BOOL stop) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DisallowStartIfOnBatteries(VARIANT_BOOL* disallow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DisallowStartIfOnBatteries(VARIANT_BOOL disallow) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AllowHardTerminate(VARIANT_BOOL* allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowHardTerminate(VARIANT_BOOL allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_StartWhenAvailable(VARIANT_BOOL* start) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StartWhenAvailable(VARIANT_BOOL start) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_XmlText(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RunOnlyIfNetworkAvailable(VARIANT_BOOL* run) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RunOnlyIfNetworkAvailable(VARIANT_BOOL run) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR* limit) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR limit) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DeleteExpiredTaskAfter(BSTR* expiration) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DeleteExpiredTaskAfter(BSTR expiration) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Priority(int* priority) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Priority(int priority) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Compatibility(TASK_COMPATIBILITY* level) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Compatibility(TASK_COMPATIBILITY level) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Hidden(VARIANT_BOOL* hidden) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Hidden(VARIANT_BOOL hidden) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IdleSettings(IIdleSettings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IdleSettings(IIdleSettings* settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RunOnlyIfIdle(VARIANT_BOOL* run) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RunOnlyIfIdle(VARIANT_BOOL run) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WakeToRun(VARIANT_BOOL* wake) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_WakeToRun(VARIANT_BOOL wake) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NetworkSettings(INetworkSettings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_NetworkSettings(INetworkSettings* settings) = 0;

protected:
    ~ITaskSettings() = default;
};

struct ITrigger : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Id(BSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Id(BSTR id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Repetition(IRepetitionPattern** repeat) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Repetition(IRepetitionPattern* repeat) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR* limit) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR limit) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_StartBoundary(BSTR* start) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StartBoundary(BSTR start) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_EndBoundary(BSTR* end) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_EndBoundary(BSTR end) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) = 0;

protected:
    ~ITrigger() = default;
};

struct IRegistrationTrigger : ITrigger {
    virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR* delay) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;

protected:
    ~IRegistrationTrigger() = default;
};

struct ITriggerCollection : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Item(LONG index, ITrigger** trigger) = 0;
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) = 0;
    virtual HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove(VARIANT index) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;

protected:
    ~ITriggerCollection() = default;
};

struct IAction : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Id(BSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Id(BSTR id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE* type) = 0;

protected:
    ~IAction() = default;
};

struct IExecAction : IAction {
    virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Path(BSTR path) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Arguments(BSTR* arguments) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Arguments(BSTR arguments) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WorkingDirectory(BSTR* directory) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR directory) = 0;

protected:
    ~IExecAction() = default;
};

struct IActionCollection : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Item(LONG index, IAction** action) = 0;
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_XmlText(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type, IAction** action) = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove(VARIANT index) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Context(BSTR* context) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Context(BSTR context) = 0;

protected:
    ~IActionCollection() = default;
};

struct ITaskDefinition : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_RegistrationInfo(IRegistrationInfo** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RegistrationInfo(IRegistrationInfo* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection** triggers) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Triggers(ITriggerCollection* triggers) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Settings(ITaskSettings* settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Data(BSTR* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Data(BSTR data) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal** principal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Principal(IPrincipal* principal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection** actions) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Actions(IActionCollection* actions) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* xml) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_XmlText(BSTR xml) = 0;

protected:
    ~ITaskDefinition() = default;
};

struct IRunningTask : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_InstanceGuid(BSTR* guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CurrentAction(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_EnginePID(DWORD* pid) = 0;

protected:
    ~IRunningTask() = default;
};

struct IRegisteredTask : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE Run(VARIANT params, IRunningTask** runningTask) = 0;
    virtual HRESULT STDMETHODCALLTYPE RunEx(VARIANT params, LONG flags, LONG sessionId, BSTR user,
                                            IRunningTask** runningTask) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInstances(LONG flags, IRunningTaskCollection** runningTasks) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastRunTime(DATE* lastRunTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastTaskResult(LONG* lastTaskResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumberOfMissedRuns(LONG* missedRuns) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NextRunTime(DATE* nextRunTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition** definition) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Xml(BSTR* xml) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG securityInformation, BSTR* sddl) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR sddl, LONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop(LONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRunTimes(const LPSYSTEMTIME start, const LPSYSTEMTIME end, DWORD* count,
                                                  LPSYSTEMTIME* runTimes) = 0;

protected:
    ~IRegisteredTask() = default;
};
