// An installation replaces TavikLogon's file while it runs on the lock screen: Windows Installer's
// Restart Manager asks it to close (WM_QUERYENDSESSION and WM_ENDSESSION with ENDSESSION_CLOSEAPP,
// then WM_CLOSE). It ends at once, through the exit sequence that every end takes: its own keyboard
// is closed (and handed to the agent when the watch had seen it), the firmware subscription is
// cancelled, and nothing is left behind.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/latency.h>
#include <winsim/sim_programs.h>
#include <winsim/sim_restartmanager.h>

#include "logon/LogonState.h"
#include "support/ExactTime.h"
#include "support/Logon.h"

using namespace tavik::test;

namespace {

const std::string LOGON_WINDOW = winsim::Narrow(LOGON_CLASS);
const std::string PROGRAM = winsim::Narrow(LOGON_IMAGE);
const std::string QUERY = "SendMessage to=" + LOGON_WINDOW + " msg=17 wParam=0 lParam=1";
const std::string END = "SendMessage to=" + LOGON_WINDOW + " msg=22 wParam=1 lParam=1";
const std::string WITHDRAWN = "SessionNotification action=unregister window=" + LOGON_WINDOW;
const std::string DESTROYED = "DestroyWindow window=" + LOGON_WINDOW;
const std::string KEYBOARD_CLOSED = "SendMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0";
const std::string KEYBOARD_ENDED = "ProcessExit image=osk.exe code=0";
const std::string CANCELLED = "wmi cancel query=select * from VTWMIEvent";
const std::string LOGON_ENDED = "ProcessExit image=TavikLogon.exe code=0";
const std::string CLOSED = "RestartManager action=closed program=" + PROGRAM;
const std::string HANDED_OFF = std::string("SetEvent name=") + HANDOFF_EVENT_1;
// The agent, told, opens the keyboard on the user's desktop through Explorer.
const std::string AGENT_ASKED =
    "ShellExecute verb=open file=C:\\Windows\\explorer.exe parameters=C:\\Windows\\system32\\osk.exe";
const std::string USER_LAUNCH = "launch program=C:\\Windows\\system32\\osk.exe desktop=Default";

std::string Start(winsim::MsiRmShutdown shutdown)
{
    return "RestartManager action=shutdown program=" + PROGRAM +
           " processes=1 force=" + (shutdown == winsim::MsiRmShutdown::ForceShutdown ? "1" : "0");
}

std::string At(uint64_t ms, const std::string& text) { return std::to_string(ms) + " " + text; }

// What the request does to the world, with the time since it began: the Restart Manager's steps
// and messages to TavikLogon, TavikLogon's own effects, every process that ends, and any keyboard
// start (the agent's, should it be handed the keyboard).
std::vector<std::string> EffectsSince(const winsim::Machine& machine, JournalMark mark, uint64_t at)
{
    const std::set<std::string> logonEffects = {"SessionNotification", "DestroyWindow", "SendMessage", "SetEvent",
                                                "wmi cancel", "KillTimer", "launch", "ShellExecute",
                                                "ShellExecuteEx"};
    return JournalOf(machine)
        .After(mark)
        .Since(at)
        .Where([&logonEffects](const winsim::JournalEntry& entry) {
            if (entry.event == "RestartManager" || entry.event == "ProcessExit" || entry.event == "launch" ||
                entry.event == "ShellExecute") {
                return true;
            }
            if (entry.process == L"TavikLogon.exe") {
                return logonEffects.count(entry.event) != 0;
            }
            return entry.event == "SendMessage" && entry.Field("to") == LOGON_WINDOW;
        })
        .Timed();
}

enum class Keyboard { None, OwnSeen, OwnUnseen, Foreign };

// The agent runs on the user's desktop and the user has locked the tablet; TavikLogon runs on the
// lock screen with its firmware subscription active, and the keyboard is as `keyboard` says.
// "Seen" means the watch found a keyboard when the program started, so that an unlock would hand
// its own to the agent.
winsim::Process& LockScreenWith(winsim::Machine& machine, Keyboard keyboard)
{
    StartAgent(machine);
    machine.Run(1000);
    machine.FirstSession().Lock();
    machine.RunUntilIdle();
    if (keyboard == Keyboard::OwnSeen || keyboard == Keyboard::Foreign) {
        winsim::StartOnScreenKeyboard(machine, nullptr, LogonDesktop(machine));
    }
    winsim::Process& logon = StartLogonHere(machine);
    machine.Run(500);
    if (keyboard == Keyboard::OwnSeen) {
        // The first key closes the keyboard that was there, the second opens the program's own.
        PressKeyboardKey(machine);
        machine.Run(2000);
    }
    if (keyboard == Keyboard::OwnSeen || keyboard == Keyboard::OwnUnseen) {
        PressKeyboardKey(machine);
        machine.Run(2000);
    }
    machine.Run(5000);
    return logon;
}

struct ReplacedCase {
    const char* name;
    Keyboard keyboard;
    std::vector<std::string> effects;   // all at the time of the request
    size_t keyboardsLeft;
    size_t userKeyboards;               // opened by the agent on the user's desktop
    int launches;
};

TEST(FileReplaced, TheRestartManagersRequestEndsTheProgramThroughItsExitSequence)
{
    const ReplacedCase cases[] = {
        {"no keyboard", Keyboard::None, {WITHDRAWN, DESTROYED, CANCELLED, LOGON_ENDED}, 0, 0, 0},
        {"its own keyboard, seen by the watch", Keyboard::OwnSeen,
         {WITHDRAWN, DESTROYED, KEYBOARD_CLOSED, KEYBOARD_ENDED, HANDED_OFF, CANCELLED, AGENT_ASKED, USER_LAUNCH,
          LOGON_ENDED},
         0, 1, 1},
        {"its own keyboard, not seen", Keyboard::OwnUnseen,
         {WITHDRAWN, DESTROYED, KEYBOARD_CLOSED, KEYBOARD_ENDED, CANCELLED, LOGON_ENDED}, 0, 0, 1},
        {"another program's keyboard", Keyboard::Foreign, {WITHDRAWN, DESTROYED, CANCELLED, LOGON_ENDED}, 1, 0, 0},
    };
    for (const auto shutdown : {winsim::MsiRmShutdown::Shutdown, winsim::MsiRmShutdown::ForceShutdown}) {
        for (const auto& c : cases) {
            const std::string name =
                std::string(c.name) + (shutdown == winsim::MsiRmShutdown::ForceShutdown ? ", forced" : "");
            winsim::Machine machine;
            EndProgramsAtExit ending(machine);
            winsim::Process& logon = LockScreenWith(machine, c.keyboard);
            ASSERT_FALSE(logon.ended) << name;
            ASSERT_EQ(winsim::firmware::ActiveSubscriptions(machine, &logon), 1) << name;

            const JournalMark mark = MarkJournal(machine);
            const uint64_t requested = machine.Now();
            EXPECT_EQ(winsim::ReplaceProgramFile(machine, LOGON_IMAGE, winsim::APPLICATION_SHUTDOWN_TIMEOUT_MS,
                                                 shutdown),
                      winsim::RestartManagerResult::Closed)
                << name;
            // It agrees, and its window is gone with WM_ENDSESSION: no WM_CLOSE is needed.
            std::vector<std::string> expected = {Start(shutdown), QUERY, END};
            expected.insert(expected.end(), c.effects.begin(), c.effects.end());
            expected.push_back(CLOSED);
            for (auto& line : expected) {
                line = At(0, line);
            }
            machine.Run(5000);
            EXPECT_SEQUENCE(expected, EffectsSince(machine, mark, requested)) << name;
            ASSERT_TRUE(logon.ended) << name;
            EXPECT_EQ(logon.exitCode, 0u) << name;
            EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, c.launches)) << name;
            EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine, &logon), 0) << name;
            EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), c.keyboardsLeft) << name;
            EXPECT_EQ(KeyboardsOn(machine, machine.FirstSession().userDesktop.get()).size(), c.userKeyboards) << name;
            // The next lock screen has its TavikLogon again (the new one, from the new file).
            winsim::Process& next = StartLogonHere(machine);
            machine.Run(100);
            EXPECT_FALSE(next.ended) << name;
        }
    }
}

// A close that does not come from the session (the Restart Manager's request, a plain WM_CLOSE,
// the exit command) ends the program as an unlock does: its own keyboard, seen by the watch, is
// closed and handed to the agent.
TEST(FileReplaced, EveryCloseFromOutsideTheSessionTakesTheExitSequence)
{
    struct Case {
        const char* name;
        std::function<void(winsim::Machine&)> close;
    } cases[] = {
        {"the Restart Manager's request",
         [](winsim::Machine& m) { winsim::ReplaceProgramFile(m, LOGON_IMAGE); }},
        {"WM_CLOSE, posted", [](winsim::Machine& m) { PostAsAdministrator(m, LogonWindow(m), WM_CLOSE, 0, 0); }},
        {"WM_CLOSE, sent",
         [](winsim::Machine& m) {
             m.ActAs(nullptr);
             SendMessageW(LogonWindow(m), WM_CLOSE, 0, 0);
         }},
        {"the exit command",
         [](winsim::Machine& m) { PostAsAdministrator(m, LogonWindow(m), WM_COMMAND, 105, 0); }},
        // Only WM_CLOSE: the Restart Manager's request as a program gets it that takes no
        // notice of the session-end messages.
        {"WM_ENDSESSION without ENDSESSION_CLOSEAPP, then WM_CLOSE",
         [](winsim::Machine& m) {
             m.ActAs(nullptr);
             DWORD_PTR answer = 0;
             SendMessageTimeoutW(LogonWindow(m), WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 5000, &answer);
             SendMessageTimeoutW(LogonWindow(m), WM_CLOSE, 0, 0, SMTO_NORMAL, 5000, &answer);
         }},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        winsim::Process& logon = LockScreenWith(machine, Keyboard::OwnSeen);
        const JournalMark mark = MarkJournal(machine);
        c.close(machine);
        ASSERT_TRUE(machine.RunUntil([&logon] { return logon.ended; }, 10'000)) << c.name;
        machine.Run(5000);
        EXPECT_SEQUENCE((std::vector<std::string>{KEYBOARD_CLOSED, KEYBOARD_ENDED, HANDED_OFF, AGENT_ASKED,
                                                  USER_LAUNCH, LOGON_ENDED}),
                        JournalOf(machine)
                            .After(mark)
                            .ByPrograms()
                            .Of({"SendMessage", "SetEvent", "ProcessExit", "launch", "ShellExecute"})
                            .Texts())
            << c.name;
        EXPECT_EQ(logon.exitCode, 0u) << c.name;
        EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, 1)) << c.name;
        EXPECT_TRUE(KeyboardsOn(machine, LogonDesktop(machine)).empty()) << c.name;
        EXPECT_EQ(KeyboardsOn(machine, machine.FirstSession().userDesktop.get()).size(), 1u) << c.name;
    }
}

// The end of the session itself, or a request to close that was called off, keeps the program
// running: it agrees to the question, and Windows ends the process at a logoff.
TEST(FileReplaced, SessionEndMessagesWithoutARequestToCloseLeaveItRunning)
{
    struct Case {
        const char* name;
        WPARAM ending;
        LPARAM reason;
    } cases[] = {
        {"a shutdown", TRUE, 0},
        {"a logoff", TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF)},
        {"a request to close that was called off", FALSE, static_cast<LPARAM>(ENDSESSION_CLOSEAPP)},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        winsim::Process& logon = LockScreenWith(machine, Keyboard::OwnSeen);
        const JournalMark mark = MarkJournal(machine);
        machine.ActAs(nullptr);
        DWORD_PTR answer = 0;
        EXPECT_NE(SendMessageTimeoutW(LogonWindow(machine), WM_QUERYENDSESSION, 0, c.reason, SMTO_NORMAL, 5000,
                                      &answer),
                  0)
            << c.name;
        EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << c.name;
        SendMessageTimeoutW(LogonWindow(machine), WM_ENDSESSION, c.ending, c.reason, SMTO_NORMAL, 5000, &answer);
        machine.Run(5000);
        EXPECT_FALSE(logon.ended) << c.name;
        EXPECT_TRUE(JournalOf(machine).After(mark).ByPrograms().Texts().empty()) << c.name;
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u) << c.name;
    }
}

// The request comes while the main thread waits: for the shell to start the keyboard (which may
// take long or never end), or for WMI to take the subscription at start-up. The question is
// answered at once, the window goes, and the program ends when the wait is over; a start that the
// shell finished meanwhile gives a keyboard that is closed before the end. The program is never
// killed, forced or not: the longest wait ends well within the 30 s.
TEST(FileReplaced, ARequestDuringAWaitIsAnsweredAtOnceAndTheProgramEndsWhenTheWaitIsOver)
{
    struct Case {
        const char* name;
        const char* call;   // the slow one
        uint64_t callMs;
        bool key;           // the call is the keyboard start of a key; else TavikLogon's own start
        std::vector<std::string> effects;   // TavikLogon's, from the request on
        std::vector<std::string> leaks;     // besides the hand-off event, when it was opened
        bool handoffEvent;
        uint64_t endsAfter;   // ms from the request
    } cases[] = {
        // The key 1 s before the request; the start thread is left inside the shell, with its
        // record.
        {"a keyboard start that never ends", "ShellExecuteExW", winsim::NEVER_RETURNS, true,
         {At(0, WITHDRAWN), At(0, DESTROYED), At(4000, CANCELLED), At(4000, LOGON_ENDED)},
         {"heap block x1"}, true, 4000},
        // The keyboard's window shows 300 ms after its start; the launch waits for it, so that
        // the exit finds it and closes it rather than leave it on the lock screen.
        {"a keyboard start that takes 3 s", "ShellExecuteExW", 3000, true,
         {At(0, WITHDRAWN), At(0, DESTROYED), At(2000, "launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon"),
          At(2300, KEYBOARD_CLOSED), At(2300, KEYBOARD_ENDED), At(2300, CANCELLED), At(2300, LOGON_ENDED)},
         {"handle Process osk.exe"}, true, 2300},
        // TavikLogon started 2 s before the request and waits at most 10 s for WMI; its stop then
        // waits 5 s for the thread stuck in the call, which keeps its two events.
        {"WMI that never answers at start-up", "ConnectServer", winsim::NEVER_RETURNS, false,
         {At(0, WITHDRAWN), At(0, DESTROYED), At(13000, LOGON_ENDED)},
         {"handle Event (unnamed)", "handle Event (unnamed)", "BSTR x1", "COM IWbemLocator x1"}, false, 13000},
    };
    for (const auto shutdown : {winsim::MsiRmShutdown::Shutdown, winsim::MsiRmShutdown::ForceShutdown}) {
        for (const auto& c : cases) {
            const std::string name =
                std::string(c.name) + (shutdown == winsim::MsiRmShutdown::ForceShutdown ? ", forced" : "");
#if defined(__SANITIZE_ADDRESS__)
            // A thread still inside the hung call when the process ends holds heap memory and COM
            // objects, which Windows frees with the process; winsim leaves them to the leak checker.
            if (c.callMs == winsim::NEVER_RETURNS) {
                continue;
            }
#endif
            // The keyboard's steps (its toggle 300 ms after the launch) are pinned in exact milliseconds.
            winsim::Machine machine(tavik::test::ExactTime());
            EndProgramsAtExit ending(machine);
            HoldHandoffEvent(machine);
            machine.FirstSession().Lock();
            winsim::Process* logon = nullptr;
            if (c.key) {
                logon = &StartLogonHere(machine);
                machine.Run(5000);
                winsim::LatenciesOf(machine)[c.call] = c.callMs;
                PressKeyboardKey(machine);
                machine.Run(1000);
            } else {
                winsim::LatenciesOf(machine)[c.call] = c.callMs;
                logon = &StartLogon(machine);
                machine.Run(2000);
            }
            ASSERT_FALSE(logon->ended) << name;

            const JournalMark mark = MarkJournal(machine);
            const uint64_t requested = machine.Now();
            EXPECT_EQ(winsim::ReplaceProgramFile(machine, LOGON_IMAGE, winsim::APPLICATION_SHUTDOWN_TIMEOUT_MS,
                                                 shutdown),
                      winsim::RestartManagerResult::Closed)
                << name;
            std::vector<std::string> expected = {At(0, Start(shutdown)), At(0, QUERY), At(0, END)};
            expected.insert(expected.end(), c.effects.begin(), c.effects.end());
            expected.push_back(At(c.endsAfter, CLOSED));
            EXPECT_SEQUENCE(expected, EffectsSince(machine, mark, requested)) << name;
            ASSERT_TRUE(logon->ended) << name;
            EXPECT_EQ(logon->exitCode, 0u) << name;
            std::vector<std::string> leaks = LogonLeaks(c.handoffEvent, 0);
            leaks.insert(leaks.end(), c.leaks.begin(), c.leaks.end());
            EXPECT_HELD_AT_EXIT(*logon, leaks) << name;
            EXPECT_TRUE(KeyboardsOn(machine, LogonDesktop(machine)).empty()) << name;
            winsim::LatenciesOf(machine).clear();
        }
    }
}

// Waiting for the shell, the program answers sent messages only. A keyboard key sent to it then
// (by a program, not the firmware, whose sink posts) starts no second keyboard inside that wait:
// it is taken once the start has returned, in the launch's wait for the window, where a key
// starts osk.exe again as ever (which, with the keyboard already running, ends at once).
TEST(FileReplaced, AKeySentDuringAKeyboardStartIsTakenAfterIt)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    winsim::Process& logon = StartLogonAtLockScreen(machine);
    machine.Run(5000);
    winsim::LatenciesOf(machine)["ShellExecuteExW"] = 3000;
    const uint64_t pressed = machine.Now();
    PressKeyboardKey(machine);
    machine.Run(1000);
    machine.ActAs(nullptr);
    DWORD_PTR answer = 0;
    EXPECT_NE(SendMessageTimeoutW(LogonWindow(machine), WM_FIRMWARE_EVENT, 0, HOTKEY_KEYBOARD, SMTO_NORMAL, 5000,
                                  &answer),
              0);
    EXPECT_EQ(machine.Now(), pressed + 1000);
    machine.Run(5000);
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "0 ShellExecuteEx verb= file=C:\\Windows\\Sysnative\\osk.exe parameters= mask=0x440 show=1",
                        "3000 launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon",
                        "3000 ShellExecuteEx verb= file=C:\\Windows\\Sysnative\\osk.exe parameters= mask=0x440 show=1",
                        "6000 launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon",
                        "6000 ProcessExit image=osk.exe code=0",
                    }),
                    JournalOf(machine)
                        .Since(pressed)
                        .ByPrograms()
                        .Of({"ShellExecuteEx", "launch", "ProcessExit"})
                        .Timed());
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u);
    EXPECT_FALSE(logon.ended);
}

}  // namespace
