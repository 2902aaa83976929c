// The hand-off's request to the shell, field by field: Explorer, asked with no owner window and
// no directory to open the keyboard program and show it, on either kind of Windows, also when
// the shell fails the request and the next signal makes it again.
#include <gtest/gtest.h>

#include "support/Hotkeys.h"
#include "support/ShellRequests.h"

using namespace tavik::test;

namespace {

const std::string EXPLORER_OPENS_KEYBOARD =
    "ShellExecuteW owner=null verb=\"open\" file=\"C:\\Windows\\explorer.exe\" "
    "parameters=\"C:\\Windows\\system32\\osk.exe\" directory=null show=" +
    std::to_string(SW_SHOW);

TEST(HandoffShellRequest, ExplorerIsAskedWithoutOwnerOrDirectoryToOpenAndShowTheKeyboard)
{
    struct Case {
        const char* label;
        bool windows64;
        bool shellFailsFirst;
        size_t launches;
    } cases[] = {
        {"64-bit Windows", true, false, 2},
        {"32-bit Windows", false, false, 2},
        {"the first request fails", true, true, 1},
    };
    for (const auto& c : cases) {
        winsim::MachineConfig config;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        if (c.shellFailsFirst) {
            int calls = 0;
            machine.faults["ShellExecuteW"] = [calls](const winsim::FaultCall& call) mutable {
                return call.process.name == L"TavikCtrl.exe" && ++calls == 1;
            };
        }
        // Two signals: the first opens the keyboard (or fails to), the second closes it or tries
        // again; only starts go through the shell.
        ASSERT_TRUE(SignalHandoff(machine)) << c.label;
        machine.Run(1000);
        if (!c.shellFailsFirst) {
            // A showing keyboard is closed by its own window message; hide it to get a second start.
            winsim::Window* keyboard =
                machine.FindWindowByClass(L"OSKMainClass", machine.FirstSession().userDesktop.get());
            ASSERT_NE(keyboard, nullptr) << c.label;
            ShowWindow(keyboard->handle, SW_HIDE);
        }
        ASSERT_TRUE(SignalHandoff(machine)) << c.label;
        machine.Run(1000);
        EXPECT_SEQUENCE((std::vector<std::string>{EXPLORER_OPENS_KEYBOARD, EXPLORER_OPENS_KEYBOARD}),
                        ShellRequestTexts(machine, L"TavikCtrl.exe"))
            << c.label;
        EXPECT_EQ(machine.journal.Texts({"launch"}).size(), c.launches) << c.label;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

}  // namespace
