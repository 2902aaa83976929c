// The keyboard watch and the exit sequence: which keyboard is closed at exit, and when the
// hand-off event is set.
#include <gtest/gtest.h>

#include <winsim/processes.h>
#include <winsim/sim_programs.h>

#include "support/ExactTime.h"
#include "support/Logon.h"

using namespace tavik::test;

namespace {

const std::string CLOSE_SENT = "SendMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0";
const std::string HANDED_OFF = std::string("SetEvent name=") + HANDOFF_EVENT_1;
const std::set<std::string> EXIT_EFFECTS = {"SendMessage", "SetEvent"};

// A keyboard that another program opened on the lock screen before TavikLogon started.
HWND ForeignKeyboard(winsim::Machine& machine)
{
    return winsim::StartOnScreenKeyboard(machine, nullptr, LogonDesktop(machine));
}

// A window of the keyboard's class that a program other than osk.exe opens on the lock screen
// (osk.exe itself runs only once per desktop); returns its process.
winsim::Process& LookalikeKeyboard(winsim::Machine& machine)
{
    winsim::ProgramWindowOptions options;
    options.image = L"C:\\a\\lookalike.exe";
    options.className = KEYBOARD_WINDOW_CLASS;
    options.desktop = LogonDesktop(machine);
    HWND window = winsim::CreateProgramWindow(options);
    machine.RunUntilIdle();
    return *machine.FindWindowRecord(window)->process;
}

// The user closes the keyboard with its own close button.
void CloseFromItsButton(winsim::Machine& machine, winsim::Window* keyboard)
{
    PostMessageW(keyboard->handle, WM_SYSCOMMAND, SC_CLOSE, 0);
    machine.Run(100);
}

// The user minimises or hides ours, then presses the key: osk.exe is started again and brings
// ours up.
void BringOursUpAgain(winsim::Machine& machine, int show)
{
    ShowWindow(KeyboardsOn(machine, LogonDesktop(machine))[0]->handle, show);
    PressKeyboardKey(machine);
    machine.Run(2000);
}

TEST(LogonWatch, AKeyboardAtStartIsSeenAtTheFirstTick)
{
    // The watch's 100 ms ticks are pinned as exact times.
    winsim::Machine machine(tavik::test::ExactTime());
    EndProgramsAtExit ending(machine);
    HoldHandoffEvent(machine);
    machine.FirstSession().Lock();
    ForeignKeyboard(machine);
    const uint64_t started = machine.Now();
    StartLogonHere(machine);
    machine.Run(5000);
    auto killed = machine.journal.Select({"KillTimer"});
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0].time, started + 100);
}

TEST(LogonWatch, EndsAtTick31WithoutAKeyboardOrAtAKeyPress)
{
    struct Case {
        const char* name;
        uint64_t keyAt;      // 0: no key
        uint64_t endsAt;
    } cases[] = {
        {"no keyboard", 0, 3100},
        {"key after 250 ms", 250, 250},
        {"key after 3 s", 3000, 3000},
    };
    for (const Case& c : cases) {
        // The watch ends at its 31st 100 ms tick, pinned as exact 3100 ms: the counting is the point.
        winsim::Machine machine(tavik::test::ExactTime());
        EndProgramsAtExit ending(machine);
        HoldHandoffEvent(machine);
        StartLogonAtLockScreen(machine);
        if (c.keyAt != 0) {
            machine.Run(c.keyAt);
            PressKeyboardKey(machine);
        }
        machine.Run(10000);
        auto killed = machine.journal.Select({"KillTimer"});
        ASSERT_EQ(killed.size(), 1u) << c.name;
        EXPECT_EQ(killed[0].time, c.endsAt) << c.name;
    }
}

TEST(LogonWatch, NoWatchWithoutTheHandoffEvent)
{
    struct Case {
        const char* name;
        bool agentEvent;
        std::function<void(winsim::Machine&)> arrange;
    } cases[] = {
        {"no agent", false, [](winsim::Machine&) {}},
        {"event refused", true,
         [](winsim::Machine& m) {
             m.faults["OpenEventW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
         }},
        {"session id unknown", true,
         [](winsim::Machine& m) {
             m.faults["ProcessIdToSessionId"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
         }},
        {"user name unknown", true,
         [](winsim::Machine& m) {
             m.faults["WTSQuerySessionInformationW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
         }},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        if (c.agentEvent) {
            HoldHandoffEvent(machine);
        }
        c.arrange(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        machine.Run(5000);
        EXPECT_EQ(machine.journal.Texts({"SetTimer", "KillTimer"}), std::vector<std::string>{}) << c.name;
        // The key still works, and the program's own keyboard is closed at unlock, silently.
        PressKeyboardKey(machine);
        machine.Run(2000);
        machine.FirstSession().Unlock();
        machine.RunUntilIdle();
        ASSERT_TRUE(logon.ended) << c.name;
        EXPECT_SEQUENCE((std::vector<std::string>{CLOSE_SENT}), machine.journal.Texts(EXIT_EFFECTS)) << c.name;
        EXPECT_HELD_AT_EXIT(logon, LogonLeaks(false, 1)) << c.name;
    }
}

TEST(LogonExit, NobodySignedInNoHandoffButTheKeyboardWorks)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    winsim::Session& session = machine.CreateSession(L"");
    winsim::Process& logon = StartLogonHere(machine, &session);
    ASSERT_FALSE(logon.ended);
    EXPECT_EQ(machine.journal.Texts({"SetTimer"}), std::vector<std::string>{});
    PressKeyboardKey(machine);
    machine.Run(2000);
    EXPECT_EQ(KeyboardsOn(machine, session.logonDesktop.get()).size(), 1u);
    session.Logon(L"newcomer");
    machine.RunUntilIdle();
    ASSERT_TRUE(logon.ended);
    EXPECT_EQ(logon.exitCode, 0u);
    EXPECT_SEQUENCE((std::vector<std::string>{CLOSE_SENT}), machine.journal.Texts(EXIT_EFFECTS));
    EXPECT_EQ(KeyboardsOn(machine, session.logonDesktop.get()).size(), 0u);
    EXPECT_HELD_AT_EXIT(logon, (std::vector<std::string>{"handle Process osk.exe"}));
}

// The scenes of the exit sequence. In each, a keyboard of another program may be on the lock
// screen when TavikLogon starts (so that the watch sees it), then keys are pressed, then the
// session is unlocked.
struct ExitCase {
    const char* name;
    bool foreignAtStart;
    std::function<void(winsim::Machine&)> beforeKeys;      // may be empty
    int keys;                                              // keyboard-key presses, 2 s apart
    std::function<void(winsim::Machine&)> beforeUnlock;    // may be empty
    std::vector<std::string> effects;                      // SendMessage and SetEvent at exit
    size_t keyboardsLeft;
    int launches;
};

void RunExitCase(const ExitCase& c)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    HoldHandoffEvent(machine);
    machine.FirstSession().Lock();
    if (c.foreignAtStart) {
        ForeignKeyboard(machine);
    }
    winsim::Process& logon = StartLogonHere(machine);
    machine.Run(1000);
    if (c.beforeKeys) {
        c.beforeKeys(machine);
    }
    for (int i = 0; i < c.keys; ++i) {
        PressKeyboardKey(machine);
        machine.Run(2000);
    }
    if (c.beforeUnlock) {
        c.beforeUnlock(machine);
    }
    const JournalMark before = MarkJournal(machine);
    machine.FirstSession().Unlock();
    machine.RunUntilIdle();
    ASSERT_TRUE(logon.ended) << c.name;
    EXPECT_EQ(logon.exitCode, 0u) << c.name;
    EXPECT_SEQUENCE(c.effects, JournalOf(machine).After(before).ByPrograms().Of(EXIT_EFFECTS).Texts()) << c.name;
    machine.Run(100);
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), c.keyboardsLeft) << c.name;
    EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, c.launches)) << c.name;
}

winsim::Process* LastOsk(winsim::Machine& machine)
{
    winsim::Process* last = nullptr;
    for (winsim::Process* process : machine.Processes()) {
        if (process->name == L"osk.exe" && !process->ended) {
            last = process;
        }
    }
    return last;
}

TEST(LogonExit, WhoseKeyboardIsClosedAndWhenTheAgentIsTold)
{
    const ExitCase cases[] = {
        // Seen at start, closed by the first key, opened again by the second: the hand-off.
        {"own keyboard, seen", true, nullptr, 2, nullptr, {CLOSE_SENT, HANDED_OFF}, 0, 1},
        // Another program's keyboard, seen minimised at start: the key's start brings it up, and
        // the new process, which ended at once, is not taken for ours.
        {"another program's minimised keyboard, brought up by the key", true,
         [](winsim::Machine& m) { ShowWindow(KeyboardsOn(m, LogonDesktop(m))[0]->handle, SW_MINIMIZE); }, 1,
         nullptr, {}, 1, 0},
        // Ours, minimised or hidden, then brought up again by a key: still ours.
        {"own keyboard brought up again from minimised", true, nullptr, 2,
         [](winsim::Machine& m) { BringOursUpAgain(m, SW_MINIMIZE); }, {CLOSE_SENT, HANDED_OFF}, 0, 1},
        {"own keyboard brought up again from hidden", true, nullptr, 2,
         [](winsim::Machine& m) { BringOursUpAgain(m, SW_HIDE); }, {CLOSE_SENT, HANDED_OFF}, 0, 1},
        {"own keyboard, never seen", false, nullptr, 1, nullptr, {CLOSE_SENT}, 0, 1},
        {"another program's keyboard", true, nullptr, 0, nullptr, {}, 1, 0},
        {"another program's keyboard window on top of ours", true, nullptr, 2,
         [](winsim::Machine& m) { LookalikeKeyboard(m); }, {}, 2, 1},
        // Another program starting osk.exe only brings ours up.
        {"another program starts the keyboard over ours", true, nullptr, 2,
         [](winsim::Machine& m) { ForeignKeyboard(m); }, {CLOSE_SENT, HANDED_OFF}, 0, 1},
        {"ours was closed meanwhile", true, nullptr, 2,
         [](winsim::Machine& m) { CloseFromItsButton(m, KeyboardsOn(m, LogonDesktop(m))[0]); }, {}, 0, 1},
        // Ours ended and another program's keyboard is showing; none running shares its time.
        {"ours ended, another one showing", true, nullptr, 2,
         [](winsim::Machine& m) {
             CloseFromItsButton(m, KeyboardsOn(m, LogonDesktop(m))[0]);
             ForeignKeyboard(m);
         },
         {}, 1, 1},
        // Processes started within one tick of the system timer share their creation time: a
        // keyboard process created at the same moment as ours, listed after it, is not ours...
        {"another keyboard created at the same time, listed later", true, nullptr, 2,
         [](winsim::Machine& m) {
             winsim::Process* ours = LastOsk(m);
             LookalikeKeyboard(m).creationTime = ours->creationTime;
         },
         {}, 2, 1},
        // ... and a process listed later with our time does not make ours another's.
        {"ours shares its time with a process listed later", true, nullptr, 2,
         [](winsim::Machine& m) {
             winsim::Process* ours = LastOsk(m);
             winsim::Process& twin = winsim::StartIdleProcesses(m, 1, L"C:\\a\\twin.exe")[0][0];
             twin.creationTime = ours->creationTime;
             m.RunUntilIdle();
         },
         {CLOSE_SENT, HANDED_OFF}, 0, 1},
        {"ours cannot be opened", true, nullptr, 2,
         [](winsim::Machine& m) { winsim::AccessOf(*LastOsk(m)).refuseOpen = true; }, {}, 1, 1},
        {"ours is beyond the first 1000 processes", true, nullptr, 0,
         [](winsim::Machine& m) {
             winsim::StartIdleProcesses(m, 1000, L"C:\\a\\svc.exe");
             m.RunUntilIdle();
             // Close the one that was seen, then open ours.
             CloseFromItsButton(m, KeyboardsOn(m, LogonDesktop(m))[0]);
             PressKeyboardKey(m);
             m.Run(2000);
         },
         {}, 1, 1},
        {"process list unavailable", true, nullptr, 2,
         [](winsim::Machine& m) {
             m.faults["EnumProcesses"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
         },
         {}, 1, 1},
        {"creation time of ours unreadable", true, nullptr, 2,
         [](winsim::Machine& m) { winsim::AccessOf(*LastOsk(m)).refuseTimes = true; }, {}, 1, 1},
        {"processes that cannot be opened are skipped", true, nullptr, 2,
         [](winsim::Machine& m) {
             for (winsim::Process* process : m.Processes()) {
                 if (process->name != L"osk.exe") {
                     winsim::AccessOf(*process).refuseOpen = true;
                 }
             }
         },
         {CLOSE_SENT, HANDED_OFF}, 0, 1},
    };
    for (const ExitCase& c : cases) {
        RunExitCase(c);
    }
}

TEST(LogonExit, ASlowOrHungKeyboardHoldsUpTheHandoffAtMostThreeSeconds)
{
    struct Case {
        const char* name;
        uint64_t closeDelayMs;
        uint64_t hangAfterMs;
        uint64_t handoffAfterMs;   // from the unlock
        bool keyboardClosed;
    } cases[] = {
        {"closes at once", 0, UINT64_MAX, 0, true},
        {"takes a second", 1000, UINT64_MAX, 1000, true},
        {"takes ten seconds", 10000, UINT64_MAX, 3000, true},
        // Not answering for more than 5 s: Windows knows it as hung and the send fails at once.
        {"hung", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        HoldHandoffEvent(machine);
        machine.FirstSession().Lock();
        ForeignKeyboard(machine);
        winsim::Process& program = StartLogonHere(machine);
        machine.Run(1000);
        PressKeyboardKey(machine);   // closes the keyboard that was seen
        machine.Run(2000);
        winsim::OnScreenKeyboard(machine).hangAfterMs = c.hangAfterMs;
        PressKeyboardKey(machine);   // starts ours
        machine.Run(8000);
        winsim::OnScreenKeyboard(machine).closeDelayMs = c.closeDelayMs;
        const uint64_t unlocked = machine.Now();
        machine.FirstSession().Unlock();
        ASSERT_TRUE(machine.RunUntil([&program] { return program.ended; }, 20000)) << c.name;
        auto handoff = machine.journal.Select({"SetEvent"});
        ASSERT_EQ(handoff.size(), 1u) << c.name;
        EXPECT_EQ(handoff[0].time - unlocked, c.handoffAfterMs) << c.name;
        EXPECT_EQ(machine.journal.Texts({"SendMessage"}), std::vector<std::string>{CLOSE_SENT}) << c.name;
        machine.Run(20000);
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).empty(), c.keyboardClosed) << c.name;
    }
}

// A message loop that ends on a failed GetMessageW, not on the quit message, still destroys the
// window, so that its session notifications are withdrawn while it exists, and the program ends
// with the hand-off and the subscription stopped as after a close.
TEST(LogonExit, AFailedMessageLoopDestroysTheWindowBeforeTheExit)
{
    winsim::Machine machine;
    HoldHandoffEvent(machine);
    winsim::Process& program = StartLogonAtLockScreen(machine);
    machine.Run(1000);
    ASSERT_FALSE(program.ended);
    machine.faults["GetMessageW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
    PostMessageW(LogonWindow(machine), WM_NULL, 0, 0);
    ASSERT_TRUE(machine.RunUntil([&program] { return program.ended; }, 10000));
    machine.faults.clear();
    EXPECT_EQ(program.exitCode, 0u);
    EXPECT_HELD_AT_EXIT(program, LogonLeaks(true, 0));
}

}  // namespace
