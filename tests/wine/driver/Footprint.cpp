// Peak working set and loaded modules of each program beside those of a bare program with one
// hidden window, all under the same Wine.
#include <algorithm>
#include <cstdio>
#include <set>

#include "Checks.h"
#include "Platform.h"
#include "Report.h"
#include "Trace.h"
#include "Watcher.h"

namespace wine_driver {

namespace {

struct Footprint {
    std::string label;
    std::string error;
    Memory memory;
    std::vector<Module> modules;
};

// A program that keeps running: measured a few seconds after its window appeared, when its
// start-up (COM, WMI, the sensor manager) is long over, then closed.
Footprint OfRunning(const std::wstring& path, const wchar_t* className, const std::string& label)
{
    Footprint footprint{label, {}, {}, {}};
    Started process = Start(path, footprint.error);
    if (!process) {
        return footprint;
    }
    Watch(process.Id(), label);
    if (WaitForWindow(process.Id(), className, 60000) == nullptr) {
        footprint.error = "no window within 15 s";
        return footprint;
    }
    PumpFor(3000);
    footprint.memory = MemoryOf(process.Handle());
    footprint.modules = ModulesOf(process.Handle());
    for (HWND window : TopLevelWindows(process.Id())) {
        if (ClassOf(window) == className) {
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
    }
    std::optional<DWORD> code = process.WaitExit(5000);
    if (!code || *code != 0) {
        footprint.error = "did not end cleanly: " + DescribeExit(code, 5000);
    }
    return footprint;
}

// TavikLogon ends on its own within a second under Wine: traced to its end.
Footprint OfShortLived(const std::wstring& path, const std::string& label)
{
    Trace trace = RunTraced(path, 30000, label);
    Footprint footprint{label, trace.error, trace.lastMemory, trace.modules};
    if (footprint.error.empty() && (!trace.exitCode || *trace.exitCode != 0)) {
        footprint.error = DescribeExit(trace.exitCode, 30000);
    }
    return footprint;
}

double KiB(double bytes)
{
    return bytes / 1024.0;
}

uint64_t ImageTotal(const std::vector<Module>& modules)
{
    uint64_t total = 0;
    for (const Module& module : modules) {
        total += module.imageSize;
    }
    return total;
}

void PrintRow(const Footprint& footprint)
{
    if (!footprint.error.empty()) {
        std::printf("  %-12s %s\n", footprint.label.c_str(), footprint.error.c_str());
        return;
    }
    std::printf("  %-12s %9.0f KiB %9.0f KiB %5zu %10.0f KiB\n", footprint.label.c_str(),
                KiB(footprint.memory.peakWorkingSet), KiB(footprint.memory.workingSet), footprint.modules.size(),
                KiB(static_cast<double>(ImageTotal(footprint.modules))));
}

void PrintDifference(const Footprint& program, const Footprint& bare)
{
    if (!program.error.empty() || !bare.error.empty() || program.modules.empty()) {
        return;
    }
    std::set<std::wstring> bareNames;
    for (const Module& module : bare.modules) {
        bareNames.insert(Lower(FileName(module.path)));
    }
    const Module& own = program.modules.front();
    std::printf("\n  %s: peak working set %+.0f KiB against the bare program; its own image %.0f KiB (%s)\n",
                program.label.c_str(),
                KiB(static_cast<double>(program.memory.peakWorkingSet) - static_cast<double>(bare.memory.peakWorkingSet)),
                KiB(own.imageSize), Utf8(FileName(own.path)).c_str());
    std::vector<Module> extra;
    for (size_t i = 1; i < program.modules.size(); ++i) {
        if (bareNames.count(Lower(FileName(program.modules[i].path))) == 0) {
            extra.push_back(program.modules[i]);
        }
    }
    std::sort(extra.begin(), extra.end(), [](const Module& a, const Module& b) { return a.imageSize > b.imageSize; });
    std::printf("  modules that the bare program does not load: %zu, %.0f KiB of images\n", extra.size(),
                KiB(static_cast<double>(ImageTotal(extra))));
    for (const Module& module : extra) {
        std::printf("    %-24s %7.0f KiB\n", Utf8(FileName(module.path)).c_str(), KiB(module.imageSize));
    }
}

}  // namespace

void PrintFootprints(const Paths& paths)
{
    Footprint bare = OfRunning(paths.bare, BARE_CLASS, "bare");
    Footprint agent = OfRunning(paths.agent, AGENT_CLASS, "TavikCtrl");
    std::vector<Footprint> rows = {bare, agent};
    bool haveLogon = GetFileAttributesW(paths.logon.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (haveLogon) {
        rows.push_back(OfShortLived(paths.logon, "TavikLogon"));
    }
    std::printf("Memory under Wine (GetProcessMemoryInfo; TavikLogon read up to its end under the debugging "
                "interface, the others 3 s after their window appeared):\n");
    std::printf("  %-12s %13s %13s %5s %14s\n", "program", "peak WS", "WS", "mods", "mapped images");
    for (const Footprint& row : rows) {
        PrintRow(row);
    }
    for (size_t i = 1; i < rows.size(); ++i) {
        PrintDifference(rows[i], bare);
    }
    if (!haveLogon) {
        std::printf("  TavikLogon: not built yet\n");
    }
    std::fflush(stdout);
}

}  // namespace wine_driver
