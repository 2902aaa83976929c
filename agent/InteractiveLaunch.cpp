// A program started directly by the elevated agent would run elevated too. Instead a one-shot
// task is registered with the Task Scheduler that runs the program with the interactive user's
// own token and least privileges as soon as it is registered; once it runs, the task is deleted.
#include "agent/InteractiveLaunch.h"

#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include "common/TaskSchedulerIds.h"
#include "common/Atomic.h"
#include "common/ComApartment.h"
#include "common/ComWrappers.h"
#include "common/PumpMessages.h"

namespace {

// What the caller hands to the launch worker. Caller and worker share it: each holds one of the
// `references` and the last to let go frees it, so a worker that outlives the caller's wait
// still finds it valid. HeapAlloc'ed by RunAsInteractiveUser.
struct InteractiveLaunchRequest {
    LONG failed;                       // 1 until the worker has registered the task
    WCHAR taskPrefix[PATH_CHARS];
    WCHAR programPath[PATH_CHARS];
    LONG references;
};

DWORD WINAPI InteractiveLaunchProc(LPVOID request);

constexpr WCHAR ROOT_FOLDER[] = L"\\";
constexpr WCHAR TASK_NAME_FORMAT[] = L"%ls_%d";
constexpr WCHAR TASK_AUTHOR[] = L"TQD, Vantorek";
constexpr WCHAR PRINCIPAL_ID[] = L"Principal1";
constexpr WCHAR TRIGGER_ID[] = L"Trigger1";
constexpr WCHAR EMPTY_SECURITY_DESCRIPTOR[] = L"";
constexpr DWORD TASK_START_WAIT_MS = 8000;
constexpr DWORD TASK_STATE_POLL_MS = 50;

// Workers that may still run: the one the main thread waits for and any that outlived that wait
// (a slow Task Scheduler). Only the main thread touches the table. A scheduler that holds this
// many workers at once is stuck, and a further press would only add one more.
constexpr int MAX_LAUNCH_WORKERS = 4;
HANDLE launchWorkers[MAX_LAUNCH_WORKERS] = {};
// Set once the session ends: workers register nothing more and delete what they registered at
// once, without waiting for the program.
LONG launchesEnding = 0;
// Signalled together with launchesEnding, so that a caller waiting for its worker stops waiting
// at once: the end of the agent must not sit out the rest of a launch's wait. Made by the first
// launch, on the window's thread; set from whichever thread tells the launches to end, and
// closed by CloseInteractiveLaunches once nothing tells them any more.
HANDLE launchesEndingEvent = nullptr;

// Closes the handles of workers that have ended; returns a free place in the table, or -1.
int FreeWorkerSlot()
{
    int free = -1;
    for (int i = 0; i < MAX_LAUNCH_WORKERS; ++i) {
        if (launchWorkers[i] != nullptr && WaitForSingleObject(launchWorkers[i], 0) == WAIT_OBJECT_0) {
            CloseHandle(launchWorkers[i]);
            launchWorkers[i] = nullptr;
        }
        if (launchWorkers[i] == nullptr && free < 0) {
            free = i;
        }
    }
    return free;
}

void ReleaseRequest(InteractiveLaunchRequest* request)
{
    if (InterlockedDecrement(&request->references) == 0) {
        HeapFree(GetProcessHeap(), 0, request);
    }
}

VARIANT EmptyVariant()
{
    VARIANT empty;
    VariantInit(&empty);
    return empty;
}

// Sets one string property through `put`, with a BSTR made for the call.
template <typename Target>
HRESULT PutString(Target* target, HRESULT (STDMETHODCALLTYPE Target::*put)(BSTR), const WCHAR* text)
{
    ScopedBstr value(text);
    return value.Get() != nullptr ? (target->*put)(value.Get()) : E_OUTOFMEMORY;
}

// Creates an item of `type` in one of the definition's collections, asks it for the interface
// `id` and sets one string through that interface.
template <typename Item, typename Collection, typename Type, typename Target>
HRESULT AddItem(ITaskDefinition* definition, HRESULT (STDMETHODCALLTYPE ITaskDefinition::*getCollection)(Collection**),
                Type type, REFIID id, HRESULT (STDMETHODCALLTYPE Target::*put)(BSTR), const WCHAR* text)
{
    ComPtr<Collection> collection;
    HRESULT result = (definition->*getCollection)(collection.Receive());
    if (FAILED(result)) {
        return result;
    }
    ComPtr<Item> item;
    result = collection->Create(type, item.Receive());
    if (FAILED(result)) {
        return result;
    }
    ComPtr<Target> target;
    result = item->QueryInterface(id, target.ReceiveVoid());
    return SUCCEEDED(result) ? PutString(target.Get(), put, text) : result;
}

// Steps on the parts of the definition. Each part is released when its function returns, before
// the caller tests the result.

HRESULT SetAuthor(ITaskDefinition* definition)
{
    ComPtr<IRegistrationInfo> info;
    HRESULT result = definition->get_RegistrationInfo(info.Receive());
    return SUCCEEDED(result) ? PutString(info.Get(), &IRegistrationInfo::put_Author, TASK_AUTHOR) : result;
}

// The interactive user's token with least privileges; only the run level decides.
HRESULT SetPrincipal(ITaskDefinition* definition)
{
    ComPtr<IPrincipal> principal;
    HRESULT result = definition->get_Principal(principal.Receive());
    if (SUCCEEDED(result)) {
        ScopedBstr id(PRINCIPAL_ID);
        if (id.Get() != nullptr) {
            principal->put_Id(id.Get());
        }
        principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN);
        result = principal->put_RunLevel(TASK_RUNLEVEL_LUA);
    }
    return result;
}

// A tablet runs on batteries most of the time.
HRESULT SetBatterySettings(ITaskDefinition* definition)
{
    ComPtr<ITaskSettings> settings;
    HRESULT result = definition->get_Settings(settings.Receive());
    if (SUCCEEDED(result)) {
        settings->put_StartWhenAvailable(VARIANT_TRUE);
        settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
        result = settings->put_StopIfGoingOnBatteries(VARIANT_FALSE);
    }
    return result;
}

// The registration trigger interface derives from ITrigger and the Id is ITrigger's, so the
// pointer is held as an ITrigger.
HRESULT AddRegistrationTrigger(ITaskDefinition* definition)
{
    return AddItem<ITrigger>(definition, &ITaskDefinition::get_Triggers, TASK_TRIGGER_REGISTRATION,
                             ids::IID_IRegistrationTrigger, &ITrigger::put_Id, TRIGGER_ID);
}

HRESULT AddExecAction(ITaskDefinition* definition, const WCHAR* programPath)
{
    return AddItem<IAction>(definition, &ITaskDefinition::get_Actions, TASK_ACTION_EXEC, ids::IID_IExecAction,
                            &IExecAction::put_Path, programPath);
}

void DeleteTaskNamed(ITaskFolder* folder, const WCHAR* taskName)
{
    ScopedBstr name(taskName);
    if (name.Get() != nullptr) {
        folder->DeleteTask(name.Get(), 0);
    }
}

// Waits until the task's program runs, at most TASK_START_WAIT_MS; a state that cannot be read
// ends the wait too. None of this is a failure: the task is registered.
void WaitUntilRunning(IRegisteredTask* task)
{
    const DWORD start = GetTickCount();
    Sleep(TASK_STATE_POLL_MS);
    TASK_STATE state = TASK_STATE_UNKNOWN;
    while (!AtomicLoad(launchesEnding) && SUCCEEDED(task->get_State(&state)) && state != TASK_STATE_RUNNING &&
           GetTickCount() - start <= TASK_START_WAIT_MS) {
        Sleep(TASK_STATE_POLL_MS);
    }
}

// Everything between COM's initialisation and its end; every interface is released on return.
BOOL RegisterAndRunTask(const InteractiveLaunchRequest& request)
{
    ComPtr<ITaskService> service;
    if (FAILED(CoCreateInstance(ids::CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, ids::IID_ITaskService,
                                service.ReceiveVoid()))) {
        return FALSE;
    }
    // The local machine, as the current user.
    if (FAILED(service->Connect(EmptyVariant(), EmptyVariant(), EmptyVariant(), EmptyVariant()))) {
        return FALSE;
    }
    ComPtr<ITaskFolder> folder;
    {
        ScopedBstr root(ROOT_FOLDER);
        if (root.Get() == nullptr || FAILED(service->GetFolder(root.Get(), folder.Receive()))) {
            return FALSE;
        }
    }

    // The tick count keeps the names of calls at different moments apart.
    WCHAR taskName[PATH_CHARS] = {};
    if (!FormatPath(taskName, TASK_NAME_FORMAT, request.taskPrefix, static_cast<int>(GetTickCount()))) {
        return FALSE;
    }
    DeleteTaskNamed(folder.Get(), taskName);

    ComPtr<ITaskDefinition> definition;
    HRESULT result = service->NewTask(0, definition.Receive());
    service.Reset();
    if (FAILED(result)) {
        return FALSE;
    }
    if (FAILED(SetAuthor(definition.Get())) || FAILED(SetPrincipal(definition.Get())) ||
        FAILED(SetBatterySettings(definition.Get())) || FAILED(AddRegistrationTrigger(definition.Get())) ||
        FAILED(AddExecAction(definition.Get(), request.programPath))) {
        return FALSE;
    }

    // The name for the deletion is made before the task exists, so that a registered task can
    // always be deleted again.
    ScopedBstr nameToDelete(taskName);
    if (nameToDelete.Get() == nullptr) {
        return FALSE;
    }
    ComPtr<IRegisteredTask> registered;
    {
        ScopedBstr name(taskName);
        ScopedVariant securityDescriptor;
        securityDescriptor.Get().vt = VT_BSTR;
        securityDescriptor.Get().bstrVal = SysAllocString(EMPTY_SECURITY_DESCRIPTOR);
        // Once the session ends the process may be gone before a task registered now could
        // be deleted again.
        if (name.Get() == nullptr || securityDescriptor.Get().bstrVal == nullptr || AtomicLoad(launchesEnding)) {
            return FALSE;
        }
        // Registering starts the task, through its registration trigger.
        if (FAILED(folder->RegisterTaskDefinition(name.Get(), definition.Get(), TASK_CREATE_OR_UPDATE,
                                                  EmptyVariant(), EmptyVariant(), TASK_LOGON_INTERACTIVE_TOKEN,
                                                  securityDescriptor.Get(), registered.Receive()))) {
            return FALSE;
        }
    }
    if (registered) {
        WaitUntilRunning(registered.Get());
    }
    folder->DeleteTask(nameToDelete.Get(), 0);
    folder.Reset();
    definition.Reset();
    registered.Reset();
    return TRUE;
}

}  // namespace

int RunAsInteractiveUser(const WCHAR* programPath, const WCHAR* taskPrefix)
{
    // The event is published before the flag is read: a thread that sets the flag afterwards
    // finds the event, and one that set it before is seen here.
    if (AtomicLoad(launchesEndingEvent) == nullptr) {
        AtomicStore(launchesEndingEvent, CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    if (programPath == nullptr || taskPrefix == nullptr || AtomicLoad(launchesEnding)) {
        return 0;
    }
    const int slot = FreeWorkerSlot();
    if (slot < 0) {
        return 0;
    }
    auto* request = static_cast<InteractiveLaunchRequest*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(InteractiveLaunchRequest)));
    if (request == nullptr) {
        return 0;
    }
    request->failed = 1;
    // Both strings must fit whole; a cut-off path would start another program.
    if (!FormatPath(request->taskPrefix, L"%ls", taskPrefix) || !FormatPath(request->programPath, L"%ls", programPath)) {
        HeapFree(GetProcessHeap(), 0, request);
        return 0;
    }
    // One reference for this caller, one for the worker.
    request->references = 2;
    HANDLE worker = CreateThread(nullptr, 0, InteractiveLaunchProc, request, 0, nullptr);
    if (worker == nullptr) {
        HeapFree(GetProcessHeap(), 0, request);
        return 0;
    }
    launchWorkers[slot] = worker;
    // The end of the session may come meanwhile; it is answered, and it ends the worker. Once
    // the launches are told to end, the wait is over: the worker is waited for, bounded, by the
    // shut-down.
    const HANDLE waits[] = {worker, AtomicLoad(launchesEndingEvent)};
    const DWORD wait =
        WaitAnsweringSentMessages(waits[1] != nullptr ? 2 : 1, waits, INTERACTIVE_LAUNCH_WAIT_MS);
    if (wait == WAIT_OBJECT_0) {
        CloseHandle(worker);
        launchWorkers[slot] = nullptr;
    }
    // After a time-out the worker goes on by itself and frees the request when it is done.
    int launched = wait == WAIT_OBJECT_0 && AtomicLoad(request->failed) == 0 ? 1 : 0;
    ReleaseRequest(request);
    return launched;
}

void TellInteractiveLaunchesToEnd()
{
    AtomicStore(launchesEnding, 1);
    const HANDLE ending = AtomicLoad(launchesEndingEvent);
    if (ending != nullptr) {
        SetEvent(ending);
    }
}

void ResumeInteractiveLaunches()
{
    AtomicStore(launchesEnding, 0);
    const HANDLE ending = AtomicLoad(launchesEndingEvent);
    if (ending != nullptr) {
        ResetEvent(ending);
    }
}

void EndInteractiveLaunches(DWORD milliseconds)
{
    TellInteractiveLaunchesToEnd();
    const DWORD start = GetTickCount();
    for (HANDLE worker : launchWorkers) {
        if (worker != nullptr) {
            const DWORD spent = GetTickCount() - start;
            WaitAnsweringSentMessages(worker, spent < milliseconds ? milliseconds - spent : 0);
        }
    }
}

void CloseInteractiveLaunches()
{
    const HANDLE ending = AtomicExchange(launchesEndingEvent, nullptr);
    if (ending != nullptr) {
        CloseHandle(ending);
    }
    for (HANDLE& worker : launchWorkers) {
        if (worker != nullptr) {
            CloseHandle(worker);
            worker = nullptr;
        }
    }
}

namespace {

DWORD WINAPI InteractiveLaunchProc(LPVOID parameter)
{
    auto* request = static_cast<InteractiveLaunchRequest*>(parameter);
    BOOL registered = FALSE;
    {
        ComApartment com;
        // Process-wide security is usually set already by the agent's start-up.
        if (com.Joined() && InitializeComSecurity(RPC_C_AUTHN_LEVEL_PKT_PRIVACY)) {
            registered = RegisterAndRunTask(*request);
        }
    }
    if (registered) {
        AtomicStore(request->failed, 0);
    }
    ReleaseRequest(request);
    return registered ? 0 : 1;
}

}  // namespace
