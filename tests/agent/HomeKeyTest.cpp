// The home key: the registry setting against desktop composition, the exact keys, the switcher
// timer and its confirmation, and a user who acts on the switcher meanwhile.
#include <gtest/gtest.h>

#include <winsim/latency.h>
#include <winsim/sim_registry.h>
#include <winsim/sim_shell.h>

#include <optional>

#include "agent/AgentState.h"
#include "support/ExactTime.h"
#include "support/Hotkeys.h"

using namespace tavik::test;

namespace {

// Simulated clock time, in milliseconds, of the first hotkey. The journal is read from here on and
// its timed entries count from here, so an expected "30 ..." stands for 1030 on the machine's own
// clock. The second before it lets the agent finish starting.
constexpr uint64_t PRESS_AT = 1000;

// The journal is filtered to these kinds before a comparison, so other activity, such as loading
// the library, does not disturb the expected sequences. A test that cares about another kind
// selects it itself.
const std::set<std::string> HOME_KEY_EFFECTS = {"key", "shell", "SetTimer", "KillTimer", "DwmIsCompositionEnabled"};

// Holding Ctrl makes Windows keep the switcher open after the keys are released, which is why
// something must confirm it later. Tab goes up before the modifiers, and the timer starts after
// the last key is up. The entries carry no times, so they are compared with Texts(), not Timed().
const std::vector<std::string> CLASSIC_OPEN = {
    Down(VK_CONTROL), Down(VK_MENU), Down(VK_TAB), "shell action=switcher-open form=classic", Up(VK_TAB),
    Up(VK_MENU),      Up(VK_CONTROL), "SetTimer window=Vantor Orla HotKey Ctrl Class id=2 ms=100",
};
// The same shape as the classic form with the Windows key in place of Alt. Both forms use timer id
// 2, so one tick handler follows either switcher.
const std::vector<std::string> FLIP3D_OPEN = {
    Down(VK_CONTROL), Down(VK_LWIN), Down(VK_TAB), "shell action=switcher-open form=flip3d", Up(VK_TAB),
    Up(VK_LWIN),      Up(VK_CONTROL), "SetTimer window=Vantor Orla HotKey Ctrl Class id=2 ms=100",
};
// No SetTimer entry ends this sequence: showing the desktop leaves nothing open that would need
// tracking or an Enter.
const std::vector<std::string> SHOW_DESKTOP = {
    Down(VK_LWIN), Down('D'), "shell action=show-desktop", Up('D'), Up(VK_LWIN),
};

// The first list is taken by value, so the shared constants passed as the second argument stay
// unchanged and can be reused in several rows.
std::vector<std::string> Join(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const std::string COMPOSITION_ON = "DwmIsCompositionEnabled enabled=1";
const std::string COMPOSITION_OFF = "DwmIsCompositionEnabled enabled=0";

// The last two values both leave the agent without an answer about composition: either the library
// does not load, or it loads but lacks the function.
enum class Dwm { On, Off, NoLibrary, NoFunction };

// One row of the table. With no value, nothing is written to the registry and the type is ignored.
// The view comes last with a default, so that only the row about the native view has to name it.
struct HomeKeyCase {
    const char* label;
    std::optional<std::vector<BYTE>> value;   // "HomeKeyType" in the 32-bit view, if any
    DWORD type;
    Dwm dwm;
    std::vector<std::string> expected;
    winsim::RegistryView view = winsim::RegistryView::Program32;
};

// Lays the number out in the little-endian order in which the registry stores a REG_DWORD: 2
// becomes the bytes 2, 0, 0, 0.
std::vector<BYTE> Dword(DWORD value)
{
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

TEST(HomeKey, TheSettingAndCompositionChooseTheAction)
{
    // The rows show the rule: 1 means the classic switcher and 2 the desktop, both without asking
    // about composition. Anything else, including 0, 3 and 0xFFFFFFFF, counts as absent and lets
    // composition decide. The type of the value does not matter but its size does: a single byte 1
    // is accepted, while eight bytes do not fit and fall back to the default.
    const HomeKeyCase cases[] = {
        {"absent, composition on", std::nullopt, REG_DWORD, Dwm::On, Join({COMPOSITION_ON}, FLIP3D_OPEN)},
        {"absent, composition off", std::nullopt, REG_DWORD, Dwm::Off, Join({COMPOSITION_OFF}, CLASSIC_OPEN)},
        {"1, composition on: not asked", Dword(1), REG_DWORD, Dwm::On, CLASSIC_OPEN},
        {"2, composition on", Dword(2), REG_DWORD, Dwm::On, SHOW_DESKTOP},
        {"2, composition off", Dword(2), REG_DWORD, Dwm::Off, SHOW_DESKTOP},
        {"0", Dword(0), REG_DWORD, Dwm::On, Join({COMPOSITION_ON}, FLIP3D_OPEN)},
        {"3, composition off", Dword(3), REG_DWORD, Dwm::Off, Join({COMPOSITION_OFF}, CLASSIC_OPEN)},
        {"0xFFFFFFFF", Dword(0xFFFFFFFF), REG_DWORD, Dwm::On, Join({COMPOSITION_ON}, FLIP3D_OPEN)},
        {"1 as one byte of another type", std::vector<BYTE>{1}, REG_BINARY, Dwm::On, CLASSIC_OPEN},
        {"2 in eight bytes: not read", std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0}, REG_QWORD, Dwm::On,
         Join({COMPOSITION_ON}, FLIP3D_OPEN)},
        {"2 in the native view only", Dword(2), REG_DWORD, Dwm::On, Join({COMPOSITION_ON}, FLIP3D_OPEN),
         winsim::RegistryView::Native},
        {"absent, no dwmapi", std::nullopt, REG_DWORD, Dwm::NoLibrary, CLASSIC_OPEN},
        {"absent, dwmapi without the query", std::nullopt, REG_DWORD, Dwm::NoFunction, CLASSIC_OPEN},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        if (c.value) {
            winsim::SetRegistryValue(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, c.type, *c.value,
                                     c.view);
        }
        // Composition stays enabled in the rows without the library or the function. Their classic
        // result therefore comes from the missing answer being treated as "off", not from
        // composition really being off.
        winsim::SetCompositionEnabled(machine, c.dwm != Dwm::Off);
        if (c.dwm == Dwm::NoLibrary) {
            // The fault holds for every LoadLibraryW call in every process of this machine; each
            // row builds a fresh machine, so it does not carry over to the next one.
            machine.faults["LoadLibraryW"] = [](winsim::Process&) { return true; };
        } else if (c.dwm == Dwm::NoFunction) {
            machine.RemoveExport(L"dwmapi", "DwmIsCompositionEnabled");
        }
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_HOME);
        // The keys are held for 30 ms and the first timer tick is due 100 ms after that, at 130.
        // Stopping at 50 takes in the whole key sequence and nothing of what follows it.
        machine.Run(50);
        EXPECT_SEQUENCE(c.expected, JournalOf(machine).Since(PRESS_AT).Of(HOME_KEY_EFFECTS).Texts()) << c.label;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

TEST(HomeKey, TheLibraryIsLoadedOnceAndFreedAtShutdown)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(PRESS_AT);
    // With no setting in the registry each press has to ask about composition, so three queries
    // against one load show that the library is kept while the answer is not. The 3000 ms between
    // presses is longer than the two seconds after which a switcher is confirmed.
    for (int press = 0; press < 3; ++press) {
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(3000);
    }
    // The agent has to end before the journal is read, because the library is freed during its
    // shutdown.
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_SEQUENCE((std::vector<std::string>{"LoadLibrary name=dwmapi.DLL", "FreeLibrary name=dwmapi"}),
                    machine.journal.Texts({"LoadLibrary", "FreeLibrary"}));
    EXPECT_EQ(machine.journal.Texts({"DwmIsCompositionEnabled"}).size(), 3u);
    EXPECT_NO_LEAKS(agent);
}

// Two windows to switch between, the editor in front.
void OpenTwoWindows()
{
    // Creation order sets the stacking order: the window made last is in front. A newly opened
    // switcher selects the one behind it, Mail. One step on wraps round to Editor and the next
    // reaches Mail again, which explains the window names in the expectations below.
    winsim::ProgramWindowOptions mail;
    mail.image = L"C:\\Program Files\\Mail\\mail.exe";
    mail.className = L"MailWindow";
    mail.title = L"Mail";
    winsim::CreateProgramWindow(mail);
    winsim::ProgramWindowOptions editor;
    editor.image = L"C:\\Program Files\\Editor\\editor.exe";
    editor.className = L"EditorWindow";
    editor.title = L"Editor";
    winsim::CreateProgramWindow(editor);
}

TEST(HomeKey, ThreePressesOpenAdvanceTwiceAndConfirmTwoSecondsAfterTheLast)
{
    // The presses' 30 ms holds and the 2 s confirmation are pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 1);
    OpenTwoWindows();
    winsim::Process& agent = StartAgent(machine);
    machine.Run(PRESS_AT);
    for (uint64_t at : {0, 500, 1000}) {
        machine.Run(PRESS_AT + at - machine.Now());
        BroadcastHotkey(machine, HOTKEY_HOME);
    }
    machine.Run(2500);
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "0 " + Down(VK_CONTROL),
                        "0 " + Down(VK_MENU),
                        "0 " + Down(VK_TAB),
                        "0 shell action=switcher-open form=classic",
                        "30 " + Up(VK_TAB),
                        "30 " + Up(VK_MENU),
                        "30 " + Up(VK_CONTROL),
                        "30 SetTimer window=Vantor Orla HotKey Ctrl Class id=2 ms=100",
                        "500 " + Down(VK_TAB),
                        "500 shell action=switcher-next window=Editor",
                        "530 " + Up(VK_TAB),
                        "1000 " + Down(VK_TAB),
                        "1000 shell action=switcher-next window=Mail",
                        "1030 " + Up(VK_TAB),
                        "3030 " + Down(VK_RETURN),
                        "3030 shell action=switcher-close form=classic",
                        "3030 shell action=activate window=Mail",
                        "3060 " + Up(VK_RETURN),
                        "3060 KillTimer window=Vantor Orla HotKey Ctrl Class id=2",
                    }),
                    JournalOf(machine).Since(PRESS_AT).Of(HOME_KEY_EFFECTS).Timed());
    const auto enter = machine.journal.Select({"key"});
    auto confirmation = std::find_if(enter.begin(), enter.end(),
                                     [](const winsim::JournalEntry& entry) { return entry.Text() == Down(VK_RETURN); });
    ASSERT_NE(confirmation, enter.end());
    EXPECT_GE(confirmation->time - (PRESS_AT + 1000), 2000u);
    EXPECT_LE(confirmation->time - (PRESS_AT + 1000), 2100u);
    EXPECT_EQ(winsim::Switcher(machine).form, winsim::SwitcherForm::None);
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

enum class UserAction { PicksWindow, Dismisses };

TEST(HomeKey, AUserWhoPicksOrDismissesEndsTheTrackingAtTheNextTickWithoutEnter)
{
    for (UserAction action : {UserAction::PicksWindow, UserAction::Dismisses}) {
        winsim::Machine machine;
        OpenTwoWindows();
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_HOME);
        // Before the first tick, or well after it.
        for (uint64_t actAt : {50, 750}) {
            machine.Run(PRESS_AT + actAt - machine.Now());
            // An earlier round has closed the switcher, so a new one is needed. Running 50 ms gets
            // past the 30 ms hold, which keeps the key releases out of the entries counted from
            // actedAt.
            if (winsim::Switcher(machine).form == winsim::SwitcherForm::None) {
                BroadcastHotkey(machine, HOTKEY_HOME);
                machine.Run(50);
            }
            const uint64_t actedAt = machine.Now();
            if (action == UserAction::PicksWindow) {
                winsim::UserPicksWindow(machine, winsim::Switcher(machine).entries.front());
            } else {
                winsim::UserDismissesSwitcher(machine);
            }
            // Longer than the two seconds to a confirmation, so an Enter that was still pending
            // would show up in the journal.
            machine.Run(3000);
            auto effects = JournalOf(machine).Since(actedAt).Of({"key", "KillTimer"}).Texts();
            EXPECT_SEQUENCE((std::vector<std::string>{"KillTimer window=Vantor Orla HotKey Ctrl Class id=2"}),
                            effects)
                << (action == UserAction::PicksWindow ? "picks" : "dismisses") << " at +" << actAt;
            // This selection covers the whole run, including the timer stop of an earlier round,
            // hence back() for the latest. In the first round the user acts at 50 and the timer
            // set at 30 ticks at 130, 80 ms later.
            const auto kills = machine.journal.Select({"KillTimer"});
            ASSERT_FALSE(kills.empty());
            // At the next tick of the 100 ms timer.
            EXPECT_LE(kills.back().time - actedAt, 100u);
        }
        ASSERT_TRUE(EndProgram(machine, agent));
        EXPECT_NO_LEAKS(agent);
    }
}

// The home key's switcher is confirmed with Enter two seconds after the press; then the user opens
// a switcher of their own. Switcher ticks posted afterwards must not press Enter into it.
TEST(LateTimerTicks, ASwitcherTickAfterTheConfirmationPressesNothing)
{
    winsim::Machine machine;
    winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 1);
    OpenTwoWindows();
    winsim::Process& agent = StartAgent(machine);
    machine.Run(PRESS_AT);
    BroadcastHotkey(machine, HOTKEY_HOME);
    // Enter goes down at 2130 and the timer is stopped at 2160, so by now the tracking is over.
    // The next check makes sure of it; otherwise the ticks below would meet the agent's own
    // switcher.
    machine.Run(3000);
    ASSERT_EQ(winsim::Switcher(machine).form, winsim::SwitcherForm::None);
    winsim::UserOpensSwitcher(machine, winsim::SwitcherForm::Classic);
    const uint64_t openedAt = machine.Now();
    // As many ticks as the confirmation counts, and one more.
    for (int tick = 0; tick <= 20; ++tick) {
        ASSERT_TRUE(PostAsAdministrator(machine, AgentWindow(machine), WM_TIMER, TIMER_SWITCHER, 0));
    }
    machine.Run(1000);
    // KillTimer is checked along with the keys: a tick that comes when nothing is tracked must not
    // be handled as the end of a tracked switcher either.
    EXPECT_TRUE(JournalOf(machine).Since(openedAt).ByPrograms().Of({"key", "KillTimer"}).Texts().empty());
    EXPECT_EQ(winsim::Switcher(machine).form, winsim::SwitcherForm::Classic);
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

struct ShowingCase {
    const char* label;
    // Runs before the agent starts, so the agent meets a window it has not seen being opened and
    // must recognise it from the window itself.
    std::function<void(winsim::Machine&)> arrange;
    std::vector<std::string> expected;
};

TEST(HomeKey, APressWhileASwitcherShowsOnlyMovesItOn)
{
    // Composition is asked first: the form is an argument of the switcher step.
    const std::vector<std::string> tabOnly = {COMPOSITION_ON, Down(VK_TAB), "shell action=switcher-next window=Editor",
                                              Up(VK_TAB)};
    const ShowingCase cases[] = {
        {"classic switcher opened by the user",
         [](winsim::Machine& machine) { winsim::UserOpensSwitcher(machine, winsim::SwitcherForm::Classic); },
         tabOnly},
        {"three-dimensional switcher opened by the user",
         [](winsim::Machine& machine) { winsim::UserOpensSwitcher(machine, winsim::SwitcherForm::Flip3D); },
         tabOnly},
        {"a window of the three-dimensional class with a title is no switcher",
         [](winsim::Machine&) {
             // The class name is that of the real switcher; the title is what tells it apart. The
             // agent has to look past this window and open a switcher of its own.
             winsim::ProgramWindowOptions impostor;
             impostor.className = L"Flip3D";
             impostor.title = L"Flip3D viewer";
             winsim::CreateProgramWindow(impostor);
         },
         Join({COMPOSITION_ON}, FLIP3D_OPEN)},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        OpenTwoWindows();
        c.arrange(machine);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(50);
        EXPECT_SEQUENCE(c.expected, JournalOf(machine).Since(PRESS_AT).Of(HOME_KEY_EFFECTS).Texts()) << c.label;
        // Nothing confirms a switcher that the agent did not open.
        const uint64_t later = machine.Now();
        machine.Run(5000);
        // The length tells the cases apart: a bare step has 4 entries, while the composition query
        // and a full opening make 9. The key releases at 30 lie before "later", so a key found in
        // these five seconds is the confirming Enter, expected just where the agent opened the
        // switcher.
        const bool agentOpened = c.expected.size() > tabOnly.size();
        EXPECT_EQ(JournalOf(machine).Since(later).Of({"key"}).Texts().empty(), !agentOpened) << c.label;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

TEST(HomeKey, MessagesHandledWhileAKeyIsHeld)
{
    // A second press while the first one's keys are held waits until they are all up and the
    // timer runs; it then moves the new switcher on.
    {
        // The presses' 30 ms holds are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        OpenTwoWindows();
        winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 1);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(10);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(100);
        EXPECT_SEQUENCE((std::vector<std::string>{
                            "0 " + Down(VK_CONTROL),
                            "0 " + Down(VK_MENU),
                            "0 " + Down(VK_TAB),
                            "0 shell action=switcher-open form=classic",
                            "30 " + Up(VK_TAB),
                            "30 " + Up(VK_MENU),
                            "30 " + Up(VK_CONTROL),
                            "30 SetTimer window=Vantor Orla HotKey Ctrl Class id=2 ms=100",
                            "30 " + Down(VK_TAB),
                            "30 shell action=switcher-next window=Editor",
                            "60 " + Up(VK_TAB),
                        }),
                        JournalOf(machine).Since(PRESS_AT).Of(HOME_KEY_EFFECTS).Timed())
            << "second press";
        ASSERT_TRUE(EndProgram(machine, agent));
        EXPECT_NO_LEAKS(agent);
    }
    // A close while a key is held ends the agent once the keys are released: the quit request
    // that the key's wait takes off the queue is not lost.
    {
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(10);
        ASSERT_TRUE(EndProgram(machine, agent, 1000)) << "close";
        EXPECT_SEQUENCE((std::vector<std::string>{Down(VK_CONTROL), Down(VK_LWIN), Down(VK_TAB), Up(VK_TAB),
                                                  Up(VK_LWIN), Up(VK_CONTROL)}),
                        JournalOf(machine).Since(PRESS_AT).Of({"key"}).Texts())
            << "close";
        EXPECT_EQ(agent.exitCode, 0u);
        EXPECT_NO_LEAKS(agent);
    }
}

// Hotkeys that arrive while keys are held run after the last key is up, one after the other in
// their order of arrival, never inside the action that holds the keys.
TEST(HomeKey, HotkeysDuringAHoldRunOnceTheKeysAreUp)
{
    // The keyboard key while Ctrl+Alt+Tab is held: the touch keyboard's start, which may take
    // seconds, begins only once Ctrl and Alt are up again.
    {
        // The presses' holds and the runs after them are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 1);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(10);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(20);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(3000);
        std::vector<std::string> effects;
        for (const std::string& text : JournalOf(machine).Since(PRESS_AT).Of({"key", "task", "shell"}).Timed()) {
            // The task's name carries the tick count; its action is what matters here.
            effects.push_back(text.find(" task ") != std::string::npos ? text.substr(0, text.find(" name=")) : text);
        }
        ASSERT_GE(effects.size(), 10u);
        effects.resize(10);
        EXPECT_SEQUENCE((std::vector<std::string>{
                            "0 " + Down(VK_CONTROL),
                            "0 " + Down(VK_MENU),
                            "0 " + Down(VK_TAB),
                            "0 shell action=switcher-open form=classic",
                            "30 " + Up(VK_TAB),
                            "30 " + Up(VK_MENU),
                            "30 " + Up(VK_CONTROL),
                            "30 task action=register",
                            "330 task action=start",
                            "330 task action=delete",
                        }),
                        effects)
            << "keyboard key";
        // The second home key, which came after the keyboard key, runs after it.
        const auto keys = JournalOf(machine).Since(PRESS_AT).Of({"key", "task"}).Timed();
        const auto deleted = std::find_if(keys.begin(), keys.end(), [](const std::string& text) {
            return text.find("task action=delete") != std::string::npos;
        });
        ASSERT_NE(deleted, keys.end());
        ASSERT_NE(deleted + 1, keys.end());
        EXPECT_NE((deleted + 1)->find(Down(VK_TAB)), std::string::npos) << *(deleted + 1);
        ASSERT_TRUE(EndProgram(machine, agent));
        EXPECT_NO_LEAKS(agent);
    }
    // The home key while the confirmation holds Enter: a new switcher opens once Enter is up,
    // and it confirms itself in turn.
    {
        // The presses' holds and the runs after them are pinned in exact milliseconds.
        winsim::Machine machine(tavik::test::ExactTime());
        OpenTwoWindows();
        winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 1);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(2140);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(3000);
        EXPECT_SEQUENCE((std::vector<std::string>{
                            "2130 " + Down(VK_RETURN),
                            "2130 shell action=switcher-close form=classic",
                            "2130 shell action=activate window=Mail",
                            "2160 " + Up(VK_RETURN),
                            "2160 KillTimer window=Vantor Orla HotKey Ctrl Class id=2",
                            "2160 " + Down(VK_CONTROL),
                            "2160 " + Down(VK_MENU),
                            "2160 " + Down(VK_TAB),
                            "2160 shell action=switcher-open form=classic",
                            "2190 " + Up(VK_TAB),
                            "2190 " + Up(VK_MENU),
                            "2190 " + Up(VK_CONTROL),
                            "2190 SetTimer window=Vantor Orla HotKey Ctrl Class id=2 ms=100",
                            "4290 " + Down(VK_RETURN),
                            "4290 shell action=switcher-close form=classic",
                            "4290 shell action=activate window=Editor",
                            "4320 " + Up(VK_RETURN),
                            "4320 KillTimer window=Vantor Orla HotKey Ctrl Class id=2",
                        }),
                        JournalOf(machine)
                            .Since(PRESS_AT)
                            .Of(HOME_KEY_EFFECTS)
                            .Where([](const winsim::JournalEntry& entry) { return entry.time >= PRESS_AT + 2100; })
                            .Timed())
            << "home key during Enter";
        EXPECT_EQ(winsim::Switcher(machine).form, winsim::SwitcherForm::None);
        ASSERT_TRUE(EndProgram(machine, agent));
        EXPECT_NO_LEAKS(agent);
    }
}

TEST(HomeKey, AHotkeyWhileTheLockScreenHasInputIsDropped)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(PRESS_AT);
    machine.FirstSession().Lock();
    machine.Run(10);
    BroadcastHotkey(machine, HOTKEY_HOME);
    machine.Run(3000);
    // The composition query is among these kinds, so an empty list shows that the key is dropped
    // before the agent even works out which action it stands for.
    EXPECT_TRUE(JournalOf(machine).Since(PRESS_AT).Of(HOME_KEY_EFFECTS).Texts().empty());
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

// The hotkey service may send its broadcast instead of posting it. A hotkey sent while the agent
// waits for a slow firmware's answer at an unlock is answered at once but runs only when the wait
// is over, not nested inside it.
TEST(HomeKey, ASentHotkeyDuringAWaitRunsOnceTheWaitIsOver)
{
    winsim::Machine machine;
    // The value 2 suits this test because showing the desktop starts no timer: no Enter follows
    // within the five seconds, and the four keys are all there is to compare.
    winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 2);
    winsim::Process& agent = StartAgent(machine);
    machine.Run(PRESS_AT);
    machine.FirstSession().Lock();
    machine.Run(1000);
    // Set after the lock, so the slow answer falls on the unlock. The wait lasts from 0 to 2000
    // and the hotkey is sent at 500; run inside the wait, its keys would appear at 500 instead of
    // 2000.
    winsim::LatenciesOf(machine)["ExecMethod"] = 2000;
    const uint64_t origin = machine.Now();
    machine.FirstSession().Unlock();
    machine.Run(500);
    SendHotkeyBroadcast(machine, HOTKEY_HOME);
    machine.Run(5000);
    EXPECT_SEQUENCE((std::vector<std::string>{"2000 " + Down(VK_LWIN), "2000 " + Down('D'), "2000 " + Up('D'),
                                              "2000 " + Up(VK_LWIN)}),
                    JournalOf(machine).Since(origin).Of({"key"}).Timed());
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

// The queue of hotkeys that wait for a hold has room for 16: of 20 rotation-lock keys that come
// during one hold, the first 16 run once each after it, and the rest are dropped.
TEST(HomeKey, TwentyHotkeysDuringOneHoldRunTheFirstSixteenOnce)
{
    // The presses' holds and the runs after them are pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 1);
    winsim::Process& agent = StartAgent(machine);
    machine.Run(PRESS_AT);
    BroadcastHotkey(machine, HOTKEY_HOME);
    machine.Run(10);
    for (int key = 0; key < 20; ++key) {
        BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
    }
    machine.Run(5000);
    const auto reads = JournalOf(machine).Since(PRESS_AT).Of({"firmware"}).Timed();
    EXPECT_EQ(reads, std::vector<std::string>(16, "30 firmware method=device_status device_id=524323"));
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

}  // namespace

