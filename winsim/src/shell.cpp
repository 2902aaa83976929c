// The shell: special and system folders, the machine's program files, WOW64 file-system
// redirection and ShellExecuteW.
#include <winsim/sim_shell.h>

#include "shell_internal.h"

#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace winsim {

namespace {

// Membership here is what counts as a file existing. Paths must be lower-cased before they are
// stored or looked up, and folders have no entries of their own.
struct ShellFiles {
    std::set<std::wstring> files;   // lower-case full paths
};

// Only GetWindowsDirectoryW consults this; GetSystemWindowsDirectoryW keeps returning the
// configured directory.
struct PrivateWindowsDirectory {
    std::wstring path;   // empty: none
};

// Kept in each thread's extensions, so switching redirection off on one thread leaves the others
// redirected. The default means redirection is on.
struct FsRedirection {
    bool disabled = false;
};

struct ProgramModule {
    std::string modulePath;
    bool requiresAdministrator = false;
};

// The key has no folder, so one entry serves every copy of a program, such as a native and a
// SysWOW64 one. Whether a particular copy exists is decided by ShellFiles.
struct ProgramModules {
    std::map<std::wstring, ProgramModule> modules;   // by lower-case file name
};

// Holds the exceptions: an account that is not listed counts as an administrator.
struct StandardUsers {
    std::set<std::wstring> accounts;   // lower case
};

constexpr DWORD ELEVATION_REQUIRED = 740;   // ERROR_ELEVATION_REQUIRED

struct ShellRequestLog {
    std::vector<ShellRequest> requests;
};

// Keeps a null argument distinct from an empty string in the request log, and copies the text so
// the caller's pointer need not outlive the call.
std::optional<std::wstring> TextOrNull(const WCHAR* text)
{
    return text != nullptr ? std::optional<std::wstring>(text) : std::nullopt;
}

std::wstring WithoutTrailingSlash(std::wstring path)
{
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();
    }
    return path;
}

// Returns the part before the last slash, without that slash. A bare file name gives an empty
// string, which the search in ShellExecuteW skips.
std::wstring Folder(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// True only for paths strictly inside the folder, ignoring case. The character after the prefix
// must be a slash, so "C:\Windows\System32x\a.exe" is not inside "C:\Windows\System32", and
// neither is the folder's own path.
bool StartsWithFolder(const std::wstring& path, const std::wstring& folder)
{
    std::wstring lowerPath = Lower(path);
    std::wstring lowerFolder = Lower(WithoutTrailingSlash(folder));
    return lowerPath.size() > lowerFolder.size() && lowerPath.compare(0, lowerFolder.size(), lowerFolder) == 0 &&
           (lowerPath[lowerFolder.size()] == L'\\' || lowerPath[lowerFolder.size()] == L'/');
}

// Accepts only a drive form such as "C:\a.exe". "C:a.exe" and "\\server\share" do not pass.
bool IsFullPath(const std::wstring& path)
{
    return path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

// Removes one surrounding pair of quotes and turns null into an empty string. The length test
// keeps a lone quote character from being treated as a pair.
std::wstring Unquoted(const WCHAR* text)
{
    std::wstring value = text != nullptr ? text : L"";
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// Copies `text` into a caller's buffer of `size` characters the way the folder functions do:
// the length without the terminator when it fits, else the size needed with it.
UINT CopyFolder(const std::wstring& text, LPWSTR buffer, UINT size)
{
    UINT length = static_cast<UINT>(text.size());
    // Equality also fails, because the terminator needs a place. For "C:\Windows" (10 characters)
    // a size of 10 copies nothing and returns 11, while a size of 11 copies the text and returns
    // 10.
    if (buffer == nullptr || size <= length) {
        return length + 1;
    }
    std::wmemcpy(buffer, text.c_str(), length + 1);
    return length;
}

// GCC's check on function casts accepts a step through void (*)(), where a direct cast between
// unlike signatures can draw a warning. The pointer must be cast back to its real type before it
// is called.
template <typename Function>
FARPROC AsFarProc(Function function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// The shell:: folder helpers read M() rather than the parameter, so M() must already refer to this
// machine when this runs.
void SetUpShell(Machine& machine)
{
    auto& files = machine.extensions.Get<ShellFiles>().files;
    const std::wstring ink = L"\\microsoft shared\\ink\\";
    files.insert(Lower(machine.config.windowsDirectory + L"\\explorer.exe"));
    files.insert(Lower(machine.config.systemDirectory + L"\\osk.exe"));
    files.insert(Lower(shell::CommonFilesFolder(true) + ink + L"TabTip.exe"));
    // 64-bit Windows also gets 32-bit copies. No SysWOW64 osk.exe is added, so a redirected
    // request for osk.exe in the system directory finds no file unless one is added later.
    if (machine.config.windows64) {
        files.insert(Lower(shell::Wow64SystemFolder() + L"\\explorer.exe"));
        files.insert(Lower(shell::CommonFilesFolder(false) + ink + L"TabTip32.exe"));
    }
    // Exported on 32-bit Windows too; there the function itself refuses with
    // ERROR_INVALID_FUNCTION.
    machine.SetExport(L"kernel32", "Wow64EnableWow64FsRedirection", AsFarProc(&Wow64EnableWow64FsRedirection));
}

MachineSetup shellSetup(&SetUpShell);

}  // namespace

namespace shell {

void RecordRequest(const char* function, HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                   LPCWSTR directory, INT show, DWORD size, ULONG mask)
{
    ShellRequest request;
    request.function = function;
    request.process = CurrentProcess().name;
    request.owner = owner;
    request.verb = TextOrNull(verb);
    request.file = TextOrNull(file);
    request.parameters = TextOrNull(parameters);
    request.directory = TextOrNull(directory);
    request.show = show;
    request.size = size;
    request.mask = mask;
    M().extensions.Get<ShellRequestLog>().requests.push_back(std::move(request));
}

// `native` matters only on 64-bit Windows, where false selects the x86 folder. On 32-bit Windows
// both values give "C:\Program Files".
std::wstring ProgramFilesFolder(bool native)
{
    return M().config.windows64 && !native ? L"C:\\Program Files (x86)" : L"C:\\Program Files";
}

std::wstring CommonFilesFolder(bool native) { return ProgramFilesFolder(native) + L"\\Common Files"; }

std::wstring Wow64SystemFolder() { return M().config.windowsDirectory + L"\\SysWOW64"; }

// On 32-bit Windows this is false whatever the thread's flag says.
bool Redirects(Thread& thread)
{
    return M().config.windows64 && !thread.extensions.Get<FsRedirection>().disabled;
}

std::wstring RedirectedPath(const std::wstring& path, bool redirect)
{
    const std::wstring& system = M().config.systemDirectory;
    if (!redirect) {
        return path;
    }
    // "Sysnative" is an alias that only the redirection knows: to a redirected 32-bit accessor it
    // names the native system directory; to everyone else (a native program, a thread with
    // redirection off, 32-bit Windows) it is a folder that does not exist. It came with Windows
    // Vista: before, it does not exist for anyone.
    const std::wstring native = M().config.windowsDirectory + L"\\Sysnative";
    if (M().config.WindowsAtLeast(6, 0) && StartsWithFolder(path, native)) {
        return WithoutTrailingSlash(system) + path.substr(native.size());
    }
    if (!StartsWithFolder(path, system)) {
        return path;
    }
    return Wow64SystemFolder() + path.substr(WithoutTrailingSlash(system).size());
}

// Not the negation of Redirects: on 32-bit Windows both are false.
bool StartFailsWithoutRedirection(Thread& thread)
{
    return M().config.windows64 && thread.extensions.Get<FsRedirection>().disabled;
}

// Logs the name as the caller gave it, minus quotes, because this failure comes before any path
// search or redirection.
void JournalStartWithoutRedirection(const WCHAR* file)
{
    M().journal.Add("launch", {{"program", Narrow(Unquoted(file))},
                               {"desktop", Narrow(Self()->desktop->name)},
                               {"error", std::to_string(ERROR_MOD_NOT_FOUND)}});
}

// Looks up the path exactly as given apart from case. Callers must apply RedirectedPath first.
bool FileExists(const std::wstring& path) { return M().extensions.Get<ShellFiles>().files.count(Lower(path)) != 0; }

// Expects a path that is already resolved. Each call adds one "launch" entry here, with an error
// field if a check fails, and a failed check returns null with the code in `error`.
Process* StartProgramFile(const std::wstring& path, Session* session, Desktop* desktop, bool elevated,
                          DWORD& error, const std::wstring& account)
{
    error = ERROR_SUCCESS;
    const auto& modules = M().extensions.Get<ProgramModules>().modules;
    const auto module = modules.find(Lower(FileNameOf(path)));
    // The order decides which error is seen: a registered program whose file was removed reports
    // file not found, not a missing elevation.
    if (!FileExists(path)) {
        error = ERROR_FILE_NOT_FOUND;
    } else if (module == modules.end() && M().programs.count(Lower(FileNameOf(path))) == 0) {
        error = 193;   // ERROR_BAD_EXE_FORMAT: a file, but no program the machine can run
    } else if (module != modules.end() && module->second.requiresAdministrator && !elevated) {
        // A process creation cannot ask for consent; only ShellExecute's elevation could.
        error = ELEVATION_REQUIRED;
    }
    std::vector<std::pair<std::string, std::string>> fields = {{"program", Narrow(path)},
                                                              {"desktop", Narrow(desktop->name)}};
    if (error != ERROR_SUCCESS) {
        fields.push_back({"error", std::to_string(error)});
        M().journal.Add("launch", fields);
        return nullptr;
    }
    // Journaled before the start, so this entry precedes any that the start itself causes.
    M().journal.Add("launch", fields);
    // A registered module wins over an entry of the same name in M().programs.
    if (module != modules.end()) {
        ProcessOptions options;
        options.image = path;
        options.modulePath = module->second.modulePath;
        options.session = session;
        options.desktop = desktop;
        options.elevated = elevated;
        options.account = account;
        return &M().StartProcess(options);
    }
    return M().Launch(path, session, desktop, elevated, account);
}

}  // namespace shell

void AddFile(Machine& machine, const std::wstring& path) { machine.extensions.Get<ShellFiles>().files.insert(Lower(path)); }
void RemoveFile(Machine& machine, const std::wstring& path) { machine.extensions.Get<ShellFiles>().files.erase(Lower(path)); }
bool FileExists(Machine& machine, const std::wstring& path)
{
    return machine.extensions.Get<ShellFiles>().files.count(Lower(path)) != 0;
}

// Registering does not create the file; its full path must also be in ShellFiles or the start
// fails with file not found. Registering a name again replaces the earlier entry.
void RegisterProgramModule(Machine& machine, const std::wstring& fileName, const std::string& modulePath,
                           bool requiresAdministrator)
{
    machine.extensions.Get<ProgramModules>().modules[Lower(fileName)] = {modulePath, requiresAdministrator};
}

void MakeStandardUser(Machine& machine, const std::wstring& account)
{
    machine.extensions.Get<StandardUsers>().accounts.insert(Lower(account));
}

bool IsAdministrator(Machine& machine, const std::wstring& account)
{
    return machine.extensions.Get<StandardUsers>().accounts.count(Lower(account)) == 0;
}

// An empty path removes the private directory again.
void SetPrivateWindowsDirectory(Machine& machine, const std::wstring& path)
{
    machine.extensions.Get<PrivateWindowsDirectory>().path = path;
}

bool FsRedirectionDisabled(Thread& thread) { return thread.extensions.Get<FsRedirection>().disabled; }

// Returns the live log, not a snapshot. Later requests are appended to it and may invalidate
// references to its elements.
const std::vector<ShellRequest>& ShellRequests(Machine& machine)
{
    return machine.extensions.Get<ShellRequestLog>().requests;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    if (M().ShouldFail("GetSystemDirectoryW")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // Redirection changes only the journal entry. The returned name stays the configured system
    // directory, and the mapping happens when a path is used.
    M().journal.Add("GetSystemDirectory", {{"redirected", shell::Redirects(*Self()) ? "1" : "0"}});
    return CopyFolder(M().config.systemDirectory, buffer, size);
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size)
{
    const std::wstring& own = M().extensions.Get<PrivateWindowsDirectory>().path;
    return CopyFolder(own.empty() ? M().config.windowsDirectory : own, buffer, size);
}

UINT WINAPI GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size)
{
    return CopyFolder(M().config.windowsDirectory, buffer, size);
}

BOOLEAN WINAPI Wow64EnableWow64FsRedirection(BOOLEAN enable)
{
    if (!M().config.windows64) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // Changes the calling thread only. Any non-zero argument turns redirection back on.
    Self()->extensions.Get<FsRedirection>().disabled = enable == FALSE;
    M().journal.Add("fs-redirection", {{"enabled", enable != FALSE ? "1" : "0"}});
    return TRUE;
}

BOOL WINAPI SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL)
{
    if (path == nullptr) {
        return FALSE;
    }
    if (M().ShouldFail("SHGetSpecialFolderPathW")) {
        return FALSE;
    }
    std::wstring folder;
    // Only the low byte names the folder, so flags in the higher bits, such as CSIDL_FLAG_CREATE,
    // are ignored.
    switch (csidl & 0xFF) {
    case CSIDL_WINDOWS:
        folder = M().config.windowsDirectory;
        break;
    case CSIDL_SYSTEM:
        folder = M().config.systemDirectory;
        break;
    case CSIDL_PROGRAM_FILES:
        folder = shell::ProgramFilesFolder(false);
        break;
    case CSIDL_PROGRAM_FILES_COMMON:
        folder = shell::CommonFilesFolder(false);
        break;
    case CSIDL_PROGRAM_FILESX86:
        // On 64-bit Windows the argument is false, giving the x86 folder; on 32-bit Windows it is
        // true, giving the plain one.
        folder = shell::ProgramFilesFolder(!M().config.windows64);
        break;
    case CSIDL_PROGRAM_FILES_COMMONX86:
        folder = shell::CommonFilesFolder(!M().config.windows64);
        break;
    default:
        return FALSE;
    }
    // The function takes no buffer size, so the caller must provide MAX_PATH characters. With the
    // terminator, the longest folder that fits has 259.
    if (folder.size() >= MAX_PATH) {
        return FALSE;
    }
    std::wmemcpy(path, folder.c_str(), folder.size() + 1);
    return TRUE;
}

HINSTANCE WINAPI ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                               INT show)
{
    // Recorded before any check, so the log also holds requests that fail, including one with a
    // null file.
    shell::RecordRequest("ShellExecuteW", owner, verb, file, parameters, directory, show);
    const auto result = [](uintptr_t code) { return reinterpret_cast<HINSTANCE>(code); };
    constexpr uintptr_t SUCCESS = 42;                // any value above 32
    constexpr uintptr_t FILE_NOT_FOUND = 2;          // SE_ERR_FNF
    constexpr uintptr_t ACCESS_DENIED = 5;           // SE_ERR_ACCESSDENIED
    constexpr uintptr_t NO_ASSOCIATION = 31;         // SE_ERR_NOASSOC
    constexpr uintptr_t SE_ERR_DLLNOTFOUND = 32;
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return result(FILE_NOT_FOUND);
    }
    Thread& self = *Self();
    Process& caller = CurrentProcess();
    M().journal.Add("ShellExecute", {{"verb", verb != nullptr ? Narrow(verb) : ""},
                                     {"file", Narrow(file)},
                                     {"parameters", parameters != nullptr ? Narrow(parameters) : ""}});
    TakeTime("ShellExecuteW");
    if (M().ShouldFail("ShellExecuteW", [&] { return Narrow(file); })) {
        SetLastError(ERROR_ACCESS_DENIED);
        return result(ACCESS_DENIED);
    }
    // A null verb means "open". Any other verb, an empty string included, is refused before the
    // file is looked up.
    if (verb != nullptr && Lower(verb) != L"open") {
        SetLastError(1155);   // ERROR_NO_ASSOCIATION
        return result(NO_ASSOCIATION);
    }
    if (shell::StartFailsWithoutRedirection(self)) {
        shell::JournalStartWithoutRedirection(file);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return result(SE_ERR_DLLNOTFOUND);
    }

    // On 64-bit Windows a thread with redirection off has already returned above, so from here
    // this is true exactly when Windows is 64-bit.
    const bool redirect = shell::Redirects(self);
    std::wstring name = Unquoted(file);
    std::wstring program;
    // A relative path containing a slash matches neither branch, leaves `program` empty and ends
    // as file not found.
    if (IsFullPath(name)) {
        program = shell::RedirectedPath(name, redirect);
    } else if (name.find_first_of(L"\\/") == std::wstring::npos) {
        // The order decides which copy runs. On 64-bit Windows a bare "explorer.exe" that is not
        // beside the caller is found as SysWOW64\explorer.exe, because the redirected system
        // directory comes before the Windows directory.
        const std::wstring folders[] = {Folder(caller.image), M().config.systemDirectory, M().config.windowsDirectory};
        for (const auto& folder : folders) {
            std::wstring candidate = shell::RedirectedPath(folder + L"\\" + name, redirect);
            // A caller image without a folder must be skipped, or the candidate would be just a
            // slash and the name.
            if (!folder.empty() && shell::FileExists(candidate)) {
                program = candidate;
                break;
            }
        }
    }
    if (program.empty() || !shell::FileExists(program)) {
        M().journal.Add("launch", {{"program", Narrow(program.empty() ? name : program)},
                                   {"desktop", Narrow(self.desktop->name)},
                                   {"error", std::to_string(ERROR_FILE_NOT_FOUND)}});
        SetLastError(ERROR_FILE_NOT_FOUND);
        return result(FILE_NOT_FOUND);
    }

    DWORD error = ERROR_SUCCESS;
    const bool explorer = Lower(program) == Lower(M().config.windowsDirectory + L"\\explorer.exe");
    const bool explorer32 = Lower(program) == Lower(shell::Wow64SystemFolder() + L"\\explorer.exe");
    if (explorer || explorer32) {
        // Explorer hands the request to the shell of the signed-in user, which starts the program
        // with the user's own rights. A 32-bit Explorer sees the path redirected.
        std::wstring target = Unquoted(parameters);
        // The whole parameter string is taken as one path, so arguments after a program name would
        // become part of it. With no parameters nothing is started.
        if (!target.empty()) {
            shell::StartProgramFile(shell::RedirectedPath(target, explorer32), caller.session, self.desktop, false,
                                    error);
        }
        // Reports that Explorer was reached, not that the target started. A failed target shows
        // only in the journal, as `error` is not passed on.
        return result(SUCCESS);
    }
    // Unlike the Explorer route, the new process inherits the caller's elevation and account.
    if (shell::StartProgramFile(program, caller.session, self.desktop, caller.elevated, error, caller.account) ==
        nullptr) {
        SetLastError(error);
        // The return value is the same for every failed start; the last error tells them apart,
        // for example 740 when the program needs elevation and 193 when the file is not a runnable
        // program.
        return result(FILE_NOT_FOUND);
    }
    return result(SUCCESS);
}

}  // extern "C"
