// What the driver needs of Windows to start the programs and look at them from outside.
#pragma once
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wine_driver {

// A program that the driver started. A program still running when its object goes away is
// ended, so that a failed check does not leave it behind for the next one.
class Started {
public:
    Started() = default;
    Started(HANDLE process, DWORD id) : process_(process), id_(id) {}
    Started(Started&& other) noexcept;
    Started& operator=(Started&& other) noexcept;
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started();

    explicit operator bool() const { return process_ != nullptr; }
    HANDLE Handle() const { return process_; }
    DWORD Id() const { return id_; }
    bool Running() const;
    // The exit code once the program has ended within `milliseconds`, else nothing. Pumps the
    // driver's own messages meanwhile.
    std::optional<DWORD> WaitExit(DWORD milliseconds);
    void Kill();

private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};

// Starts `path` with `arguments` (none by default). On failure the result is empty and `error`
// says why.
Started Start(const std::wstring& path, std::string& error, const std::wstring& arguments = {});

// "exit code 0", "still running after N ms", "ended by exception 0xC0000005", ...
std::string DescribeExit(const std::optional<DWORD>& code, DWORD waitedMs);

// Dispatches the driver thread's messages for `milliseconds`.
void PumpFor(DWORD milliseconds);
uint64_t NowMicroseconds();

std::vector<HWND> TopLevelWindows(DWORD processId);
// The first top-level window of class `className` that belongs to `processId`, waiting up to
// `milliseconds` for it to appear.
HWND WaitForWindow(DWORD processId, const wchar_t* className, DWORD milliseconds);
std::wstring ClassOf(HWND window);
std::wstring TitleOf(HWND window);
DWORD ProcessOf(HWND window);

// One SendMessageTimeoutW(WM_NULL) to `window`; milliseconds taken, or nothing without an answer.
std::optional<double> RoundTrip(HWND window, DWORD timeoutMs);

struct Memory {
    bool ok = false;
    SIZE_T workingSet = 0;
    SIZE_T peakWorkingSet = 0;
    SIZE_T privateBytes = 0;
};
Memory MemoryOf(HANDLE process);
std::string DescribeMemory(const Memory& memory);

struct Module {
    std::wstring path;
    uintptr_t base = 0;
    DWORD imageSize = 0;
};
std::vector<Module> ModulesOf(HANDLE process);
std::wstring FileName(const std::wstring& path);
std::wstring Lower(std::wstring text);

std::vector<DWORD> ProcessIds();
// The program file of a running process, or "?".
std::wstring ImageOf(DWORD processId);

// Session id and user name of the driver's own session, as the programs read theirs.
struct SessionIdentity {
    bool ok = false;
    DWORD sessionId = 0;
    std::wstring userName;
};
SessionIdentity SessionOf(DWORD processId);

std::string LastError(const char* what);
// A file's whole text, read until the end (/proc files report a size of 0); empty when it
// cannot be opened. Others may go on writing it meanwhile.
std::string ReadWholeFile(const std::wstring& path);

}  // namespace wine_driver
