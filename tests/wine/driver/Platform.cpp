#include "Platform.h"

#include <psapi.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cwctype>

#include "Report.h"

namespace wine_driver {

namespace {

constexpr DWORD ELEVATION_REQUIRED = 740;  // ERROR_ELEVATION_REQUIRED, absent from mingw-w64's headers

}  // namespace

Started::Started(Started&& other) noexcept : process_(other.process_), id_(other.id_)
{
    other.process_ = nullptr;
    other.id_ = 0;
}

Started& Started::operator=(Started&& other) noexcept
{
    if (this != &other) {
        Kill();
        process_ = other.process_;
        id_ = other.id_;
        other.process_ = nullptr;
        other.id_ = 0;
    }
    return *this;
}

Started::~Started()
{
    Kill();
}

bool Started::Running() const
{
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> Started::WaitExit(DWORD milliseconds)
{
    if (process_ == nullptr) {
        return std::nullopt;
    }
    uint64_t deadline = NowMicroseconds() + uint64_t{milliseconds} * 1000;
    for (;;) {
        uint64_t now = NowMicroseconds();
        DWORD left = now >= deadline ? 0 : static_cast<DWORD>((deadline - now + 999) / 1000);
        DWORD wait = MsgWaitForMultipleObjects(1, &process_, FALSE, left, QS_ALLINPUT);
        if (wait == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process_, &code);
            return code;
        }
        if (wait != WAIT_OBJECT_0 + 1) {
            return std::nullopt;
        }
        PumpFor(0);
    }
}

void Started::Kill()
{
    if (process_ == nullptr) {
        return;
    }
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 0xDEAD);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
    process_ = nullptr;
}

Started Start(const std::wstring& path, std::string& error, const std::wstring& arguments)
{
    std::wstring commandLine = L"\"" + path + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        return Started(info.hProcess, info.dwProcessId);
    }
    // A program whose manifest asks for administrator rights may need the shell's elevation.
    if (GetLastError() != ELEVATION_REQUIRED) {
        error = LastError("CreateProcessW");
        return {};
    }
    SHELLEXECUTEINFOW execute = {};
    execute.cbSize = sizeof(execute);
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    execute.lpVerb = L"runas";
    execute.lpFile = path.c_str();
    execute.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
    execute.nShow = SW_HIDE;
    if (!ShellExecuteExW(&execute) || execute.hProcess == nullptr) {
        error = LastError("ShellExecuteExW runas");
        return {};
    }
    return Started(execute.hProcess, GetProcessId(execute.hProcess));
}

std::string DescribeExit(const std::optional<DWORD>& code, DWORD waitedMs)
{
    if (!code) {
        return Format("still running after %lu ms", static_cast<unsigned long>(waitedMs));
    }
    if (*code >= 0xC0000000u) {
        return Format("ended by exception 0x%08lX", static_cast<unsigned long>(*code));
    }
    return Format("exit code %lu", static_cast<unsigned long>(*code));
}

void PumpFor(DWORD milliseconds)
{
    uint64_t deadline = NowMicroseconds() + uint64_t{milliseconds} * 1000;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        uint64_t now = NowMicroseconds();
        if (now >= deadline) {
            return;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>((deadline - now + 999) / 1000),
                                  QS_ALLINPUT);
    }
}

uint64_t NowMicroseconds()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart) * 1000000u / static_cast<uint64_t>(frequency.QuadPart);
}

namespace {

struct WindowSearch {
    DWORD processId;
    std::vector<HWND> windows;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<WindowSearch*>(parameter);
    if (ProcessOf(window) == search->processId) {
        search->windows.push_back(window);
    }
    return TRUE;
}

}  // namespace

std::vector<HWND> TopLevelWindows(DWORD processId)
{
    WindowSearch search{processId, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
    return search.windows;
}

HWND WaitForWindow(DWORD processId, const wchar_t* className, DWORD milliseconds)
{
    uint64_t deadline = NowMicroseconds() + uint64_t{milliseconds} * 1000;
    for (;;) {
        for (HWND window : TopLevelWindows(processId)) {
            if (ClassOf(window) == className) {
                return window;
            }
        }
        if (NowMicroseconds() >= deadline) {
            return nullptr;
        }
        PumpFor(20);
    }
}

std::wstring ClassOf(HWND window)
{
    wchar_t name[256] = {};
    int length = GetClassNameW(window, name, 256);
    return std::wstring(name, length > 0 ? static_cast<size_t>(length) : 0);
}

std::wstring TitleOf(HWND window)
{
    wchar_t title[256] = {};
    int length = GetWindowTextW(window, title, 256);
    return std::wstring(title, length > 0 ? static_cast<size_t>(length) : 0);
}

DWORD ProcessOf(HWND window)
{
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    return processId;
}

std::optional<double> RoundTrip(HWND window, DWORD timeoutMs)
{
    uint64_t start = NowMicroseconds();
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, timeoutMs, &result)) {
        return std::nullopt;
    }
    return static_cast<double>(NowMicroseconds() - start) / 1000.0;
}

Memory MemoryOf(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    Memory memory;
    if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof(counters))) {
        memory.ok = true;
        memory.workingSet = counters.WorkingSetSize;
        memory.peakWorkingSet = counters.PeakWorkingSetSize;
        memory.privateBytes = counters.PrivateUsage;
    }
    return memory;
}

std::string DescribeMemory(const Memory& memory)
{
    if (!memory.ok) {
        return "GetProcessMemoryInfo failed";
    }
    std::string text = Format("working set %.0f KiB (peak %.0f KiB)", memory.workingSet / 1024.0,
                              memory.peakWorkingSet / 1024.0);
    // Wine reports no private bytes for another process.
    if (memory.privateBytes != 0) {
        text += Format(", private %.0f KiB", memory.privateBytes / 1024.0);
    }
    return text;
}

std::vector<Module> ModulesOf(HANDLE process)
{
    std::vector<HMODULE> handles(512);
    DWORD needed = 0;
    if (!EnumProcessModulesEx(process, handles.data(), static_cast<DWORD>(handles.size() * sizeof(HMODULE)),
                              &needed, LIST_MODULES_ALL)) {
        return {};
    }
    handles.resize(std::min<size_t>(handles.size(), needed / sizeof(HMODULE)));
    std::vector<Module> modules;
    for (HMODULE handle : handles) {
        Module module;
        wchar_t path[MAX_PATH] = {};
        if (GetModuleFileNameExW(process, handle, path, MAX_PATH) > 0) {
            module.path = path;
        }
        MODULEINFO info = {};
        if (GetModuleInformation(process, handle, &info, sizeof(info))) {
            module.base = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
            module.imageSize = info.SizeOfImage;
        }
        modules.push_back(module);
    }
    return modules;
}

std::wstring FileName(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

std::vector<DWORD> ProcessIds()
{
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
        return {};
    }
    ids.resize(bytes / sizeof(DWORD));
    return ids;
}

std::wstring ImageOf(DWORD processId)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) {
        return L"?";
    }
    wchar_t image[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    bool ok = QueryFullProcessImageNameW(process, 0, image, &length);
    CloseHandle(process);
    return ok ? image : L"?";
}

SessionIdentity SessionOf(DWORD processId)
{
    SessionIdentity identity;
    if (!ProcessIdToSessionId(processId, &identity.sessionId)) {
        return identity;
    }
    LPWSTR name = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, identity.sessionId, WTSUserName, &name,
                                     &bytes)) {
        return identity;
    }
    identity.userName = name != nullptr ? name : L"";
    WTSFreeMemory(name);
    identity.ok = true;
    return identity;
}

std::string LastError(const char* what)
{
    return Format("%s failed, error %lu", what, static_cast<unsigned long>(GetLastError()));
}

std::string ReadWholeFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        text.append(buffer, read);
    }
    CloseHandle(file);
    return text;
}

}  // namespace wine_driver
