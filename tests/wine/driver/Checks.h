// The groups of checks and figures that the driver runs.
#pragma once
#include <string>

#include "Interfaces.h"
#include "Platform.h"

namespace wine_driver {

struct RunningAgent {
    Started process;
    HWND window = nullptr;
};
// Starts TavikCtrl and waits for its window; reports both steps under `label`.
RunningAgent StartAgent(const Paths& paths, const std::string& label);

void CheckAgent(const Paths& paths);
void CheckLogon(const Paths& paths);
void CheckRecorder(const Paths& paths);
// The menu of a program file, read from its resources: menus are process-local under Wine, so
// the running window's menu cannot be read from outside.
void CheckMenuResource(const std::wstring& program, const std::string& label);
// Whether the programs under `label` stayed silent: no window shown, no dialog.
void CheckSilence(const std::string& label);

// Figures for `make bench`: peak working sets and loaded modules of the programs and of the
// bare program, side by side.
void PrintFootprints(const Paths& paths);
// Ends by WM_CLOSE every program that owns a top-level window of `className`; prints the exit
// codes. Returns false when one did not end with code 0.
bool CloseWindowsOfClass(const std::wstring& className);

}  // namespace wine_driver
