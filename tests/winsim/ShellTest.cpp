// The shell as the programs rely on it: where ShellExecuteW finds a program and with which rights
// it runs, WOW64 file-system redirection, special folders, the window switchers that keystrokes
// open, and the on-screen keyboard and input panel programs.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_programs.h>
#include <winsim/sim_shell.h>

#include <functional>
#include <optional>

namespace {

// Checks the simulated Windows shell through the journal it writes and the windows it shows. A
// helper starts a small program, elevated unless told otherwise, and runs simulated time long
// enough for its body to finish; the test then reads journal lines, window states or recorded
// shell requests. Settings such as 32-bit or 64-bit Windows, faults and delays have to be in place
// before the program or call that meets them. Keystrokes take the same route, each sequence coming
// from a program of its own.
const std::wstring OSK = L"C:\\Windows\\system32\\osk.exe";
// The native system directory's osk.exe as a 32-bit program names it without turning redirection off.
const std::wstring OSK_NATIVE = L"C:\\Windows\\Sysnative\\osk.exe";

// Runs `body` on the main thread of an elevated 32-bit program of session 1 in C:\Program Files\App.
winsim::Process& RunProgram(winsim::Machine& machine, std::function<void()> body, bool elevated = true)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\App\\app.exe";
    options.elevated = elevated;
    // The body is copied, but what it captured by reference belongs to the test and must stay
    // alive while the program runs.
    options.main = [body] {
        body();
        return 0;
    };
    winsim::Process& process = machine.StartProcess(options);
    // Bodies have 100 ms of simulated time before the caller gets control and starts checking
    // their results.
    machine.Run(100);
    return process;
}

struct ExecuteCase {
    const char* label;
    bool windows64;
    // Turns redirection off in the calling thread just before the launch.
    bool redirectionOff;
    const wchar_t* file;
    const wchar_t* parameters;
    std::vector<std::string> expected;   // launches and process starts
};

// The caller is elevated in all cases. A keyboard opened through Explorer starts with elevated=0,
// one started directly through Sysnative with elevated=1.
TEST(ShellExecute, FindsTheProgramAsTheCallerSeesItAndExplorerStartsWithTheUsersRights)
{
    const std::string oskStarts = "ProcessStart image=osk.exe session=1 desktop=Default elevated=0";
    // Example for the second case: on 64-bit Windows the bare name finds the 32-bit Explorer, for
    // which system32 means SysWOW64. No osk.exe is there, so the launch ends in error 2 and no
    // process start is expected. The full path finds the native Explorer, which sees the real
    // system32 and starts the keyboard.
    const ExecuteCase cases[] = {
        {"Explorer by full path", true, false, L"C:\\Windows\\explorer.exe", OSK.c_str(),
         {"launch program=C:\\Windows\\system32\\osk.exe desktop=Default", oskStarts}},
        {"bare name, redirected: the 32-bit Explorer, which cannot find osk.exe", true, false, L"explorer.exe",
         OSK.c_str(), {"launch program=C:\\Windows\\SysWOW64\\osk.exe desktop=Default error=2"}},
        {"bare name, redirection off: the shell cannot load its libraries", true, true, L"explorer.exe",
         OSK.c_str(), {"launch program=explorer.exe desktop=Default error=126"}},
        {"bare name on 32-bit Windows", false, false, L"explorer.exe", OSK.c_str(),
         {"launch program=C:\\Windows\\system32\\osk.exe desktop=Default", oskStarts}},
        {"osk.exe through Sysnative keeps the caller's elevation", true, false, OSK_NATIVE.c_str(), nullptr,
         {"launch program=C:\\Windows\\system32\\osk.exe desktop=Default",
          "ProcessStart image=osk.exe session=1 desktop=Default elevated=1"}},
        {"osk.exe with redirection off", true, true, OSK.c_str(), nullptr,
         {"launch program=C:\\Windows\\system32\\osk.exe desktop=Default error=126"}},
        {"Sysnative with redirection off", true, true, OSK_NATIVE.c_str(), nullptr,
         {"launch program=C:\\Windows\\Sysnative\\osk.exe desktop=Default error=126"}},
        {"no Sysnative on 32-bit Windows", false, false, OSK_NATIVE.c_str(), nullptr,
         {"launch program=C:\\Windows\\Sysnative\\osk.exe desktop=Default error=2"}},
        {"no Sysnative for the native Explorer", true, false, L"C:\\Windows\\explorer.exe", OSK_NATIVE.c_str(),
         {"launch program=C:\\Windows\\Sysnative\\osk.exe desktop=Default error=2"}},
        {"a program that does not exist", true, false, L"C:\\Windows\\nothing.exe", nullptr,
         {"launch program=C:\\Windows\\nothing.exe desktop=Default error=2"}},
    };
    for (const auto& c : cases) {
        winsim::MachineConfig config;
        config.windows64 = c.windows64;
        // A new machine for each case keeps the journal free of lines from the case before.
        winsim::Machine machine(config);
        RunProgram(machine, [&c] {
            // Has to run on the same thread as the launch, because the switch holds for one
            // thread.
            if (c.redirectionOff) {
                Wow64EnableWow64FsRedirection(FALSE);
            }
            ShellExecuteW(nullptr, L"open", c.file, c.parameters, nullptr, SW_SHOW);
        });
        std::vector<std::string> actual;
        for (const auto& text : machine.journal.Texts({"launch", "ProcessStart"})) {
            // Leaves out the start of the calling program itself, which is the same in every case.
            if (text.find("app.exe") == std::string::npos) {
                actual.push_back(text);
            }
        }
        EXPECT_EQ(c.expected, actual) << c.label;
    }
}

// A file of that name beside the calling program wins over the one in the Windows folder. It is
// then treated as an ordinary program: it gets the caller's elevation, and the keyboard path
// handed to it launches nothing.
TEST(ShellExecute, ABareNameIsLookedForInTheCallersOwnFolderFirst)
{
    winsim::Machine machine;
    winsim::AddFile(machine, L"C:\\Program Files\\App\\explorer.exe");
    // Gives the planted file a main function that ends at once.
    machine.programs[L"explorer.exe"] = [] { return 0; };
    RunProgram(machine, [] { ShellExecuteW(nullptr, L"open", L"explorer.exe", OSK.c_str(), nullptr, SW_SHOW); });
    EXPECT_EQ(machine.journal.Texts({"launch"}),
              (std::vector<std::string>{"launch program=C:\\Program Files\\App\\explorer.exe desktop=Default"}));
    // The first start in the journal is the calling program, so the last one is the program it
    // launched.
    EXPECT_EQ(machine.journal.Texts({"ProcessStart"}).back(),
              "ProcessStart image=explorer.exe session=1 desktop=Default elevated=1");
}

// One thread turns redirection off and asks for the system directory, a second thread asks
// meanwhile, and the first turns it on again and asks once more. On 64-bit Windows the journal
// reads redirected 0, 1, 1 for the three questions.
TEST(FileSystemRedirection, IsPerThreadAndOnlyOn64BitWindows)
{
    for (bool windows64 : {true, false}) {
        winsim::MachineConfig config;
        config.windows64 = windows64;
        winsim::Machine machine(config);
        std::vector<std::string> seen;
        RunProgram(machine, [&seen] {
            WCHAR directory[MAX_PATH] = {};
            // Gives "switch 1" where the call works and "switch 0" on 32-bit Windows, where there
            // is nothing to switch.
            seen.push_back("switch " + std::to_string(Wow64EnableWow64FsRedirection(FALSE)));
            GetSystemDirectoryW(directory, MAX_PATH);
            seen.push_back(winsim::Narrow(directory));
            HANDLE other = CreateThread(
                nullptr, 0,
                [](LPVOID) -> DWORD {
                    WCHAR unused[MAX_PATH] = {};
                    GetSystemDirectoryW(unused, MAX_PATH);
                    return 0;
                },
                nullptr, 0, nullptr);
            // Waiting here fixes the order of the journal: the other thread asks while redirection
            // is still off in this one.
            WaitForSingleObject(other, INFINITE);
            CloseHandle(other);
            Wow64EnableWow64FsRedirection(TRUE);
            GetSystemDirectoryW(directory, MAX_PATH);
        });
        // The returned path is the same on both systems; redirection shows up in the journal line
        // and not in the name.
        EXPECT_EQ(seen, (std::vector<std::string>{std::string("switch ") + (windows64 ? "1" : "0"),
                                                  "C:\\Windows\\system32"}));
        // On 32-bit Windows the two switch calls leave no journal line, so just the three
        // directory questions remain.
        const std::vector<std::string> expected =
            windows64 ? std::vector<std::string>{"fs-redirection enabled=0", "GetSystemDirectory redirected=0",
                                                 "GetSystemDirectory redirected=1", "fs-redirection enabled=1",
                                                 "GetSystemDirectory redirected=1"}
                      : std::vector<std::string>(3, "GetSystemDirectory redirected=0");
        EXPECT_EQ(machine.journal.Texts({"fs-redirection", "GetSystemDirectory"}), expected);
    }
}

TEST(SystemFolders, SizesAndTheSpecialFoldersOfA32BitProgram)
{
    for (bool windows64 : {true, false}) {
        winsim::MachineConfig config;
        config.windows64 = windows64;
        winsim::Machine machine(config);
        WCHAR small[5] = {};
        // A buffer that is too small gets the size needed, terminator included:
        // "C:\Windows\system32" has 19 characters, so the answer is 20.
        EXPECT_EQ(GetSystemDirectoryW(small, 5), 20u);
        WCHAR folder[MAX_PATH] = {};
        // On success the count leaves the terminator out: "C:\Windows" has 10 characters.
        EXPECT_EQ(GetWindowsDirectoryW(folder, MAX_PATH), 10u);
        EXPECT_EQ(std::wstring(folder), L"C:\\Windows");
        ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILES_COMMON, TRUE));
        EXPECT_EQ(std::wstring(folder), windows64 ? L"C:\\Program Files (x86)\\Common Files"
                                                  : L"C:\\Program Files\\Common Files");
        // A fault that returns true makes the same call fail, although it has just succeeded.
        machine.faults["SHGetSpecialFolderPathW"] = [](winsim::Process&) { return true; };
        EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILES_COMMON, TRUE));
    }
}

// Keys from a program of session 1 on the user's desktop.
void Type(winsim::Machine& machine, std::vector<std::pair<BYTE, bool>> keys)
{
    RunProgram(machine, [keys] {
        for (const auto& [key, up] : keys) {
            keybd_event(key, 0, up ? KEYEVENTF_KEYUP : 0, 0);
        }
    });
}

// Looks on the user's desktop of the first session. A null title accepts any title, while an empty
// one demands that the window has none. A window that exists but is hidden counts as not found.
HWND VisibleWindow(winsim::Machine& machine, const wchar_t* className, const wchar_t* title)
{
    winsim::Window* window = machine.FindWindowByClass(className, machine.FirstSession().userDesktop.get());
    if (window == nullptr || !window->Visible() || (title != nullptr && window->title != title)) {
        return nullptr;
    }
    return window->handle;
}

// Sticky means that the switcher is still there after the modifiers have been released. The next
// program's keys therefore reach an open switcher: Tab moves on to Editor and Enter activates it.
TEST(Switchers, CtrlAltTabAndCtrlWinTabOpenStickySwitchersThatTabEnterAndEscapeDrive)
{
    winsim::Machine machine;
    for (const wchar_t* title : {L"Mail", L"Editor"}) {
        winsim::ProgramWindowOptions options;
        options.title = title;
        winsim::CreateProgramWindow(options);
    }
    Type(machine, {{VK_CONTROL, false}, {VK_MENU, false}, {VK_TAB, false}, {VK_TAB, true}, {VK_MENU, true},
                   {VK_CONTROL, true}});
    EXPECT_NE(VisibleWindow(machine, L"TaskSwitcherWnd", nullptr), nullptr);
    Type(machine, {{VK_TAB, false}, {VK_TAB, true}, {VK_RETURN, false}, {VK_RETURN, true}});
    EXPECT_EQ(VisibleWindow(machine, L"TaskSwitcherWnd", nullptr), nullptr);

    Type(machine, {{VK_CONTROL, false}, {VK_LWIN, false}, {VK_TAB, false}, {VK_TAB, true}, {VK_LWIN, true},
                   {VK_CONTROL, true}});
    EXPECT_NE(VisibleWindow(machine, L"Flip3D", L""), nullptr);
    // Escape closes the switcher without choosing, so the expected journal has no activate line
    // after this close.
    Type(machine, {{VK_ESCAPE, false}, {VK_ESCAPE, true}});
    EXPECT_EQ(VisibleWindow(machine, L"Flip3D", L""), nullptr);

    // Without composition the same keys open no Flip3D and leave no shell line. The Win+D that
    // follows still works, which shows that the keys do arrive.
    winsim::SetCompositionEnabled(machine, false);
    Type(machine, {{VK_CONTROL, false}, {VK_LWIN, false}, {VK_TAB, false}, {VK_TAB, true}, {VK_LWIN, true},
                   {VK_CONTROL, true}, {VK_LWIN, false}, {'D', false}, {'D', true}, {VK_LWIN, true}});
    EXPECT_EQ(VisibleWindow(machine, L"Flip3D", nullptr), nullptr);
    EXPECT_EQ(machine.journal.Texts({"shell"}),
              (std::vector<std::string>{
                  "shell action=switcher-open form=classic",
                  "shell action=switcher-next window=Editor",
                  "shell action=switcher-close form=classic",
                  "shell action=activate window=Editor",
                  "shell action=switcher-open form=flip3d",
                  "shell action=switcher-close form=flip3d",
                  "shell action=show-desktop",
              }));
}

// The keys come from the user's desktop, which a locked session has taken out of input. The first
// one, Ctrl (17), is journalled as dropped, and no switcher opens.
TEST(Switchers, KeysFromADesktopWithoutInputGoNowhere)
{
    winsim::Machine machine;
    machine.FirstSession().Lock();
    Type(machine, {{VK_CONTROL, false}, {VK_MENU, false}, {VK_TAB, false}, {VK_TAB, true}, {VK_MENU, true},
                   {VK_CONTROL, true}});
    EXPECT_EQ(machine.journal.Texts({"key"}).front(), "key vk=17 up=0 dropped=1");
    EXPECT_TRUE(machine.journal.Texts({"shell"}).empty());
    EXPECT_EQ(winsim::Switcher(machine).form, winsim::SwitcherForm::None);
}

// The 700 ms delay is set before the launch: after 650 ms there is no window yet, after 750 ms
// there is.
TEST(Programs, TheKeyboardOpensLateAndClosesOnScCloseThePanelTogglesOnItsMessage)
{
    winsim::Machine machine;
    winsim::OnScreenKeyboard(machine).windowDelayMs = 700;
    winsim::Process* keyboard = machine.Launch(OSK, &machine.FirstSession(), nullptr, false);
    machine.Run(650);
    EXPECT_EQ(VisibleWindow(machine, L"OSKMainClass", nullptr), nullptr);
    machine.Run(100);
    HWND window = VisibleWindow(machine, L"OSKMainClass", L"On-Screen Keyboard");
    ASSERT_NE(window, nullptr);
    RECT rect = {};
    GetWindowRect(window, &rect);
    // Half of 1280 minus 1000 is 140, so the keyboard sits in the middle, with its lower edge at
    // 800.
    EXPECT_EQ(rect.left, (1280 - 1000) / 2);
    EXPECT_EQ(rect.bottom, 800);
    PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    machine.Run(10);
    EXPECT_TRUE(IsIconic(window));
    // Closing the window also ends the process, which the checks on a later start rely on.
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    machine.Run(10);
    EXPECT_TRUE(keyboard->ended);

    HWND panel = winsim::StartInputPanel(machine, false);
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(IsWindowVisible(panel));
    // Registering the same text gives the same message number in any program, so the panel
    // recognises the message by its name. It was hidden before, so this shows it.
    PostMessageW(panel, RegisterWindowMessageW(L"TabletInputPanelDeskBandClicked"), 0, 0);
    machine.Run(10);
    EXPECT_TRUE(IsWindowVisible(panel));
}

struct SecondStartCase {
    const char* name;
    int show;   // what the user did to the running keyboard
};

// osk.exe runs once per desktop: a second start on the same desktop brings the running keyboard
// up (restored and shown) and ends at once; on another desktop it opens a keyboard of its own.
TEST(Programs, TheKeyboardRunsOncePerDesktopAndASecondStartBringsItUp)
{
    // In the first case the window is already up; the other two make the second start undo a
    // minimise or a hide.
    const SecondStartCase cases[] = {
        {"shown", SW_SHOW}, {"minimised", SW_MINIMIZE}, {"hidden", SW_HIDE}};
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::Session& session = machine.FirstSession();
        HWND first = winsim::StartOnScreenKeyboard(machine);
        ASSERT_NE(first, nullptr) << c.name;
        // Puts the running keyboard into the state of the case before the second start finds it.
        ShowWindow(first, c.show);
        winsim::Process* second = machine.Launch(OSK, &session, nullptr, false);
        ASSERT_NE(second, nullptr) << c.name;
        machine.Run(1000);
        EXPECT_TRUE(second->ended) << c.name;
        EXPECT_EQ(second->exitCode, 0u) << c.name;
        EXPECT_TRUE(IsWindowVisible(first)) << c.name;
        EXPECT_FALSE(IsIconic(first)) << c.name;
        // Counts the keyboard windows on the user's desktop, in case the second start opened one
        // of its own beside the first.
        int keyboards = 0;
        for (winsim::Window* window : machine.TopLevelWindows(session.userDesktop.get())) {
            keyboards += window->className == L"OSKMainClass" ? 1 : 0;
        }
        EXPECT_EQ(keyboards, 1) << c.name;
        // A single line: the first start leaves none, and the second one reports that it found a
        // keyboard running.
        EXPECT_EQ(machine.journal.Texts({"osk single-instance"}),
                  std::vector<std::string>{"osk single-instance desktop=Default"})
            << c.name;
        // The logon desktop is another desktop: a keyboard of its own.
        EXPECT_NE(winsim::StartOnScreenKeyboard(machine, &session, session.logonDesktop.get()), nullptr) << c.name;
        // Once the first one has ended, a start opens a new keyboard.
        PostMessageW(first, WM_SYSCOMMAND, SC_CLOSE, 0);
        machine.Run(10);
        EXPECT_NE(winsim::StartOnScreenKeyboard(machine), nullptr) << c.name;
    }
}

// The list records the arguments as passed, so a null pointer stays apart from an empty string.
// Calls that fail through a fault or a bad size are listed too.
TEST(ShellRequests, EveryCallIsListedAsMadeAlsoWhenItFails)
{
    winsim::Machine machine;
    // The fault looks at the file of each call, so just the second launch fails.
    machine.faults["ShellExecuteW"] = [](const winsim::FaultCall& call) { return call.detail == "C:\\fail.exe"; };
    // An arbitrary value, since the test asks only that the owner is recorded unchanged.
    HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    RunProgram(machine, [owner] {
        ShellExecuteW(nullptr, L"open", L"C:\\Windows\\explorer.exe", OSK.c_str(), nullptr, SW_SHOW);
        ShellExecuteW(owner, nullptr, L"C:\\fail.exe", L"", L"C:\\Temp", SW_HIDE);
        SHELLEXECUTEINFOW info = {};
        info.cbSize = sizeof(info);
        // Asks for a process handle in return, which the caller then owns and has to close.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = OSK.c_str();
        info.lpDirectory = L"C:\\Windows";
        info.nShow = SW_SHOWNORMAL;
        ShellExecuteExW(&info);
        // The handle stays null when no process was started, and there is then nothing to close.
        if (info.hProcess != nullptr) {
            CloseHandle(info.hProcess);
        }
        info.cbSize = 0;   // refused: still listed
        ShellExecuteExW(&info);
    });
    const auto& requests = winsim::ShellRequests(machine);
    // Stops the test here if a request is missing, before the indexing below would run past the
    // end.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].function, "ShellExecuteW");
    EXPECT_EQ(requests[0].process, L"app.exe");
    EXPECT_EQ(requests[0].owner, nullptr);
    EXPECT_EQ(requests[0].verb, std::optional<std::wstring>(L"open"));
    EXPECT_EQ(requests[0].file, std::optional<std::wstring>(L"C:\\Windows\\explorer.exe"));
    EXPECT_EQ(requests[0].parameters, std::optional<std::wstring>(OSK));
    EXPECT_EQ(requests[0].directory, std::nullopt);
    EXPECT_EQ(requests[0].show, SW_SHOW);
    EXPECT_EQ(requests[1].owner, owner);
    EXPECT_EQ(requests[1].verb, std::nullopt);
    // An empty parameter string was passed, so an empty string is expected, unlike the verb above,
    // which was null.
    EXPECT_EQ(requests[1].parameters, std::optional<std::wstring>(L""));
    EXPECT_EQ(requests[1].directory, std::optional<std::wstring>(L"C:\\Temp"));
    EXPECT_EQ(requests[1].show, SW_HIDE);
    EXPECT_EQ(requests[2].function, "ShellExecuteExW");
    EXPECT_EQ(requests[2].size, sizeof(SHELLEXECUTEINFOW));
    EXPECT_EQ(requests[2].mask, static_cast<ULONG>(SEE_MASK_NOCLOSEPROCESS));
    EXPECT_EQ(requests[2].parameters, std::nullopt);
    EXPECT_EQ(requests[2].directory, std::optional<std::wstring>(L"C:\\Windows"));
    EXPECT_EQ(requests[2].show, SW_SHOWNORMAL);
    // The size is listed as the caller gave it, even though this size is the reason for the
    // refusal.
    EXPECT_EQ(requests[3].size, 0u);
}

}  // namespace
