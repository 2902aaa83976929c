// The keyboard key on the logon desktop: toggle, launch, wait and placement of osk.exe.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/latency.h>
#include <winsim/processes.h>
#include <winsim/sim_programs.h>

#include "support/ExactTime.h"
#include "support/Logon.h"

using namespace tavik::test;

namespace {

const std::set<std::string> KEYBOARD_EFFECTS = {"launch", "SetWindowPos", "PostMessage", "SendMessage", "SetEvent"};
const std::string OSK_LAUNCH = "launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon";
// On 64-bit Windows the 32-bit program names the native osk.exe through "Sysnative".
const std::string SHELL_EXECUTE =
    "ShellExecuteEx verb= file=C:\\Windows\\Sysnative\\osk.exe parameters= mask=0x440 show=1";
const std::string SHELL_EXECUTE_SYSTEM32 =
    "ShellExecuteEx verb= file=C:\\Windows\\system32\\osk.exe parameters= mask=0x440 show=1";
const std::string CLOSE_POSTED = "PostMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0";

std::string Placed(int x, int width, int height)
{
    return "SetWindowPos window=OSKMainClass x=" + std::to_string(x) + " y=0 width=" + std::to_string(width) +
           " height=" + std::to_string(height) + " flags=5";
}

TEST(LogonKeyboard, KeyStartsTheKeyboardAndMovesItToTheTopCentre)
{
    struct Case {
        DWORD screenWidth;
        LONG keyboardWidth;
        int x;
    } cases[] = {
        {800, 601, 99},
        {600, 677, -38},   // truncated toward zero, not -39
        {1280, 1000, 140},
        {1024, 1024, 0},
        {1024, 1025, 0},
        {1024, 1027, -1},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        machine.display.width = c.screenWidth;
        winsim::OnScreenKeyboard(machine).width = c.keyboardWidth;
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        const JournalMark before = MarkJournal(machine);
        PressKeyboardKey(machine);
        machine.Run(2000);
        EXPECT_SEQUENCE((std::vector<std::string>{OSK_LAUNCH, Placed(c.x, c.keyboardWidth, 300)}),
                        JournalOf(machine).After(before).ByPrograms().Of(KEYBOARD_EFFECTS).Texts())
            << c.screenWidth << " / " << c.keyboardWidth;
        auto keyboards = KeyboardsOn(machine, LogonDesktop(machine));
        ASSERT_EQ(keyboards.size(), 1u);
        EXPECT_EQ(keyboards[0]->rect.left, c.x);
        EXPECT_EQ(keyboards[0]->rect.top, 0);
        EXPECT_TRUE(keyboards[0]->Visible());
        EXPECT_FALSE(logon.ended);
    }
}

TEST(LogonKeyboard, TheLaunchWaitsForTheWindowAboutASecond)
{
    struct Case {
        uint64_t windowDelayMs;
        bool placed;
    } cases[] = {{0, true}, {250, true}, {990, true}, {1200, false}, {5000, false}};
    for (const Case& c : cases) {
        // The launch's wait for the window is bounded in exact milliseconds (within 101 ms of the window).
        winsim::Machine machine(tavik::test::ExactTime());
        EndProgramsAtExit ending(machine);
        winsim::OnScreenKeyboard(machine).windowDelayMs = c.windowDelayMs;
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        const uint64_t pressed = machine.Now();
        PressKeyboardKey(machine);
        machine.Run(10000);
        auto placed = machine.journal.Select({"SetWindowPos"});
        ASSERT_EQ(placed.size(), c.placed ? 1u : 0u) << "delay " << c.windowDelayMs;
        if (c.placed) {
            // Placed at the first look after the window showed up: within one pass of 100 ms.
            EXPECT_GE(placed[0].time, pressed + c.windowDelayMs) << "delay " << c.windowDelayMs;
            EXPECT_LE(placed[0].time, pressed + c.windowDelayMs + 101) << "delay " << c.windowDelayMs;
        }
        // A late keyboard shows where osk.exe puts it, and the program goes on.
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u) << "delay " << c.windowDelayMs;
        EXPECT_FALSE(logon.ended);
    }
}

TEST(LogonKeyboard, KeyClosesAShowingKeyboardWithoutWaiting)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    winsim::Process& logon = StartLogonAtLockScreen(machine);
    PressKeyboardKey(machine);
    machine.Run(2000);
    const JournalMark before = MarkJournal(machine);
    PressKeyboardKey(machine);
    machine.Run(2000);
    EXPECT_SEQUENCE((std::vector<std::string>{CLOSE_POSTED}),
                    JournalOf(machine).After(before).ByPrograms().Of(KEYBOARD_EFFECTS).Texts());
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 0u);
    // And the next press opens it again.
    PressKeyboardKey(machine);
    machine.Run(2000);
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u);
    EXPECT_FALSE(logon.ended);
}

// osk.exe is started again; as it runs once per desktop, the new process brings the running
// keyboard up and ends at once.
TEST(LogonKeyboard, AHiddenOrMinimisedKeyboardIsStartedAgainWhichBringsItUp)
{
    struct Case {
        const char* name;
        int show;
    } cases[] = {{"minimised", SW_MINIMIZE}, {"hidden", SW_HIDE}};
    for (const Case& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        machine.FirstSession().Lock();
        HWND existing = winsim::StartOnScreenKeyboard(machine, nullptr, LogonDesktop(machine));
        ASSERT_NE(existing, nullptr);
        ShowWindow(existing, c.show);
        StartLogonHere(machine);
        const JournalMark before = MarkJournal(machine);
        PressKeyboardKey(machine);
        machine.Run(2000);
        // The first keyboard window found right after the start is the old one: it is the one moved.
        EXPECT_SEQUENCE((std::vector<std::string>{OSK_LAUNCH, Placed(140, 1000, 300)}),
                        JournalOf(machine).After(before).ByPrograms().Of(KEYBOARD_EFFECTS).Texts())
            << c.name;
        auto keyboards = KeyboardsOn(machine, LogonDesktop(machine));
        ASSERT_EQ(keyboards.size(), 1u) << c.name;
        winsim::Window* old = machine.FindWindowRecord(existing);
        EXPECT_EQ(keyboards[0], old) << c.name;
        EXPECT_EQ(old->rect.top, 0) << c.name;
        EXPECT_TRUE(old->Visible()) << c.name;
        EXPECT_FALSE(old->Iconic()) << c.name;
        EXPECT_EQ(machine.journal.Texts({"osk single-instance"}),
                  std::vector<std::string>{"osk single-instance desktop=Winlogon"})
            << c.name;
    }
}

TEST(LogonKeyboard, OnADesktopWithoutInputTheKeyDoesNothingAndTheWatchRunsOn)
{
    // The watch's end at its 31st 100 ms tick is pinned as exact 3100 ms.
    winsim::Machine machine(tavik::test::ExactTime());
    EndProgramsAtExit ending(machine);
    HoldHandoffEvent(machine);
    StartLogonAtLockScreen(machine);
    machine.Run(250);
    // Input moves away without a session change reaching the program.
    machine.FirstSession().inputDesktop = machine.FirstSession().userDesktop.get();
    PressKeyboardKey(machine);
    machine.Run(5000);
    EXPECT_EQ(machine.journal.Texts({"launch", "PostMessage", "SetWindowPos"}), std::vector<std::string>{});
    // The watch was not cut short: it ends by itself at tick 31.
    auto killed = machine.journal.Select({"KillTimer"});
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0].time, 3100u);
}

TEST(LogonKeyboard, NothingStartsWhenTheProgramCannotBeNamedOrStarted)
{
    struct Case {
        const char* name;
        std::function<void(winsim::Machine&)> arrange;
        std::vector<std::string> launches;
    } cases[] = {
        {"32-bit Windows, system directory too long for the path",
         [](winsim::Machine& m) {
             m.config.windows64 = false;
             m.config.systemDirectory = L"C:\\" + std::wstring(252, L'x');
         },
         {}},
        {"32-bit Windows, system directory unreadable",
         [](winsim::Machine& m) {
             m.config.windows64 = false;
             m.faults["GetSystemDirectoryW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
         },
         {}},
        {"64-bit Windows, Windows directory too long for the path",
         [](winsim::Machine& m) { m.config.windowsDirectory = L"C:\\" + std::wstring(252, L'x'); },
         {}},
        {"the shell refuses",
         [](winsim::Machine& m) {
             m.faults["ShellExecuteExW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
         },
         {SHELL_EXECUTE, SHELL_EXECUTE}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        c.arrange(machine);
        HoldHandoffEvent(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        PressKeyboardKey(machine);
        machine.Run(2000);
        PressKeyboardKey(machine);
        machine.Run(2000);
        EXPECT_SEQUENCE(c.launches, machine.journal.Texts({"ShellExecuteEx", "launch"})) << c.name;
        EXPECT_EQ(machine.journal.Texts({"SetWindowPos"}), std::vector<std::string>{}) << c.name;
        machine.FirstSession().Unlock();
        machine.RunUntilIdle();
        ASSERT_TRUE(logon.ended) << c.name;
        EXPECT_EQ(machine.journal.Texts({"SendMessage", "SetEvent"}), std::vector<std::string>{}) << c.name;
        EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, 0)) << c.name;
    }
}

// The second start finds the first keyboard still starting: it ends at once, and the handle of
// the first start is the one kept.
TEST(LogonKeyboard, ASecondKeyDuringTheLaunchWaitStartsNoSecondKeyboard)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    winsim::OnScreenKeyboard(machine).windowDelayMs = 500;
    HoldHandoffEvent(machine);
    winsim::Process& logon = StartLogonAtLockScreen(machine);
    PressKeyboardKey(machine);
    machine.Run(50);
    PressKeyboardKey(machine);
    machine.Run(3000);
    // The inner launch finds and places the first window; the outer one then finds it again.
    EXPECT_SEQUENCE((std::vector<std::string>{OSK_LAUNCH, OSK_LAUNCH, Placed(140, 1000, 300), Placed(140, 1000, 300)}),
                    machine.journal.Texts(KEYBOARD_EFFECTS));
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u);

    // The first start is the one recognised at exit; the second one's handle was let go.
    machine.FirstSession().Unlock();
    machine.RunUntilIdle();
    ASSERT_TRUE(logon.ended);
    EXPECT_EQ(machine.journal.Texts({"SendMessage"}),
              (std::vector<std::string>{"SendMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0"}));
    EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, 1));
}

TEST(LogonKeyboard, ASessionChangeDuringTheLaunchWaitEndsTheProgramAfterTheToggle)
{
    struct Case {
        const char* name;
        uint64_t windowDelayMs;
        uint64_t endsAfterUnlockMs;   // the launch's pass that finds the window ends then
    } cases[] = {
        // The window came up in the pass in which the unlock was handled: that pass runs to its
        // end, the launch finds and places the window, and the exit sequence closes it.
        {"window already there", 230, 50},
        // The remaining passes keep their length once the quit request is pending, so a window
        // that comes later is found, placed and closed all the same: no keyboard is left on
        // the logon desktop.
        {"window still to come", 400, 150},
    };
    for (const Case& c : cases) {
        // The launch wait and the toggle are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        EndProgramsAtExit ending(machine);
        winsim::OnScreenKeyboard(machine).windowDelayMs = c.windowDelayMs;
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        PressKeyboardKey(machine);
        machine.Run(250);
        const uint64_t unlocked = machine.Now();
        machine.FirstSession().Unlock();
        ASSERT_TRUE(machine.RunUntil([&logon] { return logon.ended; }, 2000)) << c.name;
        EXPECT_EQ(logon.exitCode, 0u) << c.name;
        EXPECT_EQ(machine.journal.Select({"ProcessExit"}).back().time, unlocked + c.endsAfterUnlockMs) << c.name;
        EXPECT_SEQUENCE((std::vector<std::string>{OSK_LAUNCH, Placed(140, 1000, 300),
                                                  "SendMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0"}),
                        JournalOf(machine).ByPrograms().Of(KEYBOARD_EFFECTS).Texts())
            << c.name;
        EXPECT_HELD_AT_EXIT(logon, LogonLeaks(false, 1)) << c.name;
        machine.Run(1000);
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 0u) << c.name;
    }
}

// A shell that is slow to start osk.exe, or never does, holds the key 5 s at most: the program
// then goes on without a keyboard, still ends when the session is unlocked, and frees its guard,
// so that the next lock screen has its TavikLogon again.
TEST(LogonKeyboard, AShellThatIsSlowOrHungHoldsTheKeyFiveSecondsAtMost)
{
    struct Case {
        const char* name;
        uint64_t shellMs;
    } cases[] = {
        {"the shell takes 20 s", 20000},
        {"the shell never answers", winsim::NEVER_RETURNS},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The starting thread is still inside the shell when the program ends, holding its
        // record on the process heap, which winsim leaves to the leak checker once a process has
        // ended by itself.
        continue;
#endif
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        winsim::LatenciesOf(machine)["ShellExecuteExW"] = c.shellMs;
        const uint64_t pressed = machine.Now();
        PressKeyboardKey(machine);
        machine.Run(6000);
        EXPECT_EQ(machine.journal.Select({"ShellExecuteEx"}).back().time, pressed) << c.name;
        const uint64_t unlocked = machine.Now();
        machine.FirstSession().Unlock();
        ASSERT_TRUE(machine.RunUntil([&logon] { return logon.ended; }, 60000)) << c.name;
        EXPECT_EQ(logon.exitCode, 0u) << c.name;
        EXPECT_EQ(machine.Now(), unlocked) << c.name;
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 0u) << c.name;
        // The starting thread ends with the process inside the shell, with its record; the
        // program itself keeps nothing of the start, no thread handle.
        EXPECT_HELD_AT_EXIT(logon, (std::vector<std::string>{"heap block x1"})) << c.name;
        winsim::LatenciesOf(machine).clear();
        winsim::Process& next = StartLogonAtLockScreen(machine);
        machine.Run(100);
        EXPECT_FALSE(next.ended) << c.name;
    }
}

// A shell that brings the keyboard up after the launch stopped waiting (8 s) still gives the
// program its own keyboard: the unlock closes it, and nothing is left on the lock screen. A key
// pressed while the shell is still at that start asks for no second one.
TEST(LogonKeyboard, AKeyboardTheShellStartsLateIsStillTheProgramsOwn)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> keysAt;
    } cases[] = {
        {"one key", {0}},
        {"a second key while the shell is still at the first start", {0, 6000}},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        winsim::LatenciesOf(machine)["ShellExecuteExW"] = 8000;
        const uint64_t pressed = machine.Now();
        for (uint64_t at : c.keysAt) {
            machine.Run(pressed + at - machine.Now());
            PressKeyboardKey(machine);
        }
        machine.Run(pressed + 9000 - machine.Now());
        EXPECT_EQ(machine.journal.Select({"ShellExecuteEx"}).size(), 1u) << c.name;
        ASSERT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u) << c.name;
        machine.FirstSession().Unlock();
        ASSERT_TRUE(machine.RunUntil([&logon] { return logon.ended; }, 60000)) << c.name;
        EXPECT_EQ(logon.exitCode, 0u) << c.name;
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 0u) << c.name;
        EXPECT_HELD_AT_EXIT(logon, LogonLeaks(false, 1)) << c.name;
    }
}

// Before Windows Vista there is no "Sysnative": on 64-bit Windows the start names the system
// directory and switches redirection off around itself, as the only way left to the native
// osk.exe. The shell then cannot load its libraries on that thread (winsim's rule for a shell
// start without redirection), so there the key brings no keyboard; redirection is on again after.
TEST(LogonKeyboard, BeforeVistaA64BitWindowsStartSwitchesRedirectionOffAroundItself)
{
    struct Case {
        const char* name;
        DWORD major;
        DWORD minor;
        bool windows64;
        std::vector<std::string> effects;
    } cases[] = {
        {"Windows XP", 5, 1, false, {SHELL_EXECUTE_SYSTEM32, OSK_LAUNCH}},
        {"Windows XP x64", 5, 2, true,
         {"fs-redirection enabled=0", SHELL_EXECUTE_SYSTEM32,
          "launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon error=126", "fs-redirection enabled=1"}},
        {"Windows Vista x64", 6, 0, true, {SHELL_EXECUTE, OSK_LAUNCH}},
    };
    for (const Case& c : cases) {
        winsim::MachineConfig config;
        config.windowsMajor = c.major;
        config.windowsMinor = c.minor;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        EndProgramsAtExit ending(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        PressKeyboardKey(machine);
        machine.Run(2000);
        EXPECT_SEQUENCE(c.effects, machine.journal.Texts({"fs-redirection", "ShellExecuteEx", "launch"})) << c.name;
        machine.FirstSession().Unlock();
        ASSERT_TRUE(machine.RunUntil([&logon] { return logon.ended; }, 60000)) << c.name;
        EXPECT_EQ(logon.exitCode, 0u) << c.name;
    }
}

// On 64-bit Windows the start names the native system directory through "Sysnative" and leaves
// redirection on: a shell start made with it off would fail.
TEST(LogonKeyboard, On64BitWindowsTheStartNamesTheNativeFolderWithoutSwitchingRedirection)
{
    struct Case {
        const char* name;
        bool windows64;
        bool withIsWow64Process;
        std::vector<std::string> effects;
    } cases[] = {
        {"32-bit Windows", false, true, {SHELL_EXECUTE_SYSTEM32, OSK_LAUNCH}},
        {"64-bit Windows", true, true, {SHELL_EXECUTE, OSK_LAUNCH}},
        // Without the WOW64 test the program cannot tell, and the shell looks in SysWOW64.
        {"64-bit Windows without IsWow64Process", true, false,
         {SHELL_EXECUTE_SYSTEM32, "launch program=C:\\Windows\\SysWOW64\\osk.exe desktop=Winlogon error=2"}},
    };
    for (const Case& c : cases) {
        winsim::MachineConfig config;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        EndProgramsAtExit ending(machine);
        if (!c.withIsWow64Process) {
            machine.RemoveExport(L"kernel32", "IsWow64Process");
        }
        StartLogonAtLockScreen(machine);
        PressKeyboardKey(machine);
        machine.Run(2000);
        EXPECT_SEQUENCE(c.effects, machine.journal.Texts({"fs-redirection", "ShellExecuteEx", "launch"})) << c.name;
    }
}

}  // namespace

namespace {

// A start of osk.exe that the shell is still at when the program begins to end: the exit waits a
// bounded time for it and closes the keyboard it brought up; a start that outlasts that wait is
// closed by its own thread should it bring a keyboard up while the program still ends, so that no
// keyboard stays on the lock screen with nobody to close it.
TEST(LogonKeyboard, AKeyboardTheShellStartsWhileTheProgramEndsIsClosed)
{
    struct Case {
        const char* name;
        uint64_t shellMs;   // the start's time; the unlock comes 6 s after the key
        uint64_t subscriptionStopMs;   // how long the subscription's cancel takes at the exit
        std::vector<std::string> held;
    } cases[] = {
        {"the start ended just before the exit, its window still to come", 5900, 0, LogonLeaks(false, 1)},
        {"the start ends 1 s into the exit", 7000, 0, {"heap block x1"}},
        {"the start ends 2.5 s into the exit", 8500, 0, {"heap block x1"}},
        {"the start ends during a slow subscription stop", 10000, 4000, {}},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // A starting thread still inside the shell when the program ends holds its record on the
        // process heap, which winsim leaves to the leak checker once a process has ended by itself.
        if (c.held == std::vector<std::string>{"heap block x1"}) {
            continue;
        }
#endif
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        winsim::LatenciesOf(machine)["ShellExecuteExW"] = c.shellMs;
        if (c.subscriptionStopMs != 0) {
            winsim::LatenciesOf(machine)["CancelAsyncCall"] = c.subscriptionStopMs;
        }
        const uint64_t pressed = machine.Now();
        PressKeyboardKey(machine);
        machine.Run(6000);
        const uint64_t unlocked = machine.Now();
        machine.FirstSession().Unlock();
        ASSERT_TRUE(machine.RunUntil([&logon] { return logon.ended; }, 60000)) << c.name;
        const uint64_t exitMs = machine.Now() - unlocked;
        machine.Run(20000);
        EXPECT_EQ(logon.exitCode, 0u) << c.name;
        EXPECT_LE(exitMs, 9000u) << c.name;
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 0u) << c.name;
        EXPECT_EQ(machine.journal.Select({"ShellExecuteEx"}).back().time, pressed) << c.name;
        // What a keyboard start leaves is the keyboard's process handle, kept to the end as after
        // any launch; a start whose thread outlived the exit takes its record with it.
        EXPECT_HELD_AT_EXIT(logon, c.held) << c.name;
    }
}

}  // namespace
