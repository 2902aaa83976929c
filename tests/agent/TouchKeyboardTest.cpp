// The keyboard button: a running input panel is toggled by its message; otherwise its program is
// started as the user from the native common files folder.
#include <gtest/gtest.h>

#include <winsim/sim_programs.h>
#include <winsim/sim_registry.h>
#include <winsim/sim_shell.h>
#include <winsim/sim_taskschd.h>

#include <optional>

#include "support/Hotkeys.h"

using namespace tavik::test;

namespace {

// Added to the machine's starting time of 0, so it is also the time of the first press. The
// expected task names move with the press time: a press at 1000 gives TabTip_5001000, one 10000
// later gives TabTip_5011000. Changing this value means changing those names too.
constexpr uint64_t PRESS_AT = 1000;
const std::wstring CURRENT_VERSION = L"Software\\Microsoft\\Windows\\CurrentVersion";
// The whole journal text of the toggle, compared word for word, so another target window or a
// parameter other than 0 fails the tests as well.
const std::string TOGGLE = "PostMessage to=IPTip_Main_Window msg=TabletInputPanelDeskBandClicked wParam=0 lParam=0";

// What the agent does to the input panel and the Task Scheduler, without the hotkey broadcast.
std::vector<std::string> PanelEffects(const winsim::Machine& machine, uint64_t since)
{
    // The hotkey is itself a PostMessage entry, which is why it has to be taken out by its message
    // name. The launch and ProcessStart entries are not selected, so a start of the panel shows
    // here only through its task and ShowWindow entries.
    return JournalOf(machine)
        .Since(since)
        .Of({"PostMessage", "task", "ShowWindow"})
        .Without("msg=VantorAcpiHotkeyEvent")
        .Texts();
}

// Two presses per starting state: the second must undo the first, which shows that the agent sends
// the same message each time and leaves it to the panel to decide between showing and hiding.
TEST(TouchKeyboard, ARunningPanelIsToggledByItsMessageWhetherShownOrHidden)
{
    for (bool visible : {true, false}) {
        winsim::Machine machine;
        ASSERT_NE(winsim::StartInputPanel(machine, visible), nullptr);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        // Taken once the panel and the agent have started, so that nothing they journaled while
        // starting counts as an effect of the press.
        const uint64_t first = machine.Now();
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(1000);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(1000);
        const std::string hide = "ShowWindow window=IPTip_Main_Window cmd=0";
        const std::string show = "ShowWindow window=IPTip_Main_Window cmd=5";
        // A panel that starts visible is hidden (cmd=0) and then shown (cmd=5); one that starts
        // hidden goes through 5 and then 0. Each ShowWindow must follow its own toggle message.
        EXPECT_SEQUENCE((std::vector<std::string>{TOGGLE, visible ? hide : show, TOGGLE, visible ? show : hide}),
                        PanelEffects(machine, first))
            << (visible ? "shown" : "hidden");
        // A hidden panel counts as running too, so neither state may lead to a task that starts it
        // again.
        EXPECT_TRUE(winsim::TaskRegistrations(machine).empty());
        // The leak check below needs the agent to have ended, hence the ASSERT here.
        ASSERT_TRUE(EndProgram(machine, agent));
        EXPECT_NO_LEAKS(agent);
    }
}

struct FolderCase {
    const char* label;
    bool windows64;
    // With REG_DWORD or REG_NONE the text is not written to the registry; it only has to be
    // present for the value to be changed at all.
    std::optional<std::wstring> nativeValue;   // "CommonFilesDir" in the native view, if changed
    // REG_NONE stands for deleting the value and REG_DWORD for writing the number 1; any other
    // type is passed on with the string.
    DWORD type;
    // Makes SHGetSpecialFolderPathW fail, the source of the folder on 32-bit Windows.
    bool folderQueryFails;
    std::string expectedPath;                   // empty: nothing is started
};

TEST(TouchKeyboard, ThePanelIsStartedFromTheNativeCommonFilesFolder)
{
    const std::string standard = "C:\\Program Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe";
    const std::wstring elsewhere = L"D:\\Shared Files";
    // The longest folder that is accepted: 127 characters and the terminating null make 128. The
    // case with one more x expects no task rather than one with a shortened path.
    const std::wstring longest(127, L'x');
    const FolderCase cases[] = {
        {"64-bit Windows: the 64-bit view, not the (x86) folder", true, std::nullopt, REG_SZ, false, standard},
        {"64-bit Windows: whatever the 64-bit view says", true, elsewhere, REG_SZ, false,
         "D:\\Shared Files\\Microsoft Shared\\ink\\TabTip.exe"},
        {"64-bit Windows: an expandable string", true, elsewhere, REG_EXPAND_SZ, false,
         "D:\\Shared Files\\Microsoft Shared\\ink\\TabTip.exe"},
        {"64-bit Windows: 127 characters fit", true, longest, REG_SZ, false,
         std::string(127, 'x') + "\\Microsoft Shared\\ink\\TabTip.exe"},
        {"64-bit Windows: 128 characters do not", true, longest + L"x", REG_SZ, false, ""},
        {"64-bit Windows: a number is no folder", true, L"", REG_DWORD, false, ""},
        {"64-bit Windows: no value", true, L"", REG_NONE, false, ""},
        {"32-bit Windows: the special folder, not the registry", false, elsewhere, REG_SZ, false, standard},
        {"32-bit Windows: no special folder", false, std::nullopt, REG_SZ, true, ""},
    };
    for (const auto& c : cases) {
        winsim::MachineConfig config;
        // Has to be set before the machine is built from the configuration.
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        if (c.nativeValue) {
            if (c.type == REG_NONE) {
                winsim::DeleteRegistryValue(machine, HKEY_LOCAL_MACHINE, CURRENT_VERSION, L"CommonFilesDir",
                                            winsim::RegistryView::Native);
            } else if (c.type == REG_DWORD) {
                winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, CURRENT_VERSION, L"CommonFilesDir", 1,
                                         winsim::RegistryView::Native);
            } else {
                winsim::SetRegistryString(machine, HKEY_LOCAL_MACHINE, CURRENT_VERSION, L"CommonFilesDir",
                                          *c.nativeValue, winsim::RegistryView::Native, c.type);
            }
            // The program is put below the changed folder even where no start from there is
            // expected. A case that expects nothing, or the standard path, therefore cannot pass
            // merely because the file was missing.
            winsim::AddFile(machine, *c.nativeValue + L"\\Microsoft Shared\\ink\\TabTip.exe");
        }
        if (c.folderQueryFails) {
            // Fails the call for whichever process makes it, from before the agent starts.
            machine.faults["SHGetSpecialFolderPathW"] = [](winsim::Process&) { return true; };
        }
        winsim::Process& agent = StartAgent(machine);
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        // Long enough for the registration but not for the task's start, so the journal holds at
        // most the register entry.
        machine.Run(10);
        std::vector<std::string> expected;
        if (!c.expectedPath.empty()) {
            expected.push_back("task action=register name=TabTip_5001000 path=" + c.expectedPath);
        }
        // An empty expectation means no task entry of any kind, so a failed lookup must not fall
        // back to another folder.
        EXPECT_SEQUENCE(expected, JournalOf(machine).Since(PRESS_AT).Of({"task"}).Texts()) << c.label;
        // Gives a registered task the time to start and be deleted, so that the next check sees
        // what stays behind.
        machine.Run(10'000);
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty()) << c.label;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

TEST(TouchKeyboard, TheStartedPanelRunsAsTheUserAndTheNextPressTogglesIt)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(PRESS_AT);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(10'000);
    // The order matters: the task is deleted only after the panel has been launched and shown. The
    // panel runs in session 1 with elevated=0, although it is the agent that registers the task.
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "task action=register name=TabTip_5001000 path=C:\\Program Files\\Common "
                        "Files\\Microsoft Shared\\ink\\TabTip.exe",
                        "task action=start name=TabTip_5001000",
                        "launch program=C:\\Program Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe "
                        "desktop=Default",
                        "ProcessStart image=TabTip.exe session=1 desktop=Default elevated=0",
                        "ShowWindow window=IPTip_Main_Window cmd=5",
                        "task action=delete name=TabTip_5001000",
                    }),
                    JournalOf(machine)
                        .Since(PRESS_AT)
                        .Of({"task", "launch", "ProcessStart", "ShowWindow"})
                        .Without("userapp.exe")
                        .Texts());
    const uint64_t second = machine.Now();
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(100);
    // The started panel is already visible, so the toggle hides it with cmd=0. A task entry here
    // would mean that the agent had not recognised the panel it started.
    EXPECT_SEQUENCE((std::vector<std::string>{TOGGLE, "ShowWindow window=IPTip_Main_Window cmd=0"}),
                    PanelEffects(machine, second));
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

TEST(TouchKeyboard, AWindowOfThePanelsClassWithATitleIsNotThePanel)
{
    winsim::Machine machine;
    winsim::ProgramWindowOptions lookalike;
    lookalike.className = L"IPTip_Main_Window";
    // The class name is the panel's own, so the title is what must tell the two windows apart.
    lookalike.title = L"Input Panel Settings";
    winsim::CreateProgramWindow(lookalike);
    winsim::Process& agent = StartAgent(machine);
    machine.Run(PRESS_AT);
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(10);
    // PanelEffects also selects PostMessage, so a toggle sent to the lookalike would appear here
    // and fail the test. After 10 ms the registered task has not started yet.
    EXPECT_SEQUENCE((std::vector<std::string>{"task action=register name=TabTip_5001000 path=C:\\Program "
                                              "Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe"}),
                    PanelEffects(machine, PRESS_AT));
    machine.Run(10'000);
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

// An agent elevated over the shoulder (a standard user "tablet" started it and gave the
// credentials of the administrator "admin") runs as "admin" in tablet's session. Its task, with no
// user of its own and the interactive-token logon, runs as "admin": in admin's own session when
// admin is signed in there too, otherwise nowhere. Either way the keyboard does not open on
// tablet's desktop, and every press registers another task.
TEST(TouchKeyboard, AnAgentElevatedOverTheShoulderStartsThePanelOnlyInTheAdministratorsOwnSession)
{
    const std::string tabtip = "C:\\Program Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe";
    struct Case {
        const char* label;
        bool administratorSignedIn;   // in session 2, by fast user switching
        std::vector<std::string> expected;
        // Counted after both presses. Without a session for the administrator, the count is taken
        // on the first session's desktop instead.
        size_t panelsInAdministratorsSession;
    };
    // The presses come at 1000 and 11000, hence the two task names. Signed in, each press yields
    // six entries, from register to delete; otherwise three, with not-started in place of the
    // launch.
    const Case cases[] = {
        {"the administrator is signed in to session 2", true,
         {"task action=register name=TabTip_5001000 path=" + tabtip, "task action=start name=TabTip_5001000",
          "launch program=" + tabtip + " desktop=Default",
          "ProcessStart image=TabTip.exe session=2 desktop=Default elevated=0",
          "ShowWindow window=IPTip_Main_Window cmd=5", "task action=delete name=TabTip_5001000",
          "task action=register name=TabTip_5011000 path=" + tabtip, "task action=start name=TabTip_5011000",
          "launch program=" + tabtip + " desktop=Default",
          "ProcessStart image=TabTip.exe session=2 desktop=Default elevated=0",
          "ShowWindow window=IPTip_Main_Window cmd=5", "task action=delete name=TabTip_5011000"},
         2},
        {"the administrator is signed in nowhere", false,
         {"task action=register name=TabTip_5001000 path=" + tabtip,
          "task action=not-started name=TabTip_5001000 account=admin reason=not-logged-on",
          "task action=delete name=TabTip_5001000",
          "task action=register name=TabTip_5011000 path=" + tabtip,
          "task action=not-started name=TabTip_5011000 account=admin reason=not-logged-on",
          "task action=delete name=TabTip_5011000"},
         0},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        // Created before the agent starts; the machine's first session remains the one whose
        // desktop is checked for a panel below.
        winsim::Session* administrators = c.administratorSignedIn ? &machine.CreateSession(L"admin") : nullptr;
        winsim::Process& agent = StartAgent(machine, nullptr, L"admin");
        machine.Run(PRESS_AT);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(10'000);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(10'000);
        // PostMessage is selected though none is expected: the second press must not toggle the
        // panel in session 2, which the agent does not find from its own session.
        EXPECT_SEQUENCE(c.expected,
                        JournalOf(machine)
                            .Since(PRESS_AT)
                            .Of({"task", "launch", "ProcessStart", "ShowWindow", "PostMessage"})
                            .Without("userapp.exe")
                            .Without("msg=VantorAcpiHotkeyEvent")
                            .Texts())
            << c.label;
        EXPECT_EQ(machine.FindWindowByClass(L"IPTip_Main_Window", machine.FirstSession().userDesktop.get()), nullptr)
            << c.label;
        size_t panels = 0;
        for (winsim::Window* window : machine.TopLevelWindows(administrators != nullptr
                                                                   ? administrators->userDesktop.get()
                                                                   : machine.FirstSession().userDesktop.get())) {
            // Both the class and the account must match for a window to add 1. Two presses give 2
            // when the administrator is signed in, as the second starts another panel instead of
            // reusing the first.
            panels += window->className == L"IPTip_Main_Window" && window->process->account == L"admin" ? 1 : 0;
        }
        EXPECT_EQ(panels, c.panelsInAdministratorsSession) << c.label;
        // The task must be gone even when it could not be started.
        EXPECT_TRUE(winsim::ScheduledTasks(machine).empty()) << c.label;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.label;
        EXPECT_NO_LEAKS(agent) << c.label;
    }
}

}  // namespace

