// The on-screen keyboard hand-off: TavikLogon's signal on the session's event toggles the keyboard
// on the user's desktop through Explorer, which is native and needs no switch of the file-system
// redirection.
#include <gtest/gtest.h>

#include <winsim/latency.h>
#include <winsim/sim_programs.h>
#include <winsim/sim_shell.h>

#include "agent/AgentState.h"
#include "agent/Handoff.h"
#include "common/EventSecurity.h"
#include "common/HandoffEvent.h"
#include "support/Hotkeys.h"

using namespace tavik::test;

namespace {

constexpr uint64_t SIGNAL_AT = 1000;
const std::string CLOSE_KEYBOARD = "PostMessage to=OSKMainClass msg=WM_SYSCOMMAND wParam=61536 lParam=0";
const std::set<std::string> HANDOFF_EFFECTS = {"fs-redirection", "GetSystemDirectory", "ShellExecute", "launch",
                                               "PostMessage", "ProcessStart"};

// What the agent does for a hand-off, without the stand-in that signals it.
std::vector<std::string> HandoffEffects(const winsim::Machine& machine, uint64_t since)
{
    return JournalOf(machine).Since(since).Of(HANDOFF_EFFECTS).Without("TavikLogon.exe").Timed();
}

std::vector<std::string> ExplorerStartsKeyboard(uint64_t at)
{
    const std::string time = std::to_string(at) + " ";
    return {
        time + "ShellExecute verb=open file=C:\\Windows\\explorer.exe parameters=C:\\Windows\\system32\\osk.exe",
        time + "launch program=C:\\Windows\\system32\\osk.exe desktop=Default",
        time + "ProcessStart image=osk.exe session=1 desktop=Default elevated=0",
    };
}

std::vector<std::string> Join(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

enum class Keyboard { None, Visible, Minimised, Hidden };

struct KeyboardCase {
    const char* label;
    Keyboard keyboard;
    bool closes;
};

TEST(Handoff, AShowingKeyboardIsClosedAndAnyOtherStateStartsOne)
{
    const KeyboardCase cases[] = {
        {"no keyboard", Keyboard::None, false},
        {"visible keyboard", Keyboard::Visible, true},
        {"minimised keyboard", Keyboard::Minimised, false},
        {"hidden keyboard", Keyboard::Hidden, false},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        HWND existing = c.keyboard == Keyboard::None ? nullptr : winsim::StartOnScreenKeyboard(machine);
        if (c.keyboard == Keyboard::Minimised) {
            ShowWindow(existing, SW_MINIMIZE);
        } else if (c.keyboard == Keyboard::Hidden) {
            ShowWindow(existing, SW_HIDE);
        }
        winsim::Process& agent = StartAgent(machine);
        machine.Run(SIGNAL_AT - machine.Now());
        const uint64_t signalAt = machine.Now();
        ASSERT_TRUE(SignalHandoff(machine)) << c.label;
        machine.Run(1000);
        std::vector<std::string> expected;
        if (c.closes) {
            expected = {"0 " + CLOSE_KEYBOARD};
        } else {
            expected = Join({"0 GetSystemDirectory redirected=1"}, ExplorerStartsKeyboard(0));
        }
        EXPECT_SEQUENCE(expected, HandoffEffects(machine, signalAt)) << c.label;
        // A showing keyboard is closed. osk.exe runs once per desktop: started over a minimised
        // or hidden one, it brings that one up and ends at once, so there is one keyboard, shown.
        if (existing != nullptr) {
            EXPECT_EQ(IsWindow(existing) != FALSE, !c.closes) << c.label;
            if (!c.closes) {
                EXPECT_FALSE(IsIconic(existing)) << c.label;
                EXPECT_TRUE(IsWindowVisible(existing)) << c.label;
                int keyboards = 0;
                for (winsim::Window* window : machine.TopLevelWindows(machine.FirstSession().userDesktop.get())) {
                    keyboards += window->className == L"OSKMainClass" ? 1 : 0;
                }
                EXPECT_EQ(keyboards, 1) << c.label;
            }
        }
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

struct PlatformCase {
    const char* label;
    bool windows64;
    std::vector<std::string> expected;
};

// Redirection stays on: Explorer lives in the Windows directory, never redirected, and is a native
// program that sees the system directory it is given as it is. A shell start made with
// redirection off would fail on 64-bit Windows.
TEST(Handoff, ExplorerOpensTheNativeKeyboardWithoutASwitchOfRedirection)
{
    const PlatformCase cases[] = {
        {"64-bit Windows", true, Join({"0 GetSystemDirectory redirected=1"}, ExplorerStartsKeyboard(0))},
        {"32-bit Windows", false, Join({"0 GetSystemDirectory redirected=0"}, ExplorerStartsKeyboard(0))},
    };
    for (const auto& c : cases) {
        winsim::MachineConfig config;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(SIGNAL_AT);
        ASSERT_TRUE(SignalHandoff(machine)) << c.label;
        machine.Run(1000);
        EXPECT_SEQUENCE(c.expected, HandoffEffects(machine, SIGNAL_AT)) << c.label;
        // The keyboard comes up on the user's desktop.
        EXPECT_NE(machine.FindWindowByClass(L"OSKMainClass", machine.FirstSession().userDesktop.get()), nullptr)
            << c.label;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

TEST(Handoff, ExplorerIsNamedByItsFullPathInTheSharedWindowsDirectory)
{
    winsim::Machine machine;
    // Programs named explorer.exe where a search or a private Windows directory would find them.
    winsim::SetPrivateWindowsDirectory(machine, L"C:\\Users\\tablet\\WINDOWS");
    winsim::AddFile(machine, L"C:\\Users\\tablet\\WINDOWS\\explorer.exe");
    winsim::AddFile(machine, L"C:\\Program Files\\Vantor\\Tavik\\explorer.exe");
    machine.programs[L"explorer.exe"] = [] { return 0; };
    winsim::Process& agent = StartAgent(machine);
    machine.Run(SIGNAL_AT);
    ASSERT_TRUE(SignalHandoff(machine));
    machine.Run(1000);
    EXPECT_SEQUENCE(Join({"0 GetSystemDirectory redirected=1"}, ExplorerStartsKeyboard(0)),
                    HandoffEffects(machine, SIGNAL_AT));
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

TEST(Handoff, ASignalWhileActingCausesOneMoreToggleRightAfter)
{
    winsim::Machine machine;
    // The shell takes 50 ms for a start.
    winsim::LatenciesOf(machine)["ShellExecuteW"] = 50;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(SIGNAL_AT);
    ASSERT_TRUE(SignalHandoff(machine));
    machine.Run(20);
    ASSERT_TRUE(SignalHandoff(machine));
    machine.Run(1000);
    // The first keyboard's window is not up yet when the second signal is handled.
    const std::vector<std::string> second = ExplorerStartsKeyboard(100);
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "0 GetSystemDirectory redirected=1",
                        ExplorerStartsKeyboard(0)[0],
                        ExplorerStartsKeyboard(50)[1],
                        ExplorerStartsKeyboard(50)[2],
                        "50 GetSystemDirectory redirected=1",
                        ExplorerStartsKeyboard(50)[0],
                        second[1],
                        second[2],
                    }),
                    HandoffEffects(machine, SIGNAL_AT));
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

TEST(Handoff, StopAndHandoffSignalledTogetherEndTheThreadWithoutAToggle)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(SIGNAL_AT);
    ASSERT_TRUE(SignalHandoff(machine));
    ASSERT_TRUE(EndProgram(machine, agent, 10'000));
    EXPECT_TRUE(machine.journal.Texts({"fs-redirection", "GetSystemDirectory", "ShellExecute", "launch"}).empty());
    EXPECT_NO_LEAKS(agent);
}

// A program that made the session's hand-off event before the agent holds it with its own
// descriptor and could set it at will: the agent uses no event that a user made, so the
// program's signal starts nothing. One that an elevated program made (an earlier agent's, say) is
// owned by the Administrators group and is used.
TEST(Handoff, AnEventThatAUserMadeFirstIsNotUsed)
{
    for (bool elevated : {false, true}) {
        winsim::Machine machine;
        const std::wstring name = L"Global\\TavikEvent_Session1_tablet";
        winsim::ProcessOptions options;
        options.image = L"C:\\Users\\tablet\\squatter.exe";
        options.elevated = elevated;
        options.main = [name] {
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
            Sleep(INFINITE);
            CloseHandle(event);
            return 0;
        };
        winsim::Process& squatter = machine.StartProcess(options);
        machine.RunUntilIdle();
        winsim::Process& agent = StartAgent(machine);
        machine.Run(SIGNAL_AT);
        machine.ActAs(&squatter);
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
        EXPECT_TRUE(event != nullptr && SetEvent(event));
        CloseHandle(event);
        machine.ActAs(nullptr);
        machine.Run(1000);
        EXPECT_EQ(HandoffEffects(machine, SIGNAL_AT).empty(), !elevated) << (elevated ? "elevated" : "user");
        ASSERT_TRUE(EndProgram(machine, agent));
        EXPECT_NO_LEAKS(agent);
    }
}

// The event of an earlier agent that somebody still holds was set while no agent waited on it:
// that is a keyboard still to be opened, and the new agent opens it as it starts.
TEST(Handoff, ASetLeftOnAnEarlierAgentsEventIsTakenAtTheStart)
{
    winsim::Machine machine;
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\Test\\holder.exe";
    options.elevated = true;
    options.main = [] {
        SystemAndAdministratorsSecurity security = {};
        BuildSystemAndAdministratorsSecurity(security);
        HANDLE event = CreateEventW(&security.attributes, TRUE, FALSE, L"Global\\TavikEvent_Session1_tablet");
        SetEvent(event);
        Sleep(INFINITE);
        CloseHandle(event);
        return 0;
    };
    machine.StartProcess(options);
    machine.RunUntilIdle();
    const uint64_t start = machine.Now();
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    std::vector<std::string> effects = HandoffEffects(machine, start);
    // The starts of the holder and of the agent themselves.
    effects.erase(std::remove_if(effects.begin(), effects.end(),
                                 [](const std::string& effect) {
                                     return effect.find("image=holder.exe") != std::string::npos ||
                                            effect.find("image=TavikCtrl.exe") != std::string::npos;
                                 }),
                  effects.end());
    EXPECT_EQ(Join({"0 GetSystemDirectory redirected=1"}, ExplorerStartsKeyboard(0)), effects);
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

// A keyboard start that never returns keeps the hand-off thread at the agent's end: the agent
// ends all the same, and leaves the thread its stop event and the hand-off event, which the thread
// may still wait on; closed, their values could name other objects by then.
TEST(Handoff, AHungStartLeavesTheThreadItsEventsAtTheEnd)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(SIGNAL_AT);
    winsim::LatenciesOf(machine)["ShellExecuteW"] = winsim::NEVER_RETURNS;
    ASSERT_TRUE(SignalHandoff(machine));
    machine.Run(1000);
    ASSERT_TRUE(EndProgram(machine, agent, 10'000));
    EXPECT_EQ(agent.exitCode, 0u);
    EXPECT_HELD_AT_EXIT(agent, (std::vector<std::string>{"handle Event (unnamed)",
                                                         "handle Event 'Global\\TavikEvent_Session1_tablet'"}));
}

struct NoEventCase {
    const char* label;
    std::wstring user;
    const char* fault;
};

TEST(Handoff, WithoutSessionIdUserNameOrAFittingNameThereIsNoEventAndTheAgentRunsOn)
{
    const NoEventCase cases[] = {
        {"session id unavailable", L"tablet", "ProcessIdToSessionId"},
        {"user name unavailable", L"tablet", "WTSQuerySessionInformationW"},
        // "Global\TavikEvent_Session2_" and 233 characters make 260: one too many.
        {"name longer than 259 characters", std::wstring(233, L'u'), nullptr},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::Session& session = machine.CreateSession(c.user);
        winsim::Process& agent = StartAgent(machine, &session);
        if (c.fault != nullptr) {
            machine.faults[c.fault] = [&agent](winsim::Process& process) { return &process == &agent; };
        }
        machine.Run(SIGNAL_AT);
        EXPECT_FALSE(SignalHandoff(machine, &session)) << c.label;
        machine.Run(1000);
        EXPECT_TRUE(machine.journal.Texts({"ShellExecute"}).empty()) << c.label;
        EXPECT_FALSE(agent.ended) << c.label;
        machine.faults.clear();
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

TEST(Handoff, ANameOf259CharactersStillMakesTheEvent)
{
    winsim::Machine machine;
    winsim::Session& session = machine.CreateSession(std::wstring(232, L'u'));
    winsim::Process& agent = StartAgent(machine, &session);
    machine.Run(SIGNAL_AT);
    EXPECT_TRUE(SignalHandoff(machine, &session));
    machine.Run(1000);
    EXPECT_EQ(machine.journal.Texts({"ShellExecute"}).size(), 1u);
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

TEST(Handoff, AFailingWaitEndsTheThreadAfterClosingTheEvent)
{
    winsim::Machine machine;
    DWORD returnedAfter = 0xFFFFFFFF;
    BOOL eventLeftAfterReturn = TRUE;
    // The events that the thread creates, by name.
    std::vector<std::string> created;
    machine.faultObserver = [&created](const winsim::FaultCall& call) {
        if (call.function == "CreateEventW") {
            created.push_back(call.detail);
        }
        return false;
    };
    winsim::ProcessOptions options;
    options.image = AGENT_IMAGE;
    options.elevated = true;
    options.main = [&] {
        // A stop event that is no handle at all makes every wait fail.
        agent.handoffStopEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xBAD0));
        agent.isWow64 = TRUE;
        const DWORD start = GetTickCount();
        HandoffThread(nullptr);
        returnedAfter = GetTickCount() - start;
        // Nobody else held the event: once the thread has closed it, it is gone.
        HANDLE left = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\TavikEvent_Session1_tablet");
        eventLeftAfterReturn = left != nullptr;
        if (left != nullptr) {
            CloseHandle(left);
        }
        agent.handoffStopEvent = nullptr;
        agent.isWow64 = FALSE;
        return 0;
    };
    winsim::Process& process = machine.StartProcess(options);
    machine.Run(1000);
    machine.faultObserver = nullptr;
    ASSERT_TRUE(process.ended);
    EXPECT_EQ(created, std::vector<std::string>{"Global\\TavikEvent_Session1_tablet"});
    EXPECT_FALSE(eventLeftAfterReturn);
    // It returns at once instead of retrying the wait.
    EXPECT_EQ(returnedAfter, 0u);
    EXPECT_NO_LEAKS(process);
    EXPECT_FALSE(SignalHandoff(machine));
    EXPECT_TRUE(machine.journal.Texts({"ShellExecute"}).empty());
}

// A start that ShellExecuteW refuses ends nothing: the next signal tries again.
TEST(Handoff, AFailedStartIsTriedAgainAtTheNextSignal)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    machine.faults["ShellExecuteW"] = [](winsim::Process& p) { return p.name == L"TavikCtrl.exe"; };
    EXPECT_TRUE(SignalHandoff(machine));
    machine.Run(1000);
    EXPECT_EQ(machine.journal.Texts({"ShellExecute"}).size(), 1u);
    EXPECT_EQ(machine.journal.Texts({"launch"}), std::vector<std::string>{});
    machine.faults.clear();
    EXPECT_TRUE(SignalHandoff(machine));
    machine.Run(1000);
    EXPECT_EQ(machine.journal.Texts({"ShellExecute"}).size(), 2u);
    EXPECT_EQ(machine.journal.Texts({"launch"}).size(), 1u);
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

}  // namespace
