// Start-up, single instance, the hidden window and the ways TavikLogon ends.
#include <gtest/gtest.h>

#include <winsim/firmware.h>

#include "BuildPaths.h"
#include "logon/LogonState.h"
#include "support/Logon.h"

using namespace tavik::test;

namespace {

// Posts as the System process, which (elevated) passes the message filter.
void PostAsSystem(winsim::Machine& machine, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // PostMessageW names no sender, so the posting process has to be chosen with ActAs before the
    // call.
    machine.ActAs(nullptr);
    PostMessageW(window, message, wParam, lParam);
}

TEST(LogonStartup, HiddenWindowSubscriptionThenWatch)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    HoldHandoffEvent(machine);
    // Taken after the hand-off event is held and before the program starts, so entries made by
    // that setup stay out of the sequence compared below.
    const JournalMark before = MarkJournal(machine);
    winsim::Process& logon = StartLogonAtLockScreen(machine);
    ASSERT_FALSE(logon.ended);
    HWND handle = LogonWindow(machine);
    ASSERT_NE(handle, nullptr);
    winsim::Window& window = *machine.FindWindowRecord(handle);
    EXPECT_EQ(window.title, LOGON_TITLE);
    // ShowWindow is among the journal filters below but has no expected entry, so even a show that
    // is undone again fails the test.
    EXPECT_FALSE(window.everVisible);
    ASSERT_EQ(window.menu.size(), 1u);
    EXPECT_EQ(window.menu[0].popup, L"&File");
    EXPECT_EQ(window.menu[0].text, L"E&xit");
    // 105 is the command id that CommandsAndMessages posts in WM_COMMAND to end the program; 104,
    // its neighbour, must do nothing there.
    EXPECT_EQ(window.menu[0].id, 105u);
    // The watch starts only once the subscription is up.
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "CoInitializeSecurity authn=0 imp=3 capabilities=0",
                        "CoSetProxyBlanket authnService=10 authn=3 imp=3",
                        "wmi subscribe query=select * from VTWMIEvent stub=1 result=ok",
                        "SetTimer window=Vantor Orla HotKey Logon Class id=1 ms=100",
                    }),
                    JournalOf(machine)
                        .After(before)
                        .ByPrograms()
                        .Of({"CoInitializeSecurity", "CoSetProxyBlanket", "wmi subscribe", "SetTimer", "ShowWindow"})
                        .Texts());
    EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine, &logon), 1);
    EXPECT_EQ(logon.liveThreads, 2) << "the main thread and the subscription thread";
}

TEST(LogonStartup, OneCopyPerSession)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    winsim::Process& first = StartLogonAtLockScreen(machine);
    // The first start has already locked the session, so this copy meets the same desktop and
    // differs only in coming second.
    winsim::Process& second = StartLogonHere(machine);
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_NO_LEAKS(second);
    EXPECT_FALSE(first.ended);
    // Counted over the whole machine, not for one process: a subscription made by the second copy
    // before it gave up, and left behind, would make this 2.
    EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine), 1);

    // The guard holds for one session only. A copy in another session finds nothing in its way,
    // keeps running and brings the machine's subscriptions to 2.
    winsim::Session& other = machine.CreateSession(L"guest");
    winsim::Process& third = StartLogonAtLockScreen(machine, &other);
    EXPECT_FALSE(third.ended);
    EXPECT_NE(LogonWindow(machine, &other), nullptr);
    EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine), 2);
}

// A copy started elevated as the user, while the copy that Windows runs as the local system
// account holds the guard, is refused access to it and ends at once as a second copy.
TEST(LogonStartup, ACopyThatTheGuardRefusesEndsAtOnce)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    winsim::Process& first = StartLogonAtLockScreen(machine);
    winsim::ProcessOptions options;
    options.image = LOGON_IMAGE;
    options.modulePath = tavik::build::LOGON_MODULE;
    options.session = &machine.FirstSession();
    options.desktop = LogonDesktop(machine);
    options.elevated = true;
    winsim::Process& second = machine.StartProcess(options);
    machine.RunUntilIdle();
    EXPECT_TRUE(second.ended);
    // Being refused the guard must look the same from outside as finding it taken in
    // OneCopyPerSession: exit code 0, nothing held, and the first copy's subscription still the
    // only one.
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_NO_LEAKS(second);
    EXPECT_FALSE(first.ended);
    EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine), 1);
}

// On a desktop that takes no input, or whose input state cannot be read, the program only passes
// through its exit: it subscribes, ends its window and cancels, and never opens the hand-off event.
TEST(LogonStartup, OnADesktopWithoutInputItPassesStraightThroughItsExit)
{
    // The two rows reach the same exit by different routes. In the first the input state can be
    // read and says no; in the second the desktop would take input, but the failed call has to
    // count as a no.
    const struct {
        const char* label;
        bool locked;            // else session 1 is unlocked: its user desktop takes input
        bool inputStateFails;   // GetUserObjectInformationW fails for TavikLogon
    } cases[] = {
        {"the logon desktop of an unlocked session", false, false},
        {"a lock screen whose input state cannot be read", true, true},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        HoldHandoffEvent(machine);
        if (c.locked) {
            machine.FirstSession().Lock();
        }
        if (c.inputStateFails) {
            // The fault is asked about each calling process, so matching the name makes the call
            // fail for TavikLogon alone and leaves the simulator's other programs working.
            machine.faults["GetUserObjectInformationW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
        }
        winsim::Process& logon = StartLogonHere(machine);
        // Five seconds are fifty periods of the 100 ms watch timer. The filters below include
        // SetTimer, launch and SetEvent, so a watch that started late would still show up as an
        // extra entry.
        machine.Run(5000);
        ASSERT_TRUE(logon.ended) << c.label;
        EXPECT_EQ(logon.exitCode, 0u) << c.label;
        EXPECT_SEQUENCE((std::vector<std::string>{
                            "wmi subscribe query=select * from VTWMIEvent stub=1 result=ok",
                            "DestroyWindow window=Vantor Orla HotKey Logon Class",
                            "wmi cancel query=select * from VTWMIEvent",
                        }),
                        machine.journal.Texts({"wmi subscribe", "wmi cancel", "DestroyWindow", "SetTimer", "launch",
                                               "SetEvent", "SendMessage"}))
            << c.label;
        EXPECT_NO_LEAKS(logon) << c.label;
    }
}

TEST(LogonStartup, WithoutItsWindowItEndsAtOnce)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    // The window comes before any COM work: when it cannot be made, neither CoInitializeSecurity
    // nor the subscription may appear in the journal, and nothing is left to undo.
    machine.faults["CreateWindowExW"] = [](winsim::Process& p) { return p.name == L"TavikLogon.exe"; };
    winsim::Process& logon = StartLogonAtLockScreen(machine);
    EXPECT_TRUE(logon.ended);
    EXPECT_EQ(logon.exitCode, 0u);
    EXPECT_EQ(machine.journal.Texts({"wmi subscribe", "CoInitializeSecurity"}), std::vector<std::string>{});
    EXPECT_NO_LEAKS(logon);
}

// Of the nine codes three end the program: console disconnect, logon and unlock. Lock, logoff and
// the remote codes leave it running, so a handler that ended on any session change would fail
// here.
TEST(LogonShutdown, SessionChangesThatEndIt)
{
    struct Case {
        DWORD code;
        bool ends;
    } cases[] = {
        {WTS_CONSOLE_CONNECT, false}, {WTS_CONSOLE_DISCONNECT, true}, {WTS_REMOTE_CONNECT, false},
        {WTS_REMOTE_DISCONNECT, false}, {WTS_SESSION_LOGON, true},     {WTS_SESSION_LOGOFF, false},
        {WTS_SESSION_LOCK, false},      {WTS_SESSION_UNLOCK, true},    {WTS_SESSION_REMOTE_CONTROL, false},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        HoldHandoffEvent(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        // Lets the watch run through about fifty timer periods first, so the notice reaches a
        // program in its steady state and not one still starting.
        machine.Run(5000);
        // The notice is given by its code alone, without Lock or Unlock, so each row tests the
        // reaction to that one code.
        machine.FirstSession().Notify(c.code);
        machine.RunUntilIdle();
        EXPECT_EQ(logon.ended, c.ends) << "code " << c.code;
        if (c.ends) {
            EXPECT_EQ(logon.exitCode, 0u) << "code " << c.code;
            EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, 0)) << "code " << c.code;
            EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine), 0) << "code " << c.code;
            // A session change ends the program quietly: it neither signals the hand-off event,
            // although the test holds it, nor sends a message to another window.
            EXPECT_EQ(machine.journal.Texts({"SetEvent", "SendMessage"}), std::vector<std::string>{})
                << "code " << c.code;
        }
    }
}

TEST(LogonShutdown, CommandsAndMessages)
{
    // MAKELONG(105, 1) is 0x10069: the command id is in the low word and the 1 in the high word
    // marks an accelerator, so comparing the whole wParam with 105 would miss it. Timer 7 is not
    // the watch's timer, which has id 1. A firmware code travels in lParam; the last row puts 243
    // in wParam with lParam 0, which catches a handler that reads the wrong parameter.
    struct Case {
        const char* name;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        bool ends;
    } cases[] = {
        {"WM_CLOSE", WM_CLOSE, 0, 0, true},
        {"exit command", WM_COMMAND, 105, 0, true},
        {"exit command from an accelerator", WM_COMMAND, MAKELONG(105, 1), 0, true},
        {"other command", WM_COMMAND, 104, 0, false},
        {"other timer", WM_TIMER, 7, 0, false},
        {"firmware event 245", WM_FIRMWARE_EVENT, 0, 245, false},
        {"firmware event 246", WM_FIRMWARE_EVENT, 0, 246, false},
        {"firmware event 247", WM_FIRMWARE_EVENT, 0, 247, false},
        {"firmware event 0", WM_FIRMWARE_EVENT, 0, 0, false},
        {"firmware event -1", WM_FIRMWARE_EVENT, 0, -1, false},
        {"firmware event 243 in wParam", WM_FIRMWARE_EVENT, 243, 0, false},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        PostAsSystem(machine, LogonWindow(machine), c.message, c.wParam, c.lParam);
        // Running on for two seconds, not just until idle, also catches a launch that would come
        // from a later timer tick.
        machine.Run(2000);
        EXPECT_EQ(logon.ended, c.ends) << c.name;
        EXPECT_EQ(machine.journal.Texts({"launch", "PostMessage", "SendMessage", "SetEvent"}).size(), 1u)
            << c.name << ": only the test's own post";
        if (c.ends) {
            EXPECT_EQ(logon.exitCode, 0u) << c.name;
            EXPECT_NO_LEAKS(logon) << c.name;
        }
    }
}

TEST(LogonShutdown, FirmwareCodesOtherThanTheKeyboardKeyDoNothing)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    winsim::Process& logon = StartLogonAtLockScreen(machine);
    // 242 and 244 are the neighbours of 243, and -243 differs only in sign. 0x1F3 is 499, or 256 +
    // 243, so a code cut down to its low byte would wrongly match.
    for (LONG code : {0, 242, 244, 245, 246, 247, 0x1F3, -243}) {
        winsim::firmware::FireEvent(machine, code);
    }
    machine.Run(3000);
    EXPECT_FALSE(logon.ended);
    // With no PostMessage entry, these codes are dropped on the subscription's side and never
    // reach the window. CommandsAndMessages posts such codes straight to the window and so covers
    // its own check.
    EXPECT_EQ(machine.journal.Texts({"launch", "PostMessage"}), std::vector<std::string>{});
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 0u);
}

}  // namespace
