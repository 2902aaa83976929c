#include "LinuxProcess.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "Platform.h"
#include "Report.h"

namespace wine_driver {

namespace {

std::vector<std::wstring> Entries(const std::wstring& directory)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if (found.cFileName[0] >= L'0' && found.cFileName[0] <= L'9') {
            names.push_back(found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::wstring ProcDirectory(int id)
{
    return L"Z:\\proc\\" + std::to_wstring(id);
}

// The state letter of a /proc stat file, after the parenthesised command name.
char StateIn(const std::wstring& statPath)
{
    std::string stat = ReadWholeFile(statPath);
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

char StateOf(int id)
{
    return StateIn(ProcDirectory(id) + L"\\stat");
}

// The argument of a Linux command line that names the Windows program. Wine puts it first; an
// emulated 32-bit Wine process shows the emulator and Wine's loader before it, since Wine
// rewrites only the emulated program's own copy of its arguments.
std::string ProgramArgument(const std::string& commandLine)
{
    size_t start = 0;
    while (start < commandLine.size()) {
        size_t end = commandLine.find('\0', start);
        if (end == std::string::npos) {
            end = commandLine.size();
        }
        std::string argument = commandLine.substr(start, end - start);
        size_t slash = argument.rfind('/');
        std::string name = slash == std::string::npos ? argument : argument.substr(slash + 1);
        bool runner = argument.rfind('/', 0) == 0 &&
                      (name.rfind("qemu-", 0) == 0 || name == "wine" || name == "wine64" || name.rfind("wine-", 0) == 0 ||
                       name.rfind("wine64-", 0) == 0);
        if (!runner) {
            return argument;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

std::optional<LinuxProcess> LinuxProcess::Find(const std::wstring& image)
{
    wchar_t prefix[MAX_PATH] = {};
    GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
    std::string wantedPrefix = "WINEPREFIX=" + Utf8(prefix);
    std::string wantedImage = LowerAscii(Utf8(image));
    std::optional<LinuxProcess> match;
    for (const std::wstring& name : Entries(L"Z:\\proc")) {
        int id = std::stoi(name);
        // Wine puts the program's path first (the driver's own arguments name the program too).
        std::string program = LowerAscii(ProgramArgument(ReadWholeFile(ProcDirectory(id) + L"\\cmdline")));
        while (!program.empty() && (program.back() == ' ' || program.back() == '"')) {
            program.pop_back();
        }
        size_t at = program.size() >= wantedImage.size() ? program.size() - wantedImage.size() : std::string::npos;
        bool named = at != std::string::npos && program.compare(at, wantedImage.size(), wantedImage) == 0 &&
                     (at == 0 || std::string("\\/:\"").find(program[at - 1]) != std::string::npos);
        if (!named || StateOf(id) == 'Z') {
            continue;
        }
        std::string environment = ReadWholeFile(ProcDirectory(id) + L"\\environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        if (("\n" + environment).find("\n" + wantedPrefix + "\n") == std::string::npos) {
            continue;
        }
        if (match) {
            return std::nullopt;  // two of them: which one is meant is not clear
        }
        match = LinuxProcess(id);
    }
    return match;
}

bool LinuxProcess::Alive() const
{
    char state = StateOf(id_);
    return state != '?' && state != 'Z' && state != 'X';
}

LinuxCpu LinuxProcess::Cpu() const
{
    LinuxCpu cpu;
    std::wstring tasks = ProcDirectory(id_) + L"\\task";
    for (const std::wstring& task : Entries(tasks)) {
        std::istringstream fields(ReadWholeFile(tasks + L"\\" + task + L"\\schedstat"));
        uint64_t onCpu = 0, waiting = 0, slices = 0;
        if (fields >> onCpu >> waiting >> slices) {
            cpu.nanoseconds += onCpu;
            cpu.timeslices += slices;
        }
        // Waiting for a CPU is not quiet, even if no time slice was counted meanwhile.
        cpu.runnable = cpu.runnable || StateIn(tasks + L"\\" + task + L"\\stat") == 'R';
    }
    return cpu;
}

bool LinuxProcess::WaitQuiet(DWORD quietMs, DWORD limitMs) const
{
    uint64_t deadline = NowMicroseconds() + uint64_t{limitMs} * 1000;
    uint64_t quietSince = NowMicroseconds();
    uint64_t slices = Cpu().timeslices;
    while (NowMicroseconds() < deadline) {
        PumpFor(50);
        if (!Alive()) {
            return false;
        }
        LinuxCpu now = Cpu();
        if (now.timeslices != slices || now.runnable) {
            slices = now.timeslices;
            quietSince = NowMicroseconds();
        } else if (NowMicroseconds() - quietSince >= uint64_t{quietMs} * 1000) {
            return true;
        }
    }
    return false;
}

}  // namespace wine_driver
