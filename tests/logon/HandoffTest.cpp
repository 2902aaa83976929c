// The keyboard hand-off between TavikLogon on the lock screen and TavikCtrl on the user's
// desktop, with both programs running in one session.
#include <gtest/gtest.h>

#include <winsim/sim_programs.h>

#include "support/Logon.h"

using namespace tavik::test;

namespace {

const std::set<std::string> HANDOFF_EFFECTS = {"launch", "SetWindowPos", "PostMessage", "SendMessage", "SetEvent",
                                               "ShellExecute", "ProcessExit"};
const std::string LOGON_LAUNCH = "launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon";
const std::string CLOSE_POSTED = "PostMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0";
const std::string CLOSE_SENT = "SendMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0";
const std::string HANDED_OFF = std::string("SetEvent name=") + HANDOFF_EVENT_1;
const std::string TOP_CENTRE = "SetWindowPos window=OSKMainClass x=140 y=0 width=1000 height=300 flags=5";
const std::string EXPLORER_ASKED =
    "ShellExecute verb=open file=C:\\Windows\\explorer.exe parameters=C:\\Windows\\system32\\osk.exe";
const std::string USER_LAUNCH = "launch program=C:\\Windows\\system32\\osk.exe desktop=Default";

struct Scene {
    winsim::Machine machine;
    EndProgramsAtExit ending{machine};
    winsim::Process* agent = nullptr;
    winsim::Process* logon = nullptr;
    JournalMark mark;

    winsim::Desktop* UserDesktop() { return machine.FirstSession().userDesktop.get(); }
    std::vector<std::string> EffectsSinceMark()
    {
        return JournalOf(machine).After(mark).ByPrograms().Of(HANDOFF_EFFECTS).Texts();
    }
    void Mark() { mark = MarkJournal(machine); }
};

// The agent runs on the user's desktop; the user locks the tablet (and, with `reconnect`, its
// console is disconnected and connected again, which shows the lock screen afresh); the system's
// accessibility tools may have opened the on-screen keyboard on the lock screen; TavikLogon
// starts there.
void LockScreen(Scene& scene, bool withAgent, bool keyboardAtLock, bool reconnect = false)
{
    winsim::Machine& machine = scene.machine;
    if (withAgent) {
        scene.agent = &StartAgent(machine);
        machine.Run(1000);
    }
    machine.FirstSession().Lock();
    machine.RunUntilIdle();
    if (reconnect) {
        machine.FirstSession().ConsoleDisconnect();
        machine.RunUntilIdle();
        machine.FirstSession().ConsoleConnect();
        machine.RunUntilIdle();
    }
    if (keyboardAtLock) {
        winsim::StartOnScreenKeyboard(machine, nullptr, LogonDesktop(machine));
    }
    scene.logon = &StartLogonHere(machine);
    machine.Run(1000);
}

void PressAndWait(Scene& scene)
{
    PressKeyboardKey(scene.machine);
    scene.machine.Run(2000);
}

void UnlockAndWait(Scene& scene)
{
    scene.machine.FirstSession().Unlock();
    scene.machine.Run(3000);
}

TEST(KeyboardHandoff, AKeyboardOpenOnTheLockScreenFollowsTheUserToTheDesktop)
{
    Scene scene;
    LockScreen(scene, true, true);
    winsim::Machine& machine = scene.machine;

    // The first key closes the keyboard that was open; the second opens TavikLogon's own.
    scene.Mark();
    PressAndWait(scene);
    PressAndWait(scene);
    EXPECT_SEQUENCE((std::vector<std::string>{CLOSE_POSTED, "ProcessExit image=osk.exe code=0", LOGON_LAUNCH,
                                              TOP_CENTRE}),
                    scene.EffectsSinceMark());
    auto atLock = KeyboardsOn(machine, LogonDesktop(machine));
    ASSERT_EQ(atLock.size(), 1u);
    EXPECT_EQ(atLock[0]->rect.left, 140);
    EXPECT_EQ(atLock[0]->rect.top, 0);

    scene.Mark();
    UnlockAndWait(scene);
    EXPECT_SEQUENCE((std::vector<std::string>{
                        CLOSE_SENT,
                        "ProcessExit image=osk.exe code=0",
                        HANDED_OFF,
                        // The agent wakes while TavikLogon stops its subscription.
                        EXPLORER_ASKED,
                        USER_LAUNCH,
                        "ProcessExit image=TavikLogon.exe code=0",
                    }),
                    scene.EffectsSinceMark());
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 0u);
    auto onDesktop = KeyboardsOn(machine, scene.UserDesktop());
    ASSERT_EQ(onDesktop.size(), 1u);
    EXPECT_FALSE(onDesktop[0]->process->elevated) << "started as the user, through Explorer";
    EXPECT_HELD_AT_EXIT(*scene.logon, LogonLeaks(true, 1));
    EXPECT_FALSE(scene.agent->ended);
}

TEST(KeyboardHandoff, NoHandoffWithoutAllThreeConditions)
{
    struct Case {
        const char* name;
        bool agent;
        bool keyboardAtLock;
        int keys;
        std::vector<std::string> atUnlock;   // SendMessage and SetEvent
        size_t keyboardsLeftAtLock;
    } cases[] = {
        // Nothing was open when TavikLogon started: the watch saw no keyboard.
        {"keyboard never seen", true, false, 1, {CLOSE_SENT}, 0},
        // The keyboard that is open is the accessibility tools', not TavikLogon's.
        {"another program's keyboard", true, true, 0, {}, 1},
        {"no agent running", false, true, 2, {CLOSE_SENT}, 0},
    };
    for (const Case& c : cases) {
        Scene scene;
        LockScreen(scene, c.agent, c.keyboardAtLock);
        for (int i = 0; i < c.keys; ++i) {
            PressAndWait(scene);
        }
        scene.Mark();
        UnlockAndWait(scene);
        ASSERT_TRUE(scene.logon->ended) << c.name;
        const JournalView sinceUnlock = JournalOf(scene.machine).After(scene.mark).ByPrograms();
        EXPECT_EQ(sinceUnlock.Of({"SendMessage", "SetEvent"}).Texts(), c.atUnlock) << c.name;
        EXPECT_EQ(sinceUnlock.Of({"ShellExecute", "launch"}).Texts(), std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(KeyboardsOn(scene.machine, LogonDesktop(scene.machine)).size(), c.keyboardsLeftAtLock) << c.name;
        EXPECT_EQ(KeyboardsOn(scene.machine, scene.UserDesktop()).size(), 0u) << c.name;
    }
}

TEST(KeyboardHandoff, NobodySignedInYet)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    winsim::Session& session = machine.CreateSession(L"");
    winsim::StartOnScreenKeyboard(machine, &session, session.logonDesktop.get());
    winsim::Process& logon = StartLogonHere(machine, &session);
    machine.Run(1000);
    PressKeyboardKey(machine);
    machine.Run(2000);
    PressKeyboardKey(machine);
    machine.Run(2000);
    ASSERT_EQ(KeyboardsOn(machine, session.logonDesktop.get()).size(), 1u);
    // The user signs in; the agent starts with the session.
    const JournalMark mark = MarkJournal(machine);
    session.Logon(L"tablet2");
    machine.RunUntilIdle();
    winsim::Process& agent = StartAgent(machine, &session);
    machine.Run(3000);
    ASSERT_TRUE(logon.ended);
    EXPECT_EQ(JournalOf(machine).After(mark).ByPrograms().Of({"SendMessage", "SetEvent", "ShellExecute"}).Texts(),
              (std::vector<std::string>{CLOSE_SENT}));
    EXPECT_EQ(KeyboardsOn(machine, session.userDesktop.get()).size(), 0u);
    EXPECT_FALSE(agent.ended);
    EXPECT_HELD_AT_EXIT(logon, (std::vector<std::string>{"handle Process osk.exe"}));
}

// A locked tablet whose console was disconnected and connected again is back at its lock screen:
// TavikLogon started there hands its keyboard to the agent at the unlock, as after a plain lock.
TEST(KeyboardHandoff, AtTheLockScreenOfAReconnectTheKeyboardFollowsTheUser)
{
    Scene scene;
    LockScreen(scene, true, true, true);
    winsim::Machine& machine = scene.machine;
    PressAndWait(scene);   // closes the accessibility tools' keyboard
    PressAndWait(scene);   // starts TavikLogon's own
    ASSERT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u);

    scene.Mark();
    UnlockAndWait(scene);
    ASSERT_TRUE(scene.logon->ended);
    EXPECT_EQ(JournalOf(machine).After(scene.mark).ByPrograms().Of({"SendMessage", "SetEvent"}).Texts(),
              (std::vector<std::string>{CLOSE_SENT, HANDED_OFF}));
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 0u);
    EXPECT_EQ(KeyboardsOn(machine, scene.UserDesktop()).size(), 1u);
    EXPECT_HELD_AT_EXIT(*scene.logon, LogonLeaks(true, 1));
}

// Windows hands an ended process's id, and a destroyed window's handle, to the next process and
// window at once. TavikLogon's own keyboard is closed by the user; the accessibility tools then
// open theirs, which gets the id of TavikLogon's keyboard process and the handle of its window.
// TavikLogon still holds the handle of its own, ended keyboard process: the new keyboard is not
// its own, so the unlock neither closes it nor hands it to the agent.
TEST(KeyboardHandoff, AKeyboardThatInheritsTheIdAndWindowOfOurEndedOneIsNotOurs)
{
    Scene scene;
    LockScreen(scene, true, true);
    winsim::Machine& machine = scene.machine;
    PressAndWait(scene);   // closes the accessibility tools' keyboard
    PressAndWait(scene);   // starts TavikLogon's own
    auto ours = KeyboardsOn(machine, LogonDesktop(machine));
    ASSERT_EQ(ours.size(), 1u);
    const HWND ourWindow = ours[0]->handle;
    winsim::Process* ourProcess = ours[0]->process;
    const DWORD ourId = ourProcess->id;
    PressAndWait(scene);   // the user closes it again
    ASSERT_TRUE(ourProcess->ended);
    HWND theirs = winsim::StartOnScreenKeyboard(machine, nullptr, LogonDesktop(machine));
    ASSERT_EQ(theirs, ourWindow) << "the machine hands the window handle on";
    ASSERT_EQ(machine.FindWindowRecord(theirs)->process->id, ourId) << "and the process id";
    ASSERT_NE(machine.FindWindowRecord(theirs)->process, ourProcess);

    scene.Mark();
    UnlockAndWait(scene);
    ASSERT_TRUE(scene.logon->ended);
    EXPECT_EQ(JournalOf(machine)
                  .After(scene.mark)
                  .ByPrograms()
                  .Of({"SendMessage", "PostMessage", "SetEvent", "ShellExecute"})
                  .Texts(),
              std::vector<std::string>{});
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u);
    EXPECT_EQ(KeyboardsOn(machine, scene.UserDesktop()).size(), 0u);
}

}  // namespace


namespace {

// The agent is restarted while the session is locked (an upgrade restarts it): TavikLogon still
// holds the earlier agent's event, and the new agent takes that event over.
TEST(KeyboardHandoff, AnAgentRestartedAtTheLockScreenTakesTheHandoff)
{
    Scene scene;
    LockScreen(scene, true, true);
    winsim::Machine& machine = scene.machine;
    // The first key closes the keyboard that was open; the second opens TavikLogon's own.
    PressAndWait(scene);
    PressAndWait(scene);
    ASSERT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u);
    ASSERT_TRUE(EndProgram(machine, *scene.agent));
    scene.agent = &StartAgent(machine);
    machine.Run(1000);
    scene.Mark();
    UnlockAndWait(scene);
    EXPECT_SEQUENCE((std::vector<std::string>{CLOSE_SENT, "ProcessExit image=osk.exe code=0", HANDED_OFF,
                                              EXPLORER_ASKED, USER_LAUNCH, "ProcessExit image=TavikLogon.exe code=0"}),
                    scene.EffectsSinceMark());
    auto onDesktop = KeyboardsOn(machine, scene.UserDesktop());
    ASSERT_EQ(onDesktop.size(), 1u);
    EXPECT_FALSE(onDesktop[0]->process->elevated);
}

// Without the watch's timer TavikLogon looks once, at its start: the keyboard that the system's
// tools opened on the lock screen still arms the hand-off.
TEST(KeyboardHandoff, WithoutTheWatchTimerOneLookAtTheStartArmsTheHandoff)
{
    Scene scene;
    winsim::Machine& machine = scene.machine;
    machine.faults["SetTimer"] = [](const winsim::FaultCall& call) {
        return call.process.name == L"TavikLogon.exe" && call.detail == "1";
    };
    LockScreen(scene, true, true);
    PressAndWait(scene);
    PressAndWait(scene);
    UnlockAndWait(scene);
    auto onDesktop = KeyboardsOn(machine, scene.UserDesktop());
    ASSERT_EQ(onDesktop.size(), 1u);
    EXPECT_FALSE(onDesktop[0]->process->elevated);
}

}  // namespace
