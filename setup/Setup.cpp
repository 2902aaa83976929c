// TavikSetup's actions: the logon task through the Task Scheduler 2.0 interfaces, its runs in the
// users' sessions, and the request to the agents of every session to end.
#include "setup/Setup.h"

#include <oleauto.h>
#include <shlobj.h>
#include <taskschd.h>
#include <wtsapi32.h>

#include "common/TaskSchedulerIds.h"
#include "common/ComWrappers.h"
#include "common/ScopedHandle.h"
#include "common/StopChannel.h"

namespace {

constexpr WCHAR ROOT_FOLDER[] = L"\\";
constexpr WCHAR TASK_AUTHOR[] = L"Vantor";
constexpr WCHAR PRINCIPAL_ID[] = L"Users";
// The agent runs for the whole session: no time limit (the default ends a task after 72 hours).
constexpr WCHAR NO_TIME_LIMIT[] = L"PT0S";
// The priority of an interactive program (4 to 6); the default, 7, gives the task's program a
// below-normal processor priority and low I/O and memory priorities.
constexpr int TASK_PRIORITY = 5;

// The one place of the agent, under the Program Files folder of 32-bit programs.
constexpr WCHAR AGENT_SUBPATH[] = L"\\Vantor\\Tavik\\TavikCtrl.exe";
constexpr WCHAR AGENT_FILE_NAME[] = L"TavikCtrl.exe";

// IRegisteredTask::RunEx's flag TASK_RUN_USE_SESSION_ID and the results the service reports,
// from the published values (mingw-w64's taskschd.h has no TASK_RUN_FLAGS).
constexpr LONG RUN_USE_SESSION_ID = 0x4;
constexpr LONG TASK_RESULT_RUNNING = 0x00041301;       // SCHED_S_TASK_RUNNING
constexpr LONG TASK_RESULT_HAS_NOT_RUN = 0x00041303;   // SCHED_S_TASK_HAS_NOT_RUN
constexpr LONG ELEVATION_REQUIRED_RESULT = static_cast<LONG>(0x800702E4);   // HRESULT_FROM_WIN32(740)

// How long /start waits, per session, for the agent to come up or the start to fail: the
// service's start of a task after a run takes a few seconds on a loaded machine.
constexpr DWORD START_WAIT_MS = 10000;
constexpr DWORD POLL_MS = 100;
// How long /stop waits for the agents it asked to end. An agent ends on the stop channel as on
// WM_CLOSE, within 10 s at worst (its hand-offs and the firmware's rotation guard each have a
// bounded wait); 5 s more cover a loaded machine.
constexpr DWORD STOP_WAIT_MS = 15000;
// The agents /stop can wait for at once: one per session is the rule, and a single wait takes
// at most MAXIMUM_WAIT_OBJECTS handles.
constexpr int MAX_AGENTS = MAXIMUM_WAIT_OBJECTS;

constexpr size_t MAX_PATH_CHARS = 32767;

// --- Command line -------------------------------------------------------------------------------

bool IsSpace(WCHAR c) { return c == L' ' || c == L'\t'; }

const WCHAR* SkipSpaces(const WCHAR* text)
{
    while (IsSpace(*text)) {
        ++text;
    }
    return text;
}

WCHAR Lower(WCHAR c) { return c >= L'A' && c <= L'Z' ? static_cast<WCHAR>(c - L'A' + L'a') : c; }

// Whether the word at `text` is `word` (ASCII, any case), followed by a space or the end; moves
// `text` past it when it is.
bool TakeWord(const WCHAR*& text, const WCHAR* word)
{
    const WCHAR* at = text;
    while (*word != 0) {
        if (Lower(*at) != *word) {
            return false;
        }
        ++at;
        ++word;
    }
    if (*at != 0 && !IsSpace(*at)) {
        return false;
    }
    text = at;
    return true;
}

// The one argument after the switch, quoted or not, copied into `path` (`chars` characters);
// false when it is missing, unterminated, too long, or followed by anything else.
bool TakeArgument(const WCHAR*& text, WCHAR* path, size_t chars)
{
    text = SkipSpaces(text);
    const bool quoted = *text == L'"';
    if (quoted) {
        ++text;
    }
    size_t length = 0;
    while (*text != 0 && (quoted ? *text != L'"' : !IsSpace(*text))) {
        if (length + 1 >= chars) {
            return false;
        }
        path[length++] = *text++;
    }
    path[length] = 0;
    if (quoted) {
        if (*text != L'"') {
            return false;
        }
        ++text;
    }
    return length > 0 && *SkipSpaces(text) == 0;
}

// Whether `a` and `b` are the same text, ASCII letters in any case.
bool SameText(const WCHAR* a, const WCHAR* b)
{
    while (*a != 0 && Lower(*a) == Lower(*b)) {
        ++a;
        ++b;
    }
    return *a == 0 && *b == 0;
}

// Checks that `path` names the agent at its one place:
//     <Program Files folder of 32-bit programs>\Vantor\Tavik\TavikCtrl.exe
// ("Program Files (x86)" on 64-bit Windows, "Program Files" on 32-bit Windows), as the system
// reports the folder, never as an environment variable does; letters in any case. The task runs
// its program elevated for every administrator who signs in: it may name only a file in a folder
// that only administrators can change, and no other path to it (no UNC or "\\?\" form, no "."
// component, no other folder). The installer gives the path of the file it has just put there.
// A TavikSetup.exe in that folder thus accepts only the TavikCtrl.exe beside it; a copy run from
// elsewhere (the package's rollback runs the copy it keeps, from the installer's own folder) the
// same file, which is why the rule is the fixed place and not "beside this program".
// SETUP_SUCCESS when `path` is the agent's, SETUP_BAD_ARGUMENTS when it is another; SETUP_FAILED
// when the folder cannot be read, which says nothing about the path.
int CheckAgentPath(const WCHAR* path)
{
    WCHAR expected[MAX_PATH + sizeof(AGENT_SUBPATH) / sizeof(WCHAR)];
    if (!SHGetSpecialFolderPathW(nullptr, expected, CSIDL_PROGRAM_FILESX86, FALSE)) {
        return SETUP_FAILED;
    }
    size_t length = 0;
    while (expected[length] != 0) {
        ++length;
    }
    if (length == 0 || length >= MAX_PATH) {
        return SETUP_FAILED;
    }
    for (size_t at = 0; at < sizeof(AGENT_SUBPATH) / sizeof(WCHAR); ++at) {
        expected[length + at] = AGENT_SUBPATH[at];
    }
    return SameText(path, expected) ? SETUP_SUCCESS : SETUP_BAD_ARGUMENTS;
}

// --- Task Scheduler -----------------------------------------------------------------------------

VARIANT EmptyVariant()
{
    VARIANT empty;
    VariantInit(&empty);
    return empty;
}

template <typename Target>
HRESULT PutString(Target* target, HRESULT (STDMETHODCALLTYPE Target::*put)(BSTR), const WCHAR* text)
{
    ScopedBstr value(text);
    return value.Get() != nullptr ? (target->*put)(value.Get()) : E_OUTOFMEMORY;
}

// The root folder of the local Task Scheduler, connected as the calling account.
HRESULT OpenRootFolder(ITaskService** serviceOut, ITaskFolder** folder)
{
    ComPtr<ITaskService> service;
    HRESULT result = CoCreateInstance(ids::CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, ids::IID_ITaskService,
                                      service.ReceiveVoid());
    if (FAILED(result)) {
        return result;
    }
    result = service->Connect(EmptyVariant(), EmptyVariant(), EmptyVariant(), EmptyVariant());
    if (FAILED(result)) {
        return result;
    }
    ScopedBstr root(ROOT_FOLDER);
    if (root.Get() == nullptr) {
        return E_OUTOFMEMORY;
    }
    result = service->GetFolder(root.Get(), folder);
    if (SUCCEEDED(result) && serviceOut != nullptr) {
        service->AddRef();
        *serviceOut = service.Get();
    }
    return result;
}

HRESULT SetRegistrationInfo(ITaskDefinition* definition)
{
    ComPtr<IRegistrationInfo> info;
    HRESULT result = definition->get_RegistrationInfo(info.Receive());
    return SUCCEEDED(result) ? PutString(info.Get(), &IRegistrationInfo::put_Author, TASK_AUTHOR) : result;
}

// Every member of the local Users group, at the highest run level the member has: the full token
// of an administrator, a standard user's own token. Wine's Task Scheduler keeps no principal and
// answers E_NOTIMPL to these setters (it has neither run levels nor other users), so E_NOTIMPL is
// passed over there; RegisterTaskDefinition names the group and the logon type as well. Windows
// implements every one of them.
HRESULT SetPrincipal(ITaskDefinition* definition)
{
    ComPtr<IPrincipal> principal;
    HRESULT result = definition->get_Principal(principal.Receive());
    if (FAILED(result)) {
        return result;
    }
    const auto kept = [](HRESULT set) { return set == E_NOTIMPL ? S_OK : set; };
    result = kept(PutString(principal.Get(), &IPrincipal::put_Id, PRINCIPAL_ID));
    if (SUCCEEDED(result)) {
        result = kept(PutString(principal.Get(), &IPrincipal::put_GroupId, USERS_GROUP_SID));
    }
    if (SUCCEEDED(result)) {
        result = kept(principal->put_LogonType(TASK_LOGON_GROUP));
    }
    if (SUCCEEDED(result)) {
        result = kept(principal->put_RunLevel(TASK_RUNLEVEL_HIGHEST));
    }
    return result;
}

// A task's defaults suit a desktop, not a tablet: they refuse to start on batteries, stop the
// program when the tablet is unplugged and end it after 72 hours. None of that may touch the agent.
HRESULT SetSettings(ITaskDefinition* definition)
{
    ComPtr<ITaskSettings> settings;
    HRESULT result = definition->get_Settings(settings.Receive());
    if (FAILED(result)) {
        return result;
    }
    result = settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
    if (SUCCEEDED(result)) {
        result = settings->put_StopIfGoingOnBatteries(VARIANT_FALSE);
    }
    if (SUCCEEDED(result)) {
        result = PutString(settings.Get(), &ITaskSettings::put_ExecutionTimeLimit, NO_TIME_LIMIT);
    }
    // The instance policy counts the task's instances in every session together: "ignore new"
    // (the default) would give a second user who signs in while the first one's agent runs no
    // agent at all. The agent keeps itself to one copy per session, so parallel starts are safe.
    if (SUCCEEDED(result)) {
        result = settings->put_MultipleInstances(TASK_INSTANCES_PARALLEL);
    }
    if (SUCCEEDED(result)) {
        result = settings->put_Priority(TASK_PRIORITY);
    }
    // No restart settings. The documentation says only that the service "will attempt to restart
    // the task if the task fails for any reason" (RestartOnFailure, RestartCount): it does not say
    // that a program ending with an error counts, and a start that fails is such a failure. A
    // standard user's start fails with ERROR_ELEVATION_REQUIRED at every sign-in (the agent is for
    // administrators), and would be tried again and again for nothing.
    return result;
}

// A logon trigger without a user: it fires at the sign-in of any member of the principal's group.
// Wine's Task Scheduler has no logon triggers (E_NOTIMPL); there the task is registered without
// one, as it keeps no principal either. Windows always creates it.
HRESULT AddLogonTrigger(ITaskDefinition* definition)
{
    ComPtr<ITriggerCollection> triggers;
    HRESULT result = definition->get_Triggers(triggers.Receive());
    if (FAILED(result)) {
        return result;
    }
    ComPtr<ITrigger> trigger;
    result = triggers->Create(TASK_TRIGGER_LOGON, trigger.Receive());
    return result == E_NOTIMPL ? S_OK : result;
}

HRESULT AddExecAction(ITaskDefinition* definition, const WCHAR* programPath)
{
    ComPtr<IActionCollection> actions;
    HRESULT result = definition->get_Actions(actions.Receive());
    if (FAILED(result)) {
        return result;
    }
    ComPtr<IAction> action;
    result = actions->Create(TASK_ACTION_EXEC, action.Receive());
    if (FAILED(result)) {
        return result;
    }
    ComPtr<IExecAction> exec;
    result = action->QueryInterface(ids::IID_IExecAction, exec.ReceiveVoid());
    return SUCCEEDED(result) ? PutString(exec.Get(), &IExecAction::put_Path, programPath) : result;
}

int RegisterAgentTask(const WCHAR* programPath)
{
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> folder;
    if (FAILED(OpenRootFolder(service.Receive(), folder.Receive()))) {
        return SETUP_FAILED;
    }
    ComPtr<ITaskDefinition> definition;
    if (FAILED(service->NewTask(0, definition.Receive()))) {
        return SETUP_FAILED;
    }
    if (FAILED(SetRegistrationInfo(definition.Get())) || FAILED(SetPrincipal(definition.Get())) ||
        FAILED(SetSettings(definition.Get())) || FAILED(AddLogonTrigger(definition.Get())) ||
        FAILED(AddExecAction(definition.Get(), programPath))) {
        return SETUP_FAILED;
    }
    ScopedBstr name(AGENT_TASK_NAME);
    ScopedVariant group;
    group.Get().vt = VT_BSTR;
    group.Get().bstrVal = SysAllocString(USERS_GROUP_SID);
    if (name.Get() == nullptr || group.Get().bstrVal == nullptr) {
        return SETUP_FAILED;
    }
    // Replaces the task an earlier version registered.
    ComPtr<IRegisteredTask> registered;
    const HRESULT result = folder->RegisterTaskDefinition(name.Get(), definition.Get(), TASK_CREATE_OR_UPDATE,
                                                          group.Get(), EmptyVariant(), TASK_LOGON_GROUP,
                                                          EmptyVariant(), registered.Receive());
    return SUCCEEDED(result) ? SETUP_SUCCESS : SETUP_FAILED;
}

int UnregisterAgentTask()
{
    ComPtr<ITaskFolder> folder;
    ScopedBstr name(AGENT_TASK_NAME);
    if (name.Get() == nullptr || FAILED(OpenRootFolder(nullptr, folder.Receive()))) {
        return SETUP_FAILED;
    }
    const HRESULT result = folder->DeleteTask(name.Get(), 0);
    // Nothing to delete is what was asked for.
    return SUCCEEDED(result) || result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? SETUP_SUCCESS : SETUP_FAILED;
}

// --- The agents' processes ---------------------------------------------------------------------

struct AgentProcess {
    DWORD sessionId;
    DWORD processId;
};

// The running agents (processes of TavikCtrl.exe, of any session), up to `capacity` of them into
// `agents`: how many there are in all (more than `capacity` when they did not fit), or -1 when the
// list cannot be read. The process list of the whole machine, with each process's session, is
// one call here; it names agents of every release (an earlier one opens no stop channel, so the
// channel cannot tell whether an agent runs).
int ListAgents(AgentProcess* agents, int capacity)
{
    PWTS_PROCESS_INFOW processes = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) {
        return -1;
    }
    int found = 0;
    for (DWORD index = 0; index < count; ++index) {
        const WTS_PROCESS_INFOW& process = processes[index];
        if (process.pProcessName == nullptr || !SameText(process.pProcessName, AGENT_FILE_NAME)) {
            continue;
        }
        if (found < capacity) {
            agents[found].sessionId = process.SessionId;
            agents[found].processId = process.ProcessId;
        }
        ++found;
    }
    WTSFreeMemory(processes);
    return found;
}

// Whether an agent runs in session `sessionId`; false also when the list cannot be read.
bool AgentRunsIn(DWORD sessionId)
{
    AgentProcess agents[MAX_AGENTS];
    const int count = ListAgents(agents, MAX_AGENTS);
    for (int index = 0; index < count && index < MAX_AGENTS; ++index) {
        if (agents[index].sessionId == sessionId) {
            return true;
        }
    }
    return false;
}

// --- Starting the agents ------------------------------------------------------------------------

// Whether a user is signed in to session `sessionId`.
bool HasUser(DWORD sessionId)
{
    LPWSTR user = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSUserName, &user, &bytes)) {
        return false;
    }
    const bool signedIn = user != nullptr && user[0] != 0;
    WTSFreeMemory(user);
    return signedIn;
}

enum class StartOutcome {
    Running,        // an agent runs in the session
    NotForUser,     // the user is a standard user: the start fails with ERROR_ELEVATION_REQUIRED, as at sign-in
    Failed,         // no agent came up within the wait
};

// Runs the task in session `sessionId` as the user signed in there, as the logon trigger does,
// and waits a bounded time for the agent to come up there or the start to fail. RunEx succeeds
// also when the task does not run, so its result says nothing about the agent: the agent's
// process in the session does, or else the task's last result. That result is the task's, not the
// session's: it counts only once it has changed after this run (or at the end of the wait, when
// the run left it as it was, e.g. a standard user's second refusal in a row).
StartOutcome StartAgentIn(IRegisteredTask* task, DWORD sessionId)
{
    if (AgentRunsIn(sessionId)) {
        return StartOutcome::Running;
    }
    LONG before = TASK_RESULT_HAS_NOT_RUN;
    if (FAILED(task->get_LastTaskResult(&before))) {
        before = TASK_RESULT_HAS_NOT_RUN;
    }
    ComPtr<IRunningTask> running;
    const HRESULT run = task->RunEx(EmptyVariant(), RUN_USE_SESSION_ID, static_cast<LONG>(sessionId), nullptr,
                                    running.Receive());
    if (FAILED(run)) {
        return StartOutcome::Failed;
    }
    for (DWORD waited = 0;; waited += POLL_MS) {
        if (AgentRunsIn(sessionId)) {
            return StartOutcome::Running;
        }
        LONG result = 0;
        const bool known = SUCCEEDED(task->get_LastTaskResult(&result));
        const bool settled = known && result != before && result != TASK_RESULT_RUNNING &&
                             result != TASK_RESULT_HAS_NOT_RUN;
        if (settled || waited >= START_WAIT_MS) {
            return known && result == ELEVATION_REQUIRED_RESULT ? StartOutcome::NotForUser : StartOutcome::Failed;
        }
        Sleep(POLL_MS);
    }
}

// The program cannot start itself in a user's session (it asks for elevation, and the installer
// runs it in session 0); the service runs the task there as the logon trigger would, once for
// each session with a signed-in user (active or disconnected) that has no agent yet. Succeeds
// when every such session has an agent afterwards or belongs to a standard user; fails when the
// task or the sessions cannot be read, or any other session got no agent. Wine's
// WTSEnumerateSessionsW is a stub that lists no session: there nothing is run, and Wine's Task
// Scheduler would run no task anyway.
int StartAgentTasks()
{
    ComPtr<ITaskFolder> folder;
    ScopedBstr name(AGENT_TASK_NAME);
    if (name.Get() == nullptr || FAILED(OpenRootFolder(nullptr, folder.Receive()))) {
        return SETUP_FAILED;
    }
    ComPtr<IRegisteredTask> task;
    if (FAILED(folder->GetTask(name.Get(), task.Receive()))) {
        return SETUP_FAILED;
    }
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        return SETUP_FAILED;
    }
    int code = SETUP_SUCCESS;
    for (DWORD index = 0; index < count; ++index) {
        const WTS_SESSION_INFOW& session = sessions[index];
        if (session.SessionId == 0 || (session.State != WTSActive && session.State != WTSDisconnected) ||
            !HasUser(session.SessionId)) {
            continue;
        }
        if (StartAgentIn(task.Get(), session.SessionId) == StartOutcome::Failed) {
            code = SETUP_FAILED;
        }
    }
    WTSFreeMemory(sessions);
    return code;
}

// Runs `action` in a single-threaded apartment of its own.
template <int (*action)(const WCHAR*)>
int WithCom(const WCHAR* argument)
{
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(joined)) {
        return SETUP_FAILED;
    }
    const int code = action(argument);
    CoUninitialize();
    return code;
}

int Register(const WCHAR* path) { return RegisterAgentTask(path); }
int Unregister(const WCHAR*) { return UnregisterAgentTask(); }
int Start(const WCHAR*) { return StartAgentTasks(); }

// --- Stopping the agents ------------------------------------------------------------------------

// Asks the agent of every session to end on its stop channel and waits, bounded, for exactly the
// agent processes that ran when it asked (their handles are taken first). Succeeds when none is
// left running. An agent of an earlier release listens on no channel: it is waited for all the
// same, and the Restart Manager asks it to end when the installer replaces or removes its file.
// Nothing is killed: an agent ended by force would leave the firmware's rotation guard down.
int StopAgents(const WCHAR*)
{
    AgentProcess agents[MAX_AGENTS];
    const int found = ListAgents(agents, MAX_AGENTS);
    if (found < 0) {
        return SETUP_FAILED;
    }
    bool complete = found <= MAX_AGENTS;
    const int listed = complete ? found : MAX_AGENTS;
    HANDLE processes[MAX_AGENTS];
    DWORD sessionsOf[MAX_AGENTS];
    DWORD opened = 0;
    for (int index = 0; index < listed; ++index) {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, agents[index].processId);
        if (process != nullptr) {
            processes[opened] = process;
            sessionsOf[opened] = agents[index].sessionId;
            ++opened;
        } else if (GetLastError() != ERROR_INVALID_PARAMETER) {
            // It runs (an id that names no process any more is one that has ended) and cannot
            // be waited for.
            complete = false;
        }
    }
    for (DWORD index = 0; index < opened; ++index) {
        bool signalled = false;
        for (DWORD earlier = 0; earlier < index; ++earlier) {
            signalled = signalled || sessionsOf[earlier] == sessionsOf[index];
        }
        if (!signalled) {
            ScopedHandle channel(OpenStopChannel(sessionsOf[index]));
            if (channel.Get() != nullptr) {
                SetEvent(channel.Get());
            }
        }
    }
    bool ended = true;
    if (opened > 0) {
        const DWORD waited = WaitForMultipleObjects(opened, processes, TRUE, STOP_WAIT_MS);
        ended = waited < WAIT_OBJECT_0 + opened;
    }
    for (DWORD index = 0; index < opened; ++index) {
        CloseHandle(processes[index]);
    }
    return complete && ended ? SETUP_SUCCESS : SETUP_FAILED;
}

}  // namespace

int RunSetup(const WCHAR* arguments)
{
    const WCHAR* text = SkipSpaces(arguments != nullptr ? arguments : L"");
    if (TakeWord(text, L"/register")) {
        // The path is copied whole or not at all: a truncated one would name another file.
        WCHAR* path = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, MAX_PATH_CHARS * sizeof(WCHAR)));
        if (path == nullptr) {
            return SETUP_FAILED;
        }
        int code = TakeArgument(text, path, MAX_PATH_CHARS) ? CheckAgentPath(path) : SETUP_BAD_ARGUMENTS;
        if (code == SETUP_SUCCESS) {
            code = WithCom<Register>(path);
        }
        HeapFree(GetProcessHeap(), 0, path);
        return code;
    }
    int (*action)(const WCHAR*) = nullptr;
    if (TakeWord(text, L"/unregister")) {
        action = &WithCom<Unregister>;
    } else if (TakeWord(text, L"/start")) {
        action = &WithCom<Start>;
    } else if (TakeWord(text, L"/stop")) {
        action = &StopAgents;
    }
    if (action == nullptr || *SkipSpaces(text) != 0) {
        return SETUP_BAD_ARGUMENTS;
    }
    return action(nullptr);
}
