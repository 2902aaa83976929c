// Which hotkey code does what: the four codes with an action and the codes around them.
#include <gtest/gtest.h>

#include "support/Hotkeys.h"

using namespace tavik::test;

namespace {

// Late enough that the idle sensor watch has gone to sleep, so that a wake is visible.
constexpr uint64_t PRESS_AT = 40'000;

struct CodeCase {
    int code;
    std::vector<std::string> expected;
};

TEST(HotkeyDispatch, EachCodeHasItsActionAndTheOthersNone)
{
    const CodeCase cases[] = {
        {242, {}},
        {243, {"task action=register name=TabTip_5040000 path=C:\\Program Files\\Common Files\\Microsoft "
               "Shared\\ink\\TabTip.exe"}},
        {244, {}},
        {245, {"firmware method=device_status device_id=524323"}},
        {246, {Down(VK_CONTROL), Down(VK_LWIN), Down(VK_TAB), Up(VK_TAB), Up(VK_LWIN), Up(VK_CONTROL),
               "SetTimer window=Vantor Orla HotKey Ctrl Class id=2 ms=100"}},
        {247, {"SetTimer window=Vantor Orla HotKey Ctrl Class id=5 ms=500"}},
        {248, {}},
        {0, {}},
        {-246, {}},
        {246 + 0x10000, {}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, c.code);
        machine.Run(50);
        EXPECT_SEQUENCE(c.expected,
                        JournalOf(machine).Since(PRESS_AT).Of({"key", "task", "firmware", "SetTimer"}).Texts())
            << "code " << c.code;
        machine.Run(10'000);
        ASSERT_TRUE(EndProgram(machine, agent)) << "code " << c.code;
        EXPECT_NO_LEAKS(agent) << "code " << c.code;
    }
}

}  // namespace

namespace {

// A registered message whose registration failed has the id 0, which is WM_NULL: anybody may
// send that, with anything in it, and it must never pass for the firmware's key or for a request
// to hold the default orientation.
TEST(HotkeyDispatch, AFailedRegistrationLeavesWmNullMeaningNothing)
{
    for (const char* name : {"VantorAcpiHotkeyEvent", "Default Screen Orientation Request To Tavik"}) {
        winsim::Machine machine;
        machine.faults["RegisterWindowMessageW"] = [name](const winsim::FaultCall& call) {
            return call.detail == name;
        };
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        // The keyboard key as the firmware's message would carry it, and a hold by a window.
        ASSERT_TRUE(PostAsAdministrator(machine, AgentWindow(machine), WM_NULL, 0, 243)) << name;
        ASSERT_TRUE(PostAsAdministrator(machine, AgentWindow(machine), WM_NULL,
                                        reinterpret_cast<WPARAM>(AgentWindow(machine)), 1))
            << name;
        machine.Run(10'000);
        EXPECT_SEQUENCE(std::vector<std::string>{},
                        JournalOf(machine).Since(PRESS_AT).Of({"key", "task", "firmware", "SetTimer"}).Texts())
            << name;
        ASSERT_TRUE(EndProgram(machine, agent)) << name;
        EXPECT_NO_LEAKS(agent) << name;
    }
}

}  // namespace
