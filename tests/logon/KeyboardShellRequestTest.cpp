// The logon keyboard's request to the shell, field by field: osk.exe by its full path, with no
// owner window, verb or directory, empty parameters and the normal show state, whether the start
// runs on a thread of its own or, without one, on the main thread.
#include <gtest/gtest.h>

#include <winsim/processes.h>

#include "support/Logon.h"
#include "support/ShellRequests.h"

using namespace tavik::test;

namespace {

std::string KeyboardStartRequest(const std::string& file)
{
    return "ShellExecuteExW size=" + std::to_string(sizeof(SHELLEXECUTEINFOW)) +
           " mask=0x440 owner=null verb=null file=\"" + file + "\" parameters=\"\" directory=null show=" +
           std::to_string(SW_SHOWNORMAL);
}

TEST(KeyboardShellRequest, OskIsStartedWithoutOwnerVerbOrDirectoryAndShownNormally)
{
    struct Case {
        const char* label;
        bool windows64;
        bool startThread;   // whether the start gets a thread of its own
    } cases[] = {
        {"64-bit Windows", true, true},
        {"32-bit Windows", false, true},
        {"no thread for the start", true, false},
    };
    for (const auto& c : cases) {
        winsim::MachineConfig config;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        EndProgramsAtExit ending(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        if (!c.startThread) {
            machine.faults["CreateThread"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
        }
        PressKeyboardKey(machine);
        machine.Run(2000);
        // A second start over the hidden keyboard brings it up again: the same request.
        auto keyboards = KeyboardsOn(machine, LogonDesktop(machine));
        ASSERT_EQ(keyboards.size(), 1u) << c.label;
        ShowWindow(keyboards[0]->handle, SW_HIDE);
        PressKeyboardKey(machine);
        machine.Run(2000);
        // Named through "Sysnative" on 64-bit Windows, where the program runs under WOW64.
        const std::string request = KeyboardStartRequest(c.windows64 ? "C:\\Windows\\Sysnative\\osk.exe"
                                                                     : "C:\\Windows\\system32\\osk.exe");
        EXPECT_SEQUENCE((std::vector<std::string>{request, request}), ShellRequestTexts(machine, L"TavikLogon.exe"))
            << c.label;
        EXPECT_FALSE(logon.ended) << c.label;
    }
}

}  // namespace
