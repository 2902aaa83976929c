// Processes as programs see them (the process list, OpenProcess, process times) and starting a
// program through the shell with a handle to its process.
#include <winsim/processes.h>

#include "shell_internal.h"
#include "state.h"

#include <cstdio>

namespace winsim {

namespace {

// Gives programs the Win32 calls to list, open, time, start and kill simulated processes.
// ProcessOfHandle turns a handle into a process and its access rights for the calls that take one.
// The rights are fixed when OpenProcess or ShellExecuteExW creates the handle, and GetProcessTimes
// and TerminateProcess check them. Rules kept in extensions of the process and the machine,
// together with ShouldFail, can have a call refused. Ended processes stay in the machine's list,
// so listing, opening and killing test for them explicitly.
const HANDLE CURRENT_PROCESS = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
// Either of the two rights is enough to read process times.
constexpr DWORD QUERY_ACCESS = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;
// ShellExecuteExW puts these into hInstApp, where a value up to 32 means failure.
constexpr uintptr_t SE_ERR_FNF = 2;
constexpr uintptr_t SE_ERR_ACCESSDENIED = 5;
constexpr uintptr_t SE_ERR_NOASSOC = 31;
constexpr uintptr_t SE_ERR_DLLNOTFOUND = 32;
constexpr uintptr_t SHELL_SUCCESS = 42;   // any value above 32

std::string Hex(unsigned long value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%lx", value);
    return text;
}

// The process behind a handle of the caller, with the access the handle grants.
Process* ProcessOfHandle(HANDLE handle, DWORD& access)
{
    // This value stands for the caller itself. It is in no handle table, so it must be recognised
    // before the lookup, and it grants every right.
    if (handle == CURRENT_PROCESS) {
        access = PROCESS_ALL_ACCESS;
        return &CurrentProcess();
    }
    HandleEntry* entry = LookUpHandle(handle);
    // A handle to something else, such as a thread, is refused like an unknown one.
    if (entry == nullptr || entry->object->type != KernelObject::Type::Process) {
        return nullptr;
    }
    access = entry->access;
    // The process may have ended already; its record is still there to be read.
    return entry->object->process;
}

void ToFileTime(uint64_t value, LPFILETIME time)
{
    // Callers may pass null for a time they do not want.
    if (time != nullptr) {
        time->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
        time->dwHighDateTime = static_cast<DWORD>(value >> 32);
    }
}

uint64_t FromFileTime(const FILETIME& time)
{
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

// The rules belong to the target and not to the caller: refuseOpen makes OpenProcess fail for it,
// refuseTimes GetProcessTimes.
ProcessAccess& AccessOf(Process& process) { return process.extensions.Get<ProcessAccess>(); }

ShellLaunchRules& LaunchRulesOf(Machine& machine) { return machine.extensions.Get<ShellLaunchRules>(); }

std::vector<Process*> StartIdleProcesses(Machine& machine, int count, const std::wstring& image, Session* session)
{
    std::vector<Process*> started;
    for (int i = 0; i < count; ++i) {
        ProcessOptions options;
        options.image = image;
        options.session = session;
        // The main function sleeps without end, so the process stays until it is terminated or the
        // machine goes away.
        options.main = [] {
            Sleep(INFINITE);
            return 0;
        };
        started.push_back(&machine.StartProcess(options));
    }
    return started;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

BOOL WINAPI EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned)
{
    if (processIds == nullptr || bytesReturned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (M().ShouldFail("EnumProcesses")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Only whole ids count: a buffer of 10 bytes has room for 2.
    const DWORD capacity = bytes / sizeof(DWORD);
    DWORD written = 0;
    for (auto& process : S().processes) {
        // A full buffer is no error. The caller can only see that all of it was used and must try
        // again with a larger one to be sure of the whole list.
        if (written == capacity) {
            break;
        }
        if (!process->ended) {
            processIds[written++] = process->id;
        }
    }
    *bytesReturned = written * static_cast<DWORD>(sizeof(DWORD));
    return TRUE;
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL, DWORD processId)
{
    // Id 0 is refused without a search. An ended process is treated like an unknown id, even while
    // handles to it are open.
    Process* target = processId != 0 ? M().FindProcess(processId) : nullptr;
    if (target == nullptr || target->ended) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Process& caller = CurrentProcess();
    // For the System process, or an elevated one seen from a caller that is not, only the limited
    // query right is granted. One further right, such as PROCESS_TERMINATE, has the whole request
    // refused, not just that part.
    const bool system = target == &M().SystemProcess();
    const bool higherIntegrity = target->elevated && !caller.elevated;
    if (M().ShouldFail("OpenProcess") || AccessOf(*target).refuseOpen ||
        ((system || higherIntegrity) && (access & ~PROCESS_QUERY_LIMITED_INFORMATION) != 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The handle carries exactly the rights asked for, and later calls are checked against them.
    return NewHandle(caller, target->object, access);
}

BOOL WINAPI GetProcessTimes(HANDLE handle, LPFILETIME creationTime, LPFILETIME exitTime, LPFILETIME kernelTime,
                            LPFILETIME userTime)
{
    DWORD access = 0;
    Process* process = ProcessOfHandle(handle, access);
    if (process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((access & QUERY_ACCESS) == 0 || AccessOf(*process).refuseTimes || M().ShouldFail("GetProcessTimes")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Rounded down to the timer tick by StartProcess, so two processes can show the same time.
    ToFileTime(process->creationTime, creationTime);
    // Only the creation time is modelled; the other three are zero, also for a process that has
    // ended.
    ToFileTime(0, exitTime);
    ToFileTime(0, kernelTime);
    ToFileTime(0, userTime);
    return TRUE;
}

// Needs no particular access right. It also works for an ended process, whose id may by then
// belong to a newer one.
DWORD WINAPI GetProcessId(HANDLE handle)
{
    DWORD access = 0;
    Process* process = ProcessOfHandle(handle, access);
    if (process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return process->id;
}

LONG WINAPI CompareFileTime(const FILETIME* first, const FILETIME* second)
{
    const uint64_t a = FromFileTime(*first);
    const uint64_t b = FromFileTime(*second);
    // Compared and not subtracted, as the difference of two 64-bit times need not fit into a LONG.
    return a < b ? -1 : (a > b ? 1 : 0);
}

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* info)
{
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Recorded before the arguments are checked, so malformed requests are kept too.
    shell::RecordRequest("ShellExecuteExW", info->hwnd, info->lpVerb, info->lpFile, info->lpParameters,
                         info->lpDirectory, info->nShow, info->cbSize, info->fMask);
    if (info->cbSize != sizeof(SHELLEXECUTEINFOW) || info->lpFile == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared early, so a failure further down cannot leave an old handle for the caller to close.
    info->hProcess = nullptr;
    Thread& self = *Self();
    Process& caller = CurrentProcess();
    M().journal.Add("ShellExecuteEx", {{"verb", info->lpVerb != nullptr ? Narrow(info->lpVerb) : ""},
                                       {"file", Narrow(info->lpFile)},
                                       {"parameters", info->lpParameters != nullptr ? Narrow(info->lpParameters) : ""},
                                       {"mask", Hex(info->fMask)},
                                       {"show", std::to_string(info->nShow)}});
    // Failures after this point are reported both ways, through the last error and through
    // hInstApp. The argument checks above set the last error alone.
    auto fail = [info](DWORD error, uintptr_t shellError) {
        info->hInstApp = reinterpret_cast<HINSTANCE>(shellError);
        SetLastError(error);
        return FALSE;
    };
    // Comes before the fault rule, so a start that is refused takes its time as well.
    TakeTime("ShellExecuteExW");
    if (M().ShouldFail("ShellExecuteExW", [&] { return info->lpFile != nullptr ? Narrow(info->lpFile) : std::string(); })) {
        return fail(ERROR_ACCESS_DENIED, SE_ERR_ACCESSDENIED);
    }
    // A missing or empty verb means open, in any case of letters. Every other verb is refused.
    if (info->lpVerb != nullptr && *info->lpVerb != 0 && Lower(info->lpVerb) != L"open") {
        return fail(1155, SE_ERR_NOASSOC);   // ERROR_NO_ASSOCIATION
    }
    if (shell::StartFailsWithoutRedirection(self)) {
        shell::JournalStartWithoutRedirection(info->lpFile);
        return fail(ERROR_MOD_NOT_FOUND, SE_ERR_DLLNOTFOUND);
    }
    // The file as the calling thread sees it, with the file-system redirection of a 32-bit program.
    const std::wstring program = shell::RedirectedPath(info->lpFile, shell::Redirects(self));
    // Filled in by StartProgramFile when it returns null. The new process gets the caller's
    // session, elevation and account and the calling thread's desktop.
    DWORD error = ERROR_SUCCESS;
    Process* started =
        shell::StartProgramFile(program, caller.session, self.desktop, caller.elevated, error, caller.account);
    if (started == nullptr) {
        // hInstApp gets the same code whatever the reason; the last error tells them apart.
        return fail(error, SE_ERR_FNF);
    }
    info->hInstApp = reinterpret_cast<HINSTANCE>(SHELL_SUCCESS);
    // For these programs the start succeeds but yields no process handle, so a caller that asked
    // for one must still check hProcess for null.
    const bool handedOver = LaunchRulesOf(M()).withoutProcess.count(Lower(FileNameOf(program))) != 0;
    if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 && !handedOver) {
        // The handle belongs to the caller, which has to close it; otherwise Leaks lists it when
        // the caller ends.
        info->hProcess = NewHandle(caller, started->object, PROCESS_ALL_ACCESS);
    }
    return TRUE;
}

// Ends another process at once, as a kill from the task manager does: its threads stop wherever
// they are, its windows and handles go, and nothing of it runs any more.
BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode)
{
    DWORD access = 0;
    Process* target = ProcessOfHandle(process, access);
    if (target == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // An ended process must not go through EndProcess again, which would put its id on the free
    // list twice.
    if ((access & PROCESS_TERMINATE) == 0 || target->ended || target == &CurrentProcess()) {
        // Ending itself is ExitProcess, which this model leaves to the program's main thread.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    EndProcess(*target, exitCode);
    return TRUE;
}

}  // extern "C"
