// The order of TavikLogon's exit, as the world sees it: the session notifications go with the
// window, then its own keyboard is closed and the agent told, then the firmware subscription is
// cancelled, and the process ends.
#include <gtest/gtest.h>

#include <winsim/sim_programs.h>

#include "support/Logon.h"

using namespace tavik::test;

namespace {

const std::set<std::string> EXIT_EFFECTS = {"SessionNotification", "DestroyWindow", "SendMessage", "SetEvent",
                                            "wmi cancel", "ProcessExit", "KillTimer"};

// What TavikLogon itself does from journal entry `since` on, with the time since `at`.
std::vector<std::string> LogonEffectsSince(const winsim::Machine& machine, size_t since, uint64_t at)
{
    std::vector<std::string> texts;
    const auto& entries = machine.journal.Entries();
    for (size_t i = since; i < entries.size(); ++i) {
        if (entries[i].process == L"TavikLogon.exe" && EXIT_EFFECTS.count(entries[i].event) != 0) {
            texts.push_back("+" + std::to_string(entries[i].time - at) + " " + entries[i].Text());
        }
    }
    return texts;
}

enum class Keyboard { None, OwnSeen, OwnUnseen, Foreign };

TEST(LogonExitOrder, NotificationsThenKeyboardAndHandoffThenSubscriptionThenTheEnd)
{
    const std::string withdrawn = "+0 SessionNotification action=unregister window=" + winsim::Narrow(LOGON_CLASS);
    const std::string destroyed = "+0 DestroyWindow window=" + winsim::Narrow(LOGON_CLASS);
    const std::string closed = "+0 SendMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0";
    const std::string handedOff = std::string("+0 SetEvent name=") + HANDOFF_EVENT_1;
    const std::string cancelled = "+0 wmi cancel query=select * from VTWMIEvent";
    const std::string ended = "+0 ProcessExit image=TavikLogon.exe code=0";
    struct Case {
        const char* label;
        Keyboard keyboard;
        std::vector<std::string> expected;
    } cases[] = {
        {"no keyboard", Keyboard::None, {withdrawn, destroyed, cancelled, ended}},
        {"own keyboard, seen by the watch", Keyboard::OwnSeen,
         {withdrawn, destroyed, closed, handedOff, cancelled, ended}},
        {"own keyboard, not seen", Keyboard::OwnUnseen, {withdrawn, destroyed, closed, cancelled, ended}},
        {"another program's keyboard", Keyboard::Foreign, {withdrawn, destroyed, cancelled, ended}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        HoldHandoffEvent(machine);
        machine.FirstSession().Lock();
        if (c.keyboard == Keyboard::OwnSeen || c.keyboard == Keyboard::Foreign) {
            // Seen at the first tick of the watch.
            winsim::StartOnScreenKeyboard(machine, nullptr, LogonDesktop(machine));
        }
        winsim::Process& logon = StartLogonHere(machine);
        machine.Run(500);
        if (c.keyboard == Keyboard::OwnSeen) {
            // The first key closes the other keyboard, the second starts ours.
            PressKeyboardKey(machine);
            machine.Run(2000);
            PressKeyboardKey(machine);
            machine.Run(2000);
        } else if (c.keyboard == Keyboard::OwnUnseen) {
            PressKeyboardKey(machine);
            machine.Run(2000);
        }
        machine.Run(5000);
        ASSERT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), c.keyboard == Keyboard::None ? 0u : 1u)
            << c.label;
        const size_t since = machine.journal.Entries().size();
        const uint64_t unlockedAt = machine.Now();
        machine.FirstSession().Unlock();
        machine.RunUntilIdle();
        ASSERT_TRUE(logon.ended) << c.label;
        EXPECT_SEQUENCE(c.expected, LogonEffectsSince(machine, since, unlockedAt)) << c.label;
        // Another program's keyboard stays open.
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), c.keyboard == Keyboard::Foreign ? 1u : 0u)
            << c.label;
    }
}

}  // namespace
