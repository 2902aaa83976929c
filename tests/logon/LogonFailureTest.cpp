// TavikLogon when the desktop's input state cannot be read, and when a start of the keyboard
// fails after an earlier one succeeded.
#include <gtest/gtest.h>

#include <winsim/sim_programs.h>

#include "support/ExactTime.h"
#include "support/Logon.h"

using namespace tavik::test;

namespace {

const std::string CLOSE_SENT = "SendMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0";
const std::string HANDED_OFF = std::string("SetEvent name=") + HANDOFF_EVENT_1;

void FailInputState(winsim::Machine& machine)
{
    machine.faults["GetUserObjectInformationW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
}

TEST(LogonFailure, AKeyWhileTheInputStateCannotBeReadDoesNothingAndTheWatchRunsOn)
{
    // The watch's end at its 31st 100 ms tick is pinned as exact 3100 ms.
    winsim::Machine machine(tavik::test::ExactTime());
    EndProgramsAtExit ending(machine);
    HoldHandoffEvent(machine);
    winsim::Process& logon = StartLogonAtLockScreen(machine);
    const uint64_t started = machine.Now();
    machine.Run(500);
    FailInputState(machine);
    const size_t before = machine.journal.Entries().size();
    PressKeyboardKey(machine);
    machine.Run(1000);
    machine.faults.clear();
    EXPECT_SEQUENCE(std::vector<std::string>{}, JournalOf(machine).After({before}).ByPrograms().Of({"launch", "KillTimer", "PostMessage"}).Texts());
    // The watch ends by itself, at its 31st tick.
    machine.Run(5000);
    auto killed = machine.journal.Select({"KillTimer"});
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0].time, started + 3100);
    // The key works again once the state can be read.
    PressKeyboardKey(machine);
    machine.Run(2000);
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u);
    machine.FirstSession().Unlock();
    machine.RunUntilIdle();
    ASSERT_TRUE(logon.ended);
    EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, 1));
}

// Ours is started, seen and hidden; the next start fails. The program no longer takes the
// keyboard on its desktop for its own: it leaves it open at exit and does not hand off. The
// handle of the earlier start stays open until the end.
TEST(LogonFailure, AFailedStartAfterASuccessfulOneForgetsTheEarlierKeyboard)
{
    struct Case {
        const char* label;
        bool secondFails;
        std::vector<std::string> exit;
        size_t keyboardsAfter;
        int handles;
    } cases[] = {
        {"the second start succeeds", false, {CLOSE_SENT, HANDED_OFF}, 0, 1},
        {"the second start fails", true, {}, 1, 1},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        HoldHandoffEvent(machine);
        machine.FirstSession().Lock();
        // Another keyboard at start, seen by the watch; the first key closes it, the second
        // starts ours.
        winsim::StartOnScreenKeyboard(machine, nullptr, LogonDesktop(machine));
        winsim::Process& logon = StartLogonHere(machine);
        machine.Run(500);
        PressKeyboardKey(machine);
        machine.Run(2000);
        PressKeyboardKey(machine);
        machine.Run(2000);
        auto keyboards = KeyboardsOn(machine, LogonDesktop(machine));
        ASSERT_EQ(keyboards.size(), 1u) << c.label;
        ShowWindow(keyboards[0]->handle, SW_HIDE);
        if (c.secondFails) {
            machine.faults["ShellExecuteExW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
        }
        PressKeyboardKey(machine);
        machine.Run(2000);
        machine.faults.clear();
        EXPECT_EQ(machine.journal.Texts({"ShellExecuteEx"}).size(), 2u) << c.label;
        const size_t before = machine.journal.Entries().size();
        machine.FirstSession().Unlock();
        machine.RunUntilIdle();
        ASSERT_TRUE(logon.ended) << c.label;
        EXPECT_SEQUENCE(c.exit, JournalOf(machine).After({before}).ByPrograms().Of({"SendMessage", "SetEvent"}).Texts()) << c.label;
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), c.keyboardsAfter) << c.label;
        EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, c.handles)) << c.label;
    }
}

}  // namespace
