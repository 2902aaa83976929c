// TavikSetup's actions: the logon task through the Task Scheduler 2.0 interfaces, and the request
// to the running agent to end.
#include "setup/Setup.h"

#include <oleauto.h>
#include <taskschd.h>

#include "agent/TaskSchedulerIds.h"
#include "agent_resources.h"
#include "common/ComWrappers.h"
#include "common/ScopedHandle.h"

namespace {

constexpr WCHAR ROOT_FOLDER[] = L"\\";
constexpr WCHAR TASK_AUTHOR[] = L"Vantor";
constexpr WCHAR PRINCIPAL_ID[] = L"Users";
// The agent runs for the whole session: no time limit (the default ends a task after 72 hours).
constexpr WCHAR NO_TIME_LIMIT[] = L"PT0S";
// Should the agent fail, the service starts it again, three times, a minute apart.
constexpr int RESTART_COUNT = 3;
constexpr WCHAR RESTART_INTERVAL[] = L"PT1M";

// How long the agent may take over each of the two session-end messages, and then to end.
constexpr UINT END_MESSAGE_TIMEOUT_MS = 5000;
constexpr DWORD END_WAIT_MS = 10000;
// Agent windows handled in one /stop: one per desktop is the rule; a few more cover a start that
// raced the request, without looping for ever on one that will not end.
constexpr int MAX_AGENTS = 4;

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

bool IsLetter(WCHAR c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// A full path: "X:\..." or "\\server\share\...", with no "." or ".." component, so that the task
// runs exactly the file the installer put there and never a program found by a search.
bool IsFullPath(const WCHAR* path)
{
    const bool drive = IsLetter(path[0]) && path[1] == L':' && path[2] == L'\\';
    const bool unc = path[0] == L'\\' && path[1] == L'\\' && path[2] != 0 && path[2] != L'\\' && path[2] != L'?' &&
                     path[2] != L'.';
    if (!drive && !unc) {
        return false;
    }
    for (const WCHAR* at = path; *at != 0; ++at) {
        if (*at == L'/' || *at == L'"' || *at == L'*' || *at == L'?' || *at == L'<' || *at == L'>' ||
            *at == L'|') {
            return false;
        }
        const bool dot = at[1] == L'.' && (at[2] == L'\\' || at[2] == 0);
        const bool dots = at[1] == L'.' && at[2] == L'.' && (at[3] == L'\\' || at[3] == 0);
        if (*at == L'\\' && (dot || dots)) {
            return false;
        }
    }
    const WCHAR* end = path;
    while (*end != 0) {
        ++end;
    }
    return end[-1] != L'\\';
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
        result = settings->put_RestartCount(RESTART_COUNT);
    }
    if (SUCCEEDED(result)) {
        result = PutString(settings.Get(), &ITaskSettings::put_RestartInterval, RESTART_INTERVAL);
    }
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

// The program cannot start itself in a user's session (it asks for elevation, and the installer
// runs in another session); the service runs the task there as the logon trigger would.
int StartAgentTask()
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
    ComPtr<IRunningTask> running;
    return SUCCEEDED(task->Run(EmptyVariant(), running.Receive())) ? SETUP_SUCCESS : SETUP_FAILED;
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
int Start(const WCHAR*) { return StartAgentTask(); }

// --- Stopping the agent -------------------------------------------------------------------------

// Asks the agent whose window is `window` to end as Windows Installer's Restart Manager does:
// WM_QUERYENDSESSION and then WM_ENDSESSION(TRUE), both with ENDSESSION_CLOSEAPP, each with a
// time-out so that a hung agent cannot hold the installation; then waits a bounded time for its
// process to end. Whether it ended.
bool EndAgent(HWND window)
{
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    ScopedHandle process(processId != 0 ? OpenProcess(SYNCHRONIZE, FALSE, processId) : nullptr);
    DWORD_PTR answer = 0;
    const bool agreed = SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP,
                                            SMTO_NORMAL | SMTO_ABORTIFHUNG, END_MESSAGE_TIMEOUT_MS, &answer) != 0 &&
                        answer != 0;
    SendMessageTimeoutW(window, WM_ENDSESSION, agreed ? TRUE : FALSE, ENDSESSION_CLOSEAPP,
                        SMTO_NORMAL | SMTO_ABORTIFHUNG, END_MESSAGE_TIMEOUT_MS, &answer);
    if (!agreed) {
        return false;
    }
    if (process.Get() != nullptr) {
        return WaitForSingleObject(process.Get(), END_WAIT_MS) == WAIT_OBJECT_0;
    }
    // The process could not be opened: its window's end is the sign.
    for (DWORD waited = 0; waited < END_WAIT_MS && IsWindow(window); waited += 100) {
        Sleep(100);
    }
    return !IsWindow(window);
}

// Only the agent of the session this program runs in can be reached: a window of another session
// takes no messages from here. Run as LocalSystem by the installer that is session 0, where no
// agent runs; the agents in users' sessions are asked to end by the Restart Manager, which sends
// them the same two messages when the installer replaces or removes their file. Nothing is killed:
// an agent ended by force would leave the firmware's rotation guard down.
int StopAgents(const WCHAR*)
{
    for (int handled = 0; handled < MAX_AGENTS; ++handled) {
        HWND window = FindWindowW(AGENT_CLASS_TEXT, nullptr);
        if (window == nullptr) {
            return SETUP_SUCCESS;
        }
        if (!EndAgent(window)) {
            return SETUP_FAILED;
        }
    }
    return FindWindowW(AGENT_CLASS_TEXT, nullptr) == nullptr ? SETUP_SUCCESS : SETUP_FAILED;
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
        int code = SETUP_BAD_ARGUMENTS;
        if (TakeArgument(text, path, MAX_PATH_CHARS) && IsFullPath(path)) {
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
