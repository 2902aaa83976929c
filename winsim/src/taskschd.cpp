// The Task Scheduler service: task definitions built through the 2.0 interfaces, registration,
// registration triggers that start the task's program as the interactive user, logon triggers
// that start it at a sign-in, runs on demand, task states, last results and deletion.
#include <winsim/comobject.h>
#include <winsim/sim_taskschd.h>

#include "shell_internal.h"
#include "taskschd_internal.h"

#include <memory>

namespace winsim {

namespace {

// Published identifiers, winsim's own copies.
constexpr GUID CLSID_TaskScheduler_Sim = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
constexpr GUID IID_IDispatch_Sim = {0x00020400, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_ITaskService_Sim = {0x2faba4c7, 0x4da9, 0x4013, {0x96, 0x97, 0x20, 0xcc, 0x3f, 0xd4, 0x0f, 0x85}};
constexpr GUID IID_ITaskFolder_Sim = {0x8cfac062, 0xa080, 0x4c15, {0x9a, 0x88, 0xaa, 0x7c, 0x2a, 0xf8, 0x0d, 0xfc}};
constexpr GUID IID_ITaskDefinition_Sim = {0xf5bc8fc5, 0x536d, 0x4f77, {0xb8, 0x52, 0xfb, 0xc1, 0x35, 0x6f, 0xde, 0xb6}};
constexpr GUID IID_IRegistrationInfo_Sim = {0x416d8b73, 0xcb41, 0x4ea1, {0x80, 0x5c, 0x9b, 0xe9, 0xa5, 0xac, 0x4a, 0x74}};
constexpr GUID IID_IPrincipal_Sim = {0xd98d51e5, 0xc9b4, 0x496a, {0xa9, 0xc1, 0x18, 0x98, 0x02, 0x61, 0xcf, 0x0f}};
constexpr GUID IID_ITaskSettings_Sim = {0x8fd4711d, 0x2d02, 0x4c8c, {0x87, 0xe3, 0xef, 0xf6, 0x99, 0xde, 0x12, 0x7e}};
constexpr GUID IID_ITriggerCollection_Sim = {0x85df5081, 0x1b24, 0x4f32, {0x87, 0x8a, 0xd9, 0xd1, 0x4d, 0xf4, 0xcb, 0x77}};
constexpr GUID IID_ITrigger_Sim = {0x09941815, 0xea89, 0x4b5b, {0x89, 0xe0, 0x2a, 0x77, 0x38, 0x01, 0xfa, 0xc3}};
constexpr GUID IID_IRegistrationTrigger_Sim = {0x4c8fec3a, 0xc218, 0x4e0c, {0xb2, 0x3d, 0x62, 0x90, 0x24, 0xdb, 0x91, 0xa2}};
constexpr GUID IID_IActionCollection_Sim = {0x02820e19, 0x7b98, 0x4ed2, {0xb2, 0xe8, 0xfd, 0xcc, 0xce, 0xff, 0x61, 0x9b}};
constexpr GUID IID_IAction_Sim = {0xbae54997, 0x48b1, 0x4cbe, {0x99, 0x65, 0xd6, 0xbe, 0x26, 0x3e, 0xbe, 0xa4}};
constexpr GUID IID_IExecAction_Sim = {0x4c3d624d, 0xfd6b, 0x49a3, {0xb9, 0xb7, 0x09, 0xcb, 0x3c, 0xd3, 0xf0, 0x47}};
constexpr GUID IID_IRegisteredTask_Sim = {0x9c86f320, 0xdee3, 0x4dd1, {0xb9, 0x72, 0xa3, 0x03, 0xf2, 0x6b, 0x06, 0x1e}};

constexpr HRESULT NOT_CONNECTED = HRESULT_FROM_WIN32(1251);        // ERROR_ONLY_IF_CONNECTED
constexpr HRESULT NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT ALREADY_EXISTS = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
constexpr LONG TASK_HAS_NOT_RUN = 0x00041303;   // SCHED_S_TASK_HAS_NOT_RUN
constexpr LONG TASK_RUNNING = 0x00041301;       // SCHED_S_TASK_RUNNING

// The built-in groups' SIDs, in lower case as names are compared.
constexpr wchar_t USERS_GROUP[] = L"s-1-5-32-545";
constexpr wchar_t ADMINISTRATORS_GROUP[] = L"s-1-5-32-544";

bool Fails(const char* step, const std::string& detail = {}) { return M().ShouldFail(step, detail); }

std::wstring Text(BSTR text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

HRESULT ReturnText(const std::wstring& text, BSTR* out)
{
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = SysAllocString(text.c_str());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A task as the service keeps it. It is running exactly while a program it started runs.
struct TaskRecord {
    ScheduledTaskInfo info;
    bool registered = true;
    bool startsOnRegistration = false;
    bool startsAtLogon = false;
    std::vector<Process*> programs;     // every instance it started
    LONG failedStart = S_OK;            // the error of the last start, when it failed

    bool Running() const
    {
        for (Process* program : programs) {
            if (!program->ended) {
                return true;
            }
        }
        return false;
    }
    TASK_STATE State() const
    {
        if (!registered) {
            return TASK_STATE_UNKNOWN;
        }
        return Running() ? TASK_STATE_RUNNING : TASK_STATE_READY;
    }
    // The last result: a failed start's error, "running" while the newest program runs, its exit
    // code once it has ended.
    LONG LastResult() const
    {
        if (failedStart != S_OK) {
            return failedStart;
        }
        if (programs.empty()) {
            return TASK_HAS_NOT_RUN;
        }
        const Process* newest = programs.back();
        return newest->ended ? static_cast<LONG>(newest->exitCode) : TASK_RUNNING;
    }
    ScheduledTaskInfo Info() const
    {
        ScheduledTaskInfo result = info;
        result.state = State();
        result.lastTaskResult = LastResult();
        return result;
    }
};

struct TaskService {
    std::vector<std::shared_ptr<TaskRecord>> registrations;   // every registration, oldest first
    std::map<std::wstring, std::shared_ptr<TaskRecord>> tasks;   // lower-case name -> registered task
};

TaskService& Service() { return M().extensions.Get<TaskService>(); }

// IDispatch is answered as far as these programs need it: not at all.
template <typename Interface>
class Dispatch : public SimObject<Interface> {
public:
    Dispatch(const char* name, const IID& interfaceId) : SimObject<Interface>(name, interfaceId) {}

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count != nullptr) {
            *count = 0;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

protected:
    void* Cast(REFIID riid) override
    {
        if (riid == IID_IDispatch_Sim) {
            return static_cast<Interface*>(this);
        }
        return SimObject<Interface>::Cast(riid);
    }
};

// --- Definition parts ---------------------------------------------------------------------------

class RegistrationInfo : public Dispatch<IRegistrationInfo> {
public:
    RegistrationInfo() : Dispatch("IRegistrationInfo", IID_IRegistrationInfo_Sim) {}
    std::wstring author;

    HRESULT STDMETHODCALLTYPE get_Description(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Description(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Author(BSTR* out) override { return ReturnText(author, out); }
    HRESULT STDMETHODCALLTYPE put_Author(BSTR value) override
    {
        if (Fails("IRegistrationInfo::put_Author")) {
            return E_FAIL;
        }
        author = Text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Version(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Version(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Date(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Date(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Documentation(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Documentation(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_XmlText(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_XmlText(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_URI(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_URI(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SecurityDescriptor(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_SecurityDescriptor(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Source(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Source(BSTR) override { return E_NOTIMPL; }
};

class Principal : public Dispatch<IPrincipal> {
public:
    Principal() : Dispatch("IPrincipal", IID_IPrincipal_Sim) {}
    std::wstring id;
    std::wstring userId;
    std::wstring groupId;
    TASK_LOGON_TYPE logonType = TASK_LOGON_NONE;
    TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_LUA;

    HRESULT STDMETHODCALLTYPE get_Id(BSTR* out) override { return ReturnText(id, out); }
    HRESULT STDMETHODCALLTYPE put_Id(BSTR value) override
    {
        if (Fails("IPrincipal::put_Id")) {
            return E_FAIL;
        }
        id = Text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DisplayName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_DisplayName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UserId(BSTR* out) override { return ReturnText(userId, out); }
    HRESULT STDMETHODCALLTYPE put_UserId(BSTR value) override
    {
        userId = Text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_LogonType(TASK_LOGON_TYPE* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = logonType;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_LogonType(TASK_LOGON_TYPE value) override
    {
        if (Fails("IPrincipal::put_LogonType")) {
            return E_FAIL;
        }
        logonType = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_GroupId(BSTR* out) override { return ReturnText(groupId, out); }
    HRESULT STDMETHODCALLTYPE put_GroupId(BSTR value) override
    {
        if (Fails("IPrincipal::put_GroupId")) {
            return E_FAIL;
        }
        groupId = Text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RunLevel(TASK_RUNLEVEL_TYPE* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = runLevel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_RunLevel(TASK_RUNLEVEL_TYPE value) override
    {
        if (Fails("IPrincipal::put_RunLevel")) {
            return E_FAIL;
        }
        runLevel = value;
        return S_OK;
    }
};

class TaskSettings : public Dispatch<ITaskSettings> {
public:
    TaskSettings() : Dispatch("ITaskSettings", IID_ITaskSettings_Sim) {}
    bool startWhenAvailable = false;
    bool disallowStartIfOnBatteries = true;
    bool stopIfGoingOnBatteries = true;
    // Windows' defaults for a new definition.
    std::wstring executionTimeLimit = L"PT72H";
    TASK_INSTANCES_POLICY multipleInstances = TASK_INSTANCES_IGNORE_NEW;
    int restartCount = 0;
    std::wstring restartInterval;
    int priority = 7;

    HRESULT STDMETHODCALLTYPE get_AllowDemandStart(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AllowDemandStart(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RestartInterval(BSTR* out) override { return ReturnText(restartInterval, out); }
    HRESULT STDMETHODCALLTYPE put_RestartInterval(BSTR value) override
    {
        return SetText("ITaskSettings::put_RestartInterval", restartInterval, value);
    }
    HRESULT STDMETHODCALLTYPE get_RestartCount(int* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = restartCount;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_RestartCount(int value) override
    {
        if (Fails("ITaskSettings::put_RestartCount")) {
            return E_FAIL;
        }
        if (value < 0) {
            return E_INVALIDARG;
        }
        restartCount = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MultipleInstances(TASK_INSTANCES_POLICY* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = multipleInstances;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_MultipleInstances(TASK_INSTANCES_POLICY value) override
    {
        if (Fails("ITaskSettings::put_MultipleInstances")) {
            return E_FAIL;
        }
        if (value < TASK_INSTANCES_PARALLEL || value > TASK_INSTANCES_STOP_EXISTING) {
            return E_INVALIDARG;
        }
        multipleInstances = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StopIfGoingOnBatteries(VARIANT_BOOL* out) override
    {
        return Flag(stopIfGoingOnBatteries, out);
    }
    HRESULT STDMETHODCALLTYPE put_StopIfGoingOnBatteries(VARIANT_BOOL value) override
    {
        return Set("ITaskSettings::put_StopIfGoingOnBatteries", stopIfGoingOnBatteries, value);
    }
    HRESULT STDMETHODCALLTYPE get_DisallowStartIfOnBatteries(VARIANT_BOOL* out) override
    {
        return Flag(disallowStartIfOnBatteries, out);
    }
    HRESULT STDMETHODCALLTYPE put_DisallowStartIfOnBatteries(VARIANT_BOOL value) override
    {
        return Set("ITaskSettings::put_DisallowStartIfOnBatteries", disallowStartIfOnBatteries, value);
    }
    HRESULT STDMETHODCALLTYPE get_AllowHardTerminate(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AllowHardTerminate(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StartWhenAvailable(VARIANT_BOOL* out) override { return Flag(startWhenAvailable, out); }
    HRESULT STDMETHODCALLTYPE put_StartWhenAvailable(VARIANT_BOOL value) override
    {
        return Set("ITaskSettings::put_StartWhenAvailable", startWhenAvailable, value);
    }
    HRESULT STDMETHODCALLTYPE get_XmlText(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_XmlText(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RunOnlyIfNetworkAvailable(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RunOnlyIfNetworkAvailable(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR* out) override { return ReturnText(executionTimeLimit, out); }
    HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR value) override
    {
        return SetText("ITaskSettings::put_ExecutionTimeLimit", executionTimeLimit, value);
    }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DeleteExpiredTaskAfter(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_DeleteExpiredTaskAfter(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Priority(int* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = priority;
        return S_OK;
    }
    // 0 (realtime) to 10 (idle).
    HRESULT STDMETHODCALLTYPE put_Priority(int value) override
    {
        if (Fails("ITaskSettings::put_Priority")) {
            return E_FAIL;
        }
        if (value < 0 || value > 10) {
            return E_INVALIDARG;
        }
        priority = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Compatibility(TASK_COMPATIBILITY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Compatibility(TASK_COMPATIBILITY) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Hidden(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Hidden(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IdleSettings(IIdleSettings**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IdleSettings(IIdleSettings*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RunOnlyIfIdle(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RunOnlyIfIdle(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_WakeToRun(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_WakeToRun(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NetworkSettings(INetworkSettings**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_NetworkSettings(INetworkSettings*) override { return E_NOTIMPL; }

private:
    static HRESULT Flag(bool value, VARIANT_BOOL* out)
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    static HRESULT Set(const char* step, bool& field, VARIANT_BOOL value)
    {
        if (Fails(step)) {
            return E_FAIL;
        }
        field = value != VARIANT_FALSE;
        return S_OK;
    }
    // Durations are ISO 8601 texts ("PT1M", "PT0S"); the service reads them at registration.
    static HRESULT SetText(const char* step, std::wstring& field, BSTR value)
    {
        if (Fails(step)) {
            return E_FAIL;
        }
        field = Text(value);
        return S_OK;
    }
};

class Trigger : public Dispatch<IRegistrationTrigger> {
public:
    explicit Trigger(TASK_TRIGGER_TYPE2 type) : Dispatch("ITrigger", IID_ITrigger_Sim), type(type) {}
    const TASK_TRIGGER_TYPE2 type;
    std::wstring id;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (riid == IID_IRegistrationTrigger_Sim && Fails("ITrigger::QueryInterface")) {
            if (object != nullptr) {
                *object = nullptr;
            }
            return E_NOINTERFACE;
        }
        return Dispatch::QueryInterface(riid, object);
    }

    HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Id(BSTR* out) override { return ReturnText(id, out); }
    HRESULT STDMETHODCALLTYPE put_Id(BSTR value) override
    {
        if (Fails("ITrigger::put_Id")) {
            return E_FAIL;
        }
        id = Text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Repetition(IRepetitionPattern**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Repetition(IRepetitionPattern*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StartBoundary(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_StartBoundary(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_EndBoundary(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_EndBoundary(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Delay(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Delay(BSTR) override { return E_NOTIMPL; }

protected:
    void* Cast(REFIID riid) override
    {
        if (riid == IID_ITrigger_Sim) {
            return static_cast<ITrigger*>(this);
        }
        if (riid == IID_IRegistrationTrigger_Sim) {
            return type == TASK_TRIGGER_REGISTRATION ? static_cast<IRegistrationTrigger*>(this) : nullptr;
        }
        return Dispatch::Cast(riid);
    }
};

class TriggerCollection : public Dispatch<ITriggerCollection> {
public:
    TriggerCollection() : Dispatch("ITriggerCollection", IID_ITriggerCollection_Sim) {}
    ~TriggerCollection() override
    {
        for (Trigger* trigger : triggers) {
            trigger->Release();
        }
    }
    std::vector<Trigger*> triggers;

    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override
    {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<LONG>(triggers.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Item(LONG, ITrigger**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (Fails("ITriggerCollection::Create")) {
            return E_FAIL;
        }
        auto* trigger = new Trigger(type);
        trigger->AddRef();
        triggers.push_back(trigger);
        *out = static_cast<ITrigger*>(trigger);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Remove(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clear() override { return E_NOTIMPL; }
};

class ExecAction : public Dispatch<IExecAction> {
public:
    explicit ExecAction(TASK_ACTION_TYPE type) : Dispatch("IAction", IID_IAction_Sim), type(type) {}
    const TASK_ACTION_TYPE type;
    std::wstring id;
    std::wstring path;
    std::wstring arguments;
    std::wstring workingDirectory;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (riid == IID_IExecAction_Sim && Fails("IAction::QueryInterface")) {
            if (object != nullptr) {
                *object = nullptr;
            }
            return E_NOINTERFACE;
        }
        return Dispatch::QueryInterface(riid, object);
    }

    HRESULT STDMETHODCALLTYPE get_Id(BSTR* out) override { return ReturnText(id, out); }
    HRESULT STDMETHODCALLTYPE put_Id(BSTR value) override
    {
        id = Text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR* out) override { return ReturnText(path, out); }
    HRESULT STDMETHODCALLTYPE put_Path(BSTR value) override
    {
        if (Fails("IExecAction::put_Path")) {
            return E_FAIL;
        }
        path = Text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Arguments(BSTR* out) override { return ReturnText(arguments, out); }
    HRESULT STDMETHODCALLTYPE put_Arguments(BSTR value) override
    {
        arguments = Text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WorkingDirectory(BSTR* out) override { return ReturnText(workingDirectory, out); }
    HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR value) override
    {
        workingDirectory = Text(value);
        return S_OK;
    }

protected:
    void* Cast(REFIID riid) override
    {
        if (riid == IID_IAction_Sim) {
            return static_cast<IAction*>(this);
        }
        if (riid == IID_IExecAction_Sim) {
            return type == TASK_ACTION_EXEC ? static_cast<IExecAction*>(this) : nullptr;
        }
        return Dispatch::Cast(riid);
    }
};

class ActionCollection : public Dispatch<IActionCollection> {
public:
    ActionCollection() : Dispatch("IActionCollection", IID_IActionCollection_Sim) {}
    ~ActionCollection() override
    {
        for (ExecAction* action : actions) {
            action->Release();
        }
    }
    std::vector<ExecAction*> actions;

    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override
    {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<LONG>(actions.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Item(LONG, IAction**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_XmlText(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_XmlText(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type, IAction** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (Fails("IActionCollection::Create")) {
            return E_FAIL;
        }
        if (type != TASK_ACTION_EXEC) {
            return E_NOTIMPL;
        }
        auto* action = new ExecAction(type);
        action->AddRef();
        actions.push_back(action);
        *out = static_cast<IAction*>(action);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Remove(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clear() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Context(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Context(BSTR) override { return E_NOTIMPL; }
};

// Hands out a part of the definition with a reference for the caller.
template <typename Part, typename Interface>
HRESULT HandOut(const char* step, Part* part, Interface** out)
{
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    if (Fails(step)) {
        return E_FAIL;
    }
    part->AddRef();
    *out = part;
    return S_OK;
}

class TaskDefinition : public Dispatch<ITaskDefinition> {
public:
    TaskDefinition() : Dispatch("ITaskDefinition", IID_ITaskDefinition_Sim) {}
    ~TaskDefinition() override
    {
        info->Release();
        principal->Release();
        settings->Release();
        triggers->Release();
        actions->Release();
    }
    RegistrationInfo* info = new RegistrationInfo();
    Principal* principal = new Principal();
    TaskSettings* settings = new TaskSettings();
    TriggerCollection* triggers = new TriggerCollection();
    ActionCollection* actions = new ActionCollection();

    HRESULT STDMETHODCALLTYPE get_RegistrationInfo(IRegistrationInfo** out) override
    {
        return HandOut("ITaskDefinition::get_RegistrationInfo", info, out);
    }
    HRESULT STDMETHODCALLTYPE put_RegistrationInfo(IRegistrationInfo*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection** out) override
    {
        return HandOut("ITaskDefinition::get_Triggers", triggers, out);
    }
    HRESULT STDMETHODCALLTYPE put_Triggers(ITriggerCollection*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings** out) override
    {
        return HandOut("ITaskDefinition::get_Settings", settings, out);
    }
    HRESULT STDMETHODCALLTYPE put_Settings(ITaskSettings*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Data(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Data(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal** out) override
    {
        return HandOut("ITaskDefinition::get_Principal", principal, out);
    }
    HRESULT STDMETHODCALLTYPE put_Principal(IPrincipal*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection** out) override
    {
        return HandOut("ITaskDefinition::get_Actions", actions, out);
    }
    HRESULT STDMETHODCALLTYPE put_Actions(IActionCollection*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_XmlText(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_XmlText(BSTR) override { return E_NOTIMPL; }
};

// --- Registered tasks and the folder ------------------------------------------------------------

class RegisteredTask : public Dispatch<IRegisteredTask> {
public:
    explicit RegisteredTask(std::shared_ptr<TaskRecord> record)
        : Dispatch("IRegisteredTask", IID_IRegisteredTask_Sim), record_(std::move(record))
    {
    }

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return ReturnText(record_->info.name, out); }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR* out) override { return ReturnText(L"\\" + record_->info.name, out); }
    HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (Fails("IRegisteredTask::get_State")) {
            return E_FAIL;
        }
        if (!record_->registered) {
            return NOT_FOUND;
        }
        *out = record_->State();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Run(VARIANT, IRunningTask** out) override;
    HRESULT STDMETHODCALLTYPE RunEx(VARIANT params, LONG flags, LONG sessionId, BSTR user,
                                    IRunningTask** out) override;
    HRESULT STDMETHODCALLTYPE GetInstances(LONG, IRunningTaskCollection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LastRunTime(DATE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LastTaskResult(LONG* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (!record_->registered) {
            return NOT_FOUND;
        }
        *out = record_->LastResult();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NumberOfMissedRuns(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NextRunTime(DATE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Xml(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRunTimes(const LPSYSTEMTIME, const LPSYSTEMTIME, DWORD*, LPSYSTEMTIME*) override
    {
        return E_NOTIMPL;
    }

private:
    std::shared_ptr<TaskRecord> record_;
};

// The session in which a task with an interactive-token logon runs: an existing session to
// which its account is signed in (the lowest-numbered one, should there be several), or none.
Session* InteractiveSessionOf(const std::wstring& account)
{
    if (account.empty()) {
        return nullptr;
    }
    for (auto& [id, session] : M().state().sessions) {
        if (!session->userName.empty() && Lower(session->userName) == Lower(account)) {
            return session.get();
        }
    }
    return nullptr;
}

// Whether `account` is a member of `group` (a SID or a built-in group's name): everyone is a
// member of Users, administrators also of Administrators; other groups have no members here.
bool MemberOf(const std::wstring& group, const std::wstring& account)
{
    const std::wstring name = Lower(group);
    if (name == USERS_GROUP || name == L"users" || name == L"builtin\\users") {
        return true;
    }
    if (name == ADMINISTRATORS_GROUP || name == L"administrators" || name == L"builtin\\administrators") {
        return IsAdministrator(M(), account);
    }
    return false;
}

// Whom a logon trigger or a run on demand starts the task for: any member of a group task's
// group, else the task's own account.
bool RunsFor(const TaskRecord& record, const std::wstring& account)
{
    if (account.empty()) {
        return false;
    }
    if (!record.info.groupId.empty()) {
        return MemberOf(record.info.groupId, account);
    }
    return Lower(record.info.account) == Lower(account);
}

// A duration of the schema ("PT1M", "PT30S", "PT2H", "P1D"), in milliseconds; 0 when it is
// not one.
uint64_t DurationMs(const std::wstring& text)
{
    uint64_t total = 0;
    uint64_t number = 0;
    bool inTime = false;
    bool digits = false;
    if (text.size() < 3 || text[0] != L'P') {
        return 0;
    }
    for (size_t at = 1; at < text.size(); ++at) {
        const wchar_t c = text[at];
        if (c >= L'0' && c <= L'9') {
            number = number * 10 + static_cast<uint64_t>(c - L'0');
            digits = true;
            continue;
        }
        if (c == L'T' && !digits) {
            inTime = true;
            continue;
        }
        if (!digits) {
            return 0;
        }
        const uint64_t unit = c == L'D' && !inTime   ? 86'400'000
                              : c == L'H' && inTime ? 3'600'000
                              : c == L'M' && inTime ? 60'000
                              : c == L'S' && inTime ? 1'000
                                                    : 0;
        if (unit == 0) {
            return 0;
        }
        total += number * unit;
        number = 0;
        digits = false;
    }
    return digits ? 0 : total;
}

void ScheduleRestart(std::shared_ptr<TaskRecord> record, Session* session, std::wstring account, int attempt);

// One start of the task's program in `session` as `account`, on a thread of the service. A task
// that may not start on batteries does not while the machine runs on them; with the instance
// policy "ignore new" a start while an instance runs is dropped. Run level highest gives an
// administrator the full token and a standard user the user's own. A start that fails is the
// task's last result and, with restart settings, is tried again (`attempt`: the restarts so far).
void LaunchInstance(const std::shared_ptr<TaskRecord>& shared, Session* session, const std::wstring& account,
                    int attempt = 0)
{
    TaskRecord& record = *shared;
    const std::string name = Narrow(record.info.name);
    if (TaskScheduler(M()).onBatteries && record.info.disallowStartIfOnBatteries) {
        M().journal.Add("task", {{"action", "not-started"}, {"name", name}, {"reason", "on-batteries"}});
        return;
    }
    if (record.info.multipleInstances == TASK_INSTANCES_IGNORE_NEW && record.Running()) {
        M().journal.Add("task", {{"action", "not-started"}, {"name", name}, {"reason", "already-running"}});
        return;
    }
    M().journal.Add("task", {{"action", "start"}, {"name", name}});
    if (session->userName.empty()) {
        return;
    }
    const std::wstring& runAs = account.empty() ? session->userName : account;
    const bool elevated = record.info.runLevel == TASK_RUNLEVEL_HIGHEST && IsAdministrator(M(), runAs);
    DWORD error = ERROR_SUCCESS;
    Process* program = shell::StartProgramFile(record.info.program, session, session->userDesktop.get(), elevated,
                                               error, account);
    if (program != nullptr) {
        record.programs.push_back(program);
        record.failedStart = S_OK;
    } else {
        record.failedStart = HRESULT_FROM_WIN32(error);
        if (attempt < record.info.restartCount && DurationMs(record.info.restartInterval) > 0) {
            ScheduleRestart(shared, session, account, attempt + 1);
        }
    }
}

// Starts the task `delayMs` from now, unless it is deleted meanwhile.
void ScheduleStartAfter(std::shared_ptr<TaskRecord> record, Session* session, std::wstring account, uint64_t delayMs,
                        int attempt)
{
    StartPlatformThread(M().SystemProcess(), [record, session, account, delayMs, attempt] {
        Sleep(static_cast<DWORD>(delayMs));
        if (record->registered) {
            LaunchInstance(record, session, account, attempt);
        }
    });
}

// Starts the task `startDelayMs` from now, unless it is deleted meanwhile.
void ScheduleStart(std::shared_ptr<TaskRecord> record, Session* session, std::wstring account)
{
    ScheduleStartAfter(std::move(record), session, std::move(account), TaskScheduler(M()).startDelayMs, 0);
}

void ScheduleRestart(std::shared_ptr<TaskRecord> record, Session* session, std::wstring account, int attempt)
{
    const uint64_t interval = DurationMs(record->info.restartInterval);
    M().journal.Add("task", {{"action", "restart"}, {"name", Narrow(record->info.name)},
                             {"attempt", std::to_string(attempt)}});
    ScheduleStartAfter(std::move(record), session, std::move(account), interval, attempt);
}

// The registration trigger's start. A task with an interactive-token logon runs as its account
// in that account's existing interactive session, and does not start at all when the account is
// signed in nowhere; other logon types start in the registering process's session (the rest of
// their rules is not modelled).
void StartTask(std::shared_ptr<TaskRecord> record, Session* registeringSession)
{
    StartPlatformThread(M().SystemProcess(), [record, registeringSession] {
        Sleep(static_cast<DWORD>(TaskScheduler(M()).startDelayMs));
        if (!record->registered) {
            return;
        }
        const std::wstring& account = record->info.account;
        Session* session = registeringSession;
        if (record->info.logonType == TASK_LOGON_INTERACTIVE_TOKEN) {
            session = InteractiveSessionOf(account);
            if (session == nullptr) {
                M().journal.Add("task", {{"action", "not-started"},
                                         {"name", Narrow(record->info.name)},
                                         {"account", Narrow(account)},
                                         {"reason", "not-logged-on"}});
                return;
            }
        }
        LaunchInstance(record, session, account);
    });
}

void NotStarted(const TaskRecord& record, const char* reason)
{
    M().journal.Add("task", {{"action", "not-started"}, {"name", Narrow(record.info.name)}, {"reason", reason}});
}

// A run on demand. A task of one account starts in that account's session (the lowest one if
// several). Windows documents no session for a group task run this way: here it starts only in
// the caller's own session, for the user signed in there if a member, so that a run from
// session 0 (a service, an installer's system-context action) reaches no user at all.
HRESULT STDMETHODCALLTYPE RegisteredTask::Run(VARIANT, IRunningTask** out)
{
    if (out != nullptr) {
        *out = nullptr;
    }
    if (Fails("IRegisteredTask::Run")) {
        return E_FAIL;
    }
    if (!record_->registered) {
        return NOT_FOUND;
    }
    M().journal.Add("task", {{"action", "run"}, {"name", Narrow(record_->info.name)}});
    if (!record_->info.groupId.empty()) {
        Session* session = CurrentProcess().session;
        if (RunsFor(*record_, session->userName)) {
            ScheduleStart(record_, session, session->userName);
        } else {
            NotStarted(*record_, "no-member-in-session");
        }
        return S_OK;
    }
    for (auto& [id, session] : M().state().sessions) {
        if (RunsFor(*record_, session->userName)) {
            ScheduleStart(record_, session.get(), record_->info.account);
            break;
        }
    }
    return S_OK;
}

// A run on demand with flags. TASK_RUN_USE_SESSION_ID starts the task interactively as the user
// signed in to that session (a group task: only when that user is a member). As documented, a
// session id of 0 or less is an invalid argument; whatever then keeps the task from running (no
// such session, nobody signed in, not a member, and every rule of the start itself) still
// returns S_OK. Windows does not document who may start a task in another user's session: here
// only the local system account and elevated administrators may (anyone else gets
// E_ACCESSDENIED for a session not its own). Other flags and a user of the caller's choosing are
// not modelled (E_NOTIMPL).
HRESULT STDMETHODCALLTYPE RegisteredTask::RunEx(VARIANT params, LONG flags, LONG sessionId, BSTR user,
                                                IRunningTask** out)
{
    if (out != nullptr) {
        *out = nullptr;
    }
    if (Fails("IRegisteredTask::RunEx")) {
        return E_FAIL;
    }
    if ((flags & TASK_RUN_USE_SESSION_ID) == 0) {
        return flags == TASK_RUN_NO_FLAGS && (user == nullptr || *user == 0) ? Run(params, out) : E_NOTIMPL;
    }
    if (sessionId <= 0) {
        return E_INVALIDARG;
    }
    if ((flags & ~TASK_RUN_USE_SESSION_ID) != 0 || (user != nullptr && *user != 0)) {
        return E_NOTIMPL;
    }
    if (!record_->registered) {
        return NOT_FOUND;
    }
    Process& caller = CurrentProcess();
    if (!caller.account.empty() && !(caller.elevated && IsAdministrator(M(), caller.account)) &&
        caller.session->id != static_cast<DWORD>(sessionId)) {
        return E_ACCESSDENIED;
    }
    M().journal.Add("task", {{"action", "run"}, {"name", Narrow(record_->info.name)},
                             {"session", std::to_string(sessionId)}});
    auto found = M().state().sessions.find(static_cast<DWORD>(sessionId));
    if (found == M().state().sessions.end() || found->second->userName.empty()) {
        NotStarted(*record_, "not-logged-on");
        return S_OK;
    }
    Session* session = found->second.get();
    if (!RunsFor(*record_, session->userName)) {
        NotStarted(*record_, record_->info.groupId.empty() ? "other-account" : "not-a-member");
        return S_OK;
    }
    ScheduleStart(record_, session, record_->info.groupId.empty() ? record_->info.account : session->userName);
    return S_OK;
}

bool IsRoot(BSTR path) { return path != nullptr && std::wstring(path) == L"\\"; }

class TaskFolder : public Dispatch<ITaskFolder> {
public:
    TaskFolder() : Dispatch("ITaskFolder", IID_ITaskFolder_Sim) {}

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return ReturnText(L"\\", out); }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR* out) override { return ReturnText(L"\\", out); }
    HRESULT STDMETHODCALLTYPE GetFolder(BSTR, ITaskFolder**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFolders(LONG, ITaskFolderCollection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateFolder(BSTR, VARIANT, ITaskFolder**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (path == nullptr || *path == 0) {
            return E_INVALIDARG;
        }
        if (Fails("ITaskFolder::GetTask", Narrow(Text(path)))) {
            return E_FAIL;
        }
        // A name in the root folder, with or without the folder's "\".
        std::wstring name = Text(path);
        if (name.front() == L'\\') {
            name.erase(0, 1);
        }
        auto& tasks = Service().tasks;
        auto found = tasks.find(Lower(name));
        if (found == tasks.end()) {
            return NOT_FOUND;
        }
        *out = new RegisteredTask(found->second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTasks(LONG, IRegisteredTaskCollection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG) override
    {
        if (name == nullptr || *name == 0) {
            return E_INVALIDARG;
        }
        if (Fails("ITaskFolder::DeleteTask", Narrow(Text(name)))) {
            return E_FAIL;
        }
        auto& tasks = Service().tasks;
        auto found = tasks.find(Lower(name));
        if (found == tasks.end()) {
            return NOT_FOUND;
        }
        found->second->registered = false;
        M().journal.Add("task", {{"action", "delete"}, {"name", Narrow(found->second->info.name)}});
        tasks.erase(found);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterTask(BSTR, BSTR, LONG, VARIANT, VARIANT, TASK_LOGON_TYPE, VARIANT,
                                           IRegisteredTask**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags,
                                                     VARIANT userId, VARIANT password, TASK_LOGON_TYPE logonType,
                                                     VARIANT sddl, IRegisteredTask** out) override
    {
        if (out != nullptr) {
            *out = nullptr;
        }
        if (path == nullptr || *path == 0 || definition == nullptr) {
            return E_INVALIDARG;
        }
        // Registration takes the service a while; the caller's thread waits meanwhile.
        if (uint64_t delay = TaskScheduler(M()).registerDelayMs) {
            Sleep(static_cast<DWORD>(delay));
        }
        TakeTime("ITaskFolder::RegisterTaskDefinition");
        if (Fails("ITaskFolder::RegisterTaskDefinition")) {
            return E_FAIL;
        }
        auto* task = static_cast<TaskDefinition*>(definition);
        if (task->actions->actions.empty() || task->actions->actions.front()->path.empty()) {
            return E_INVALIDARG;
        }
        auto& tasks = Service().tasks;
        const std::wstring key = Lower(path);
        if (tasks.count(key) != 0 && (flags & TASK_UPDATE) == 0) {
            return ALREADY_EXISTS;
        }
        auto record = std::make_shared<TaskRecord>();
        ScheduledTaskInfo& info = record->info;
        info.name = path;
        info.program = task->actions->actions.front()->path;
        info.arguments = task->actions->actions.front()->arguments;
        info.workingDirectory = task->actions->actions.front()->workingDirectory;
        info.actionCount = task->actions->actions.size();
        info.author = task->info->author;
        info.principalId = task->principal->id;
        info.principalLogonType = task->principal->logonType;
        info.runLevel = task->principal->runLevel;
        info.startWhenAvailable = task->settings->startWhenAvailable;
        info.disallowStartIfOnBatteries = task->settings->disallowStartIfOnBatteries;
        info.stopIfGoingOnBatteries = task->settings->stopIfGoingOnBatteries;
        info.executionTimeLimit = task->settings->executionTimeLimit;
        info.multipleInstances = task->settings->multipleInstances;
        info.restartCount = task->settings->restartCount;
        info.restartInterval = task->settings->restartInterval;
        info.priority = task->settings->priority;
        for (Trigger* trigger : task->triggers->triggers) {
            info.triggerTypes.push_back(trigger->type);
            info.triggerIds.push_back(trigger->id);
            record->startsOnRegistration = record->startsOnRegistration || trigger->type == TASK_TRIGGER_REGISTRATION;
            record->startsAtLogon = record->startsAtLogon || trigger->type == TASK_TRIGGER_LOGON;
        }
        info.flags = flags;
        info.logonType = logonType;
        info.userType = userId.vt;
        info.passwordType = password.vt;
        info.sddlType = sddl.vt;
        info.sddl = sddl.vt == VT_BSTR ? Text(sddl.bstrVal) : L"";
        info.session = CurrentProcess().session->id;
        // The account the task runs as: the registration's user, else the principal's, else the
        // account of the process that registers it.
        const bool userGiven = userId.vt == VT_BSTR && userId.bstrVal != nullptr && *userId.bstrVal != 0;
        // A group task runs as each member it starts for: the registration's user is then the
        // group, else the principal's group.
        if (logonType == TASK_LOGON_GROUP) {
            info.groupId = userGiven ? Text(userId.bstrVal) : task->principal->groupId;
            if (info.groupId.empty()) {
                return E_INVALIDARG;
            }
        } else if (!userGiven && task->principal->userId.empty()) {
            info.groupId = task->principal->groupId;
        }
        // A group task runs programs in other users' sessions: only an elevated administrator
        // or the local system account may register one.
        Process& caller = CurrentProcess();
        if (!info.groupId.empty() && !caller.account.empty() &&
            !(caller.elevated && IsAdministrator(M(), caller.account))) {
            return E_ACCESSDENIED;
        }
        info.account = !info.groupId.empty()
                           ? std::wstring()
                           : (userGiven ? Text(userId.bstrVal)
                                        : (!task->principal->userId.empty() ? task->principal->userId
                                                                            : CurrentProcess().account));
        if (auto existing = tasks.find(key); existing != tasks.end()) {
            existing->second->registered = false;
        }
        tasks[key] = record;
        Service().registrations.push_back(record);
        M().journal.Add("task", {{"action", "register"}, {"name", Narrow(info.name)}, {"path", Narrow(info.program)}});
        if (record->startsOnRegistration && (flags & TASK_IGNORE_REGISTRATION_TRIGGERS) == 0) {
            StartTask(record, CurrentProcess().session);
        }
        if (out != nullptr) {
            *out = new RegisteredTask(record);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR, LONG) override { return E_NOTIMPL; }
};

class TaskServiceObject : public Dispatch<ITaskService> {
public:
    TaskServiceObject() : Dispatch("ITaskService", IID_ITaskService_Sim) {}

    HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!connected_) {
            return NOT_CONNECTED;
        }
        if (Fails("ITaskService::GetFolder")) {
            return E_FAIL;
        }
        if (!IsRoot(path)) {
            return NOT_FOUND;
        }
        *out = new TaskFolder();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG, IRunningTaskCollection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!connected_) {
            return NOT_CONNECTED;
        }
        if (flags != 0) {
            return E_INVALIDARG;
        }
        if (Fails("ITaskService::NewTask")) {
            return E_FAIL;
        }
        *out = new TaskDefinition();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Connect(VARIANT serverName, VARIANT, VARIANT, VARIANT) override
    {
        TakeTime("ITaskService::Connect");
        if (Fails("ITaskService::Connect")) {
            return E_FAIL;
        }
        if (serverName.vt == VT_BSTR && serverName.bstrVal != nullptr && *serverName.bstrVal != 0) {
            return HRESULT_FROM_WIN32(53);   // ERROR_BAD_NETPATH: only the local machine is there
        }
        connected_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = connected_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetServer(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ConnectedUser(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ConnectedDomain(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HighestVersion(DWORD* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = 0x00010002;
        return S_OK;
    }

private:
    bool connected_ = false;
};

void SetUpTaskScheduler(Machine& machine)
{
    // Task Scheduler 2.0 came with Windows Vista: before, its class is not registered.
    if (!machine.config.WindowsAtLeast(6, 0)) {
        machine.RegisterComClass(CLSID_TaskScheduler_Sim, [](REFIID, void**) { return REGDB_E_CLASSNOTREG; });
        return;
    }
    machine.RegisterComClass(CLSID_TaskScheduler_Sim, [](REFIID riid, void** object) -> HRESULT {
        auto* service = new TaskServiceObject();
        HRESULT result = service->QueryInterface(riid, object);
        service->Release();
        return result;
    });
}

MachineSetup taskSchedulerSetup(&SetUpTaskScheduler);

}  // namespace

TaskSchedulerSettings& TaskScheduler(Machine& machine) { return machine.extensions.Get<TaskSchedulerSettings>(); }

// At a sign-in, every task with a logon trigger that runs for the user starts, after the
// service's start delay.
void StartLogonTasks(Session& session)
{
    const std::wstring user = session.userName;
    for (auto& [key, record] : M().extensions.Get<TaskService>().tasks) {
        if (record->startsAtLogon && RunsFor(*record, user)) {
            ScheduleStart(record, &session, user);
        }
    }
}

std::vector<ScheduledTaskInfo> ScheduledTasks(Machine& machine)
{
    std::vector<ScheduledTaskInfo> result;
    for (const auto& record : machine.extensions.Get<TaskService>().registrations) {
        if (record->registered) {
            result.push_back(record->Info());
        }
    }
    return result;
}

std::vector<ScheduledTaskInfo> TaskRegistrations(Machine& machine)
{
    std::vector<ScheduledTaskInfo> result;
    for (const auto& record : machine.extensions.Get<TaskService>().registrations) {
        result.push_back(record->Info());
    }
    return result;
}

}  // namespace winsim
