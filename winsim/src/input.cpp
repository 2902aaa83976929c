// Synthesised keystrokes and the part of the shell that answers them: the two window switchers
// and "show the desktop". The shell of a session decides at once what a key means (so that the
// keys of one burst see each other's effect, as Windows' input queue does) and its programs,
// explorer.exe and dwm.exe, show and hide the switcher windows on their own threads a moment
// later.
#include <winsim/sim_shell.h>

#include "state.h"

#include <algorithm>

namespace winsim {

namespace {

// Thread messages from the input side to the shell's programs.
constexpr UINT SHELL_SHOW_SWITCHER = WM_APP + 0x51;
constexpr UINT SHELL_HIDE_SWITCHER = WM_APP + 0x52;
constexpr UINT SHELL_RAISE_WINDOW = WM_APP + 0x53;

constexpr WCHAR CLASSIC_CLASS[] = L"TaskSwitcherWnd";
constexpr WCHAR CLASSIC_TITLE[] = L"Task Switching";
constexpr WCHAR FLIP3D_CLASS[] = L"Flip3D";

struct SessionShell {
    std::set<BYTE> keysDown;
    Process* explorer = nullptr;     // owns the classic switcher
    Process* dwm = nullptr;          // owns the three-dimensional one
    SwitcherForm open = SwitcherForm::None;
    std::vector<HWND> entries;
    size_t selected = 0;
};

SessionShell& ShellOf(Session& session) { return session.extensions.Get<SessionShell>(); }

std::string FormName(SwitcherForm form) { return form == SwitcherForm::Flip3D ? "flip3d" : "classic"; }

std::string WindowName(HWND handle)
{
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        return "?";
    }
    return Narrow(window->title.empty() ? window->className : window->title);
}

LRESULT CALLBACK SwitcherProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

// Main thread of explorer.exe or dwm.exe in a session: shows and hides its form of the switcher.
int ShellProgramMain(SwitcherForm form)
{
    const bool flip3D = form == SwitcherForm::Flip3D;
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = SwitcherProcedure;
    windowClass.lpszClassName = flip3D ? FLIP3D_CLASS : CLASSIC_CLASS;
    RegisterClassExW(&windowClass);
    HWND shown = nullptr;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd != nullptr) {
            DispatchMessageW(&message);
            continue;
        }
        if (message.message == SHELL_SHOW_SWITCHER && shown == nullptr) {
            shown = CreateWindowExW(0, windowClass.lpszClassName, flip3D ? L"" : CLASSIC_TITLE, WS_POPUP | WS_VISIBLE,
                                    0, 0, static_cast<int>(M().display.width), static_cast<int>(M().display.height),
                                    nullptr, nullptr, nullptr, nullptr);
        } else if (message.message == SHELL_HIDE_SWITCHER && shown != nullptr) {
            DestroyWindow(shown);
            shown = nullptr;
        } else if (message.message == SHELL_RAISE_WINDOW) {
            HWND target = reinterpret_cast<HWND>(message.wParam);
            auto& order = S().zOrder;
            auto found = std::find(order.begin(), order.end(), target);
            if (found != order.end() && WindowOf(target) != nullptr) {
                order.erase(found);
                order.push_back(target);
            }
        }
    }
    return 0;
}

Process& ShellProgram(Session& session, SwitcherForm form)
{
    SessionShell& shell = ShellOf(session);
    Process*& program = form == SwitcherForm::Flip3D ? shell.dwm : shell.explorer;
    if (program == nullptr || program->ended) {
        ProcessOptions options;
        options.image = form == SwitcherForm::Flip3D ? M().config.systemDirectory + L"\\dwm.exe"
                                                     : M().config.windowsDirectory + L"\\explorer.exe";
        options.session = &session;
        options.desktop = session.userDesktop.get();
        options.main = [form] { return ShellProgramMain(form); };
        program = &M().StartProcess(options);
        // The shell's programs run long before anything asks them for a switcher: their queue
        // is there by the time the first command is posted.
        program->mainThread->hasMessageQueue = true;
    }
    return *program;
}

void Tell(Session& session, SwitcherForm form, UINT command, WPARAM wParam = 0)
{
    Process& program = ShellProgram(session, form);
    PostThreadMessageW(program.mainThread->id, command, wParam, 0);
}

// The windows a switcher offers: the visible top-level windows of the user's desktop, front
// first, without the shell's own.
std::vector<HWND> SwitchableWindows(Session& session)
{
    SessionShell& shell = ShellOf(session);
    std::vector<HWND> result;
    for (Window* window : M().TopLevelWindows(session.userDesktop.get())) {
        if (window->Visible() && window->process != shell.explorer && window->process != shell.dwm) {
            result.push_back(window->handle);
        }
    }
    return result;
}

void Open(Session& session, SwitcherForm form)
{
    SessionShell& shell = ShellOf(session);
    shell.open = form;
    shell.entries = SwitchableWindows(session);
    // As with Alt+Tab, the first press already moves past the window in front.
    shell.selected = shell.entries.size() > 1 ? 1 : 0;
    M().journal.Add("shell", {{"action", "switcher-open"}, {"form", FormName(form)}});
    Tell(session, form, SHELL_SHOW_SWITCHER);
}

void Advance(Session& session)
{
    SessionShell& shell = ShellOf(session);
    if (!shell.entries.empty()) {
        shell.selected = (shell.selected + 1) % shell.entries.size();
    }
    M().journal.Add("shell", {{"action", "switcher-next"},
                              {"window", shell.entries.empty() ? "" : WindowName(shell.entries[shell.selected])}});
}

void Close(Session& session, HWND activate)
{
    SessionShell& shell = ShellOf(session);
    SwitcherForm form = shell.open;
    shell.open = SwitcherForm::None;
    shell.entries.clear();
    M().journal.Add("shell", {{"action", "switcher-close"}, {"form", FormName(form)}});
    Tell(session, form, SHELL_HIDE_SWITCHER);
    if (activate != nullptr && WindowOf(activate) != nullptr) {
        M().journal.Add("shell", {{"action", "activate"}, {"window", WindowName(activate)}});
        Tell(session, form, SHELL_RAISE_WINDOW, reinterpret_cast<WPARAM>(activate));
    }
}

HWND Selected(Session& session)
{
    SessionShell& shell = ShellOf(session);
    return shell.entries.empty() ? nullptr : shell.entries[shell.selected];
}

bool AnyDown(const std::set<BYTE>& keys, std::initializer_list<BYTE> wanted)
{
    return std::any_of(wanted.begin(), wanted.end(), [&keys](BYTE key) { return keys.count(key) != 0; });
}

// What the shell makes of one key. The switchers opened with Ctrl stay open when the keys are
// released; Tab moves their selection, Enter activates it, Escape dismisses them.
void ShellKey(Session& session, BYTE key, bool up)
{
    SessionShell& shell = ShellOf(session);
    if (up) {
        shell.keysDown.erase(key);
        return;
    }
    shell.keysDown.insert(key);
    const bool ctrl = AnyDown(shell.keysDown, {VK_CONTROL, VK_LCONTROL, VK_RCONTROL});
    const bool alt = AnyDown(shell.keysDown, {VK_MENU, VK_LMENU, VK_RMENU});
    const bool win = AnyDown(shell.keysDown, {VK_LWIN, VK_RWIN});
    switch (key) {
    case VK_TAB:
        if (shell.open != SwitcherForm::None) {
            Advance(session);
        } else if (ctrl && alt) {
            Open(session, SwitcherForm::Classic);
        } else if (ctrl && win && CompositionEnabled(M())) {
            Open(session, SwitcherForm::Flip3D);
        }
        break;
    case VK_RETURN:
        if (shell.open != SwitcherForm::None) {
            Close(session, Selected(session));
        }
        break;
    case VK_ESCAPE:
        if (shell.open != SwitcherForm::None) {
            Close(session, nullptr);
        }
        break;
    case 'D':
        if (win && shell.open == SwitcherForm::None) {
            M().journal.Add("shell", {{"action", "show-desktop"}});
        }
        break;
    default:
        break;
    }
}

}  // namespace

SwitcherStatus Switcher(Machine& machine, Session* session)
{
    SessionShell& shell = ShellOf(session != nullptr ? *session : machine.FirstSession());
    return SwitcherStatus{shell.open, shell.entries.empty() ? nullptr : shell.entries[shell.selected], shell.entries};
}

void UserOpensSwitcher(Machine& machine, SwitcherForm form, Session* session)
{
    Session& target = session != nullptr ? *session : machine.FirstSession();
    if (ShellOf(target).open == SwitcherForm::None && form != SwitcherForm::None) {
        Open(target, form);
    }
}

void UserPicksWindow(Machine& machine, HWND window, Session* session)
{
    Session& target = session != nullptr ? *session : machine.FirstSession();
    if (ShellOf(target).open != SwitcherForm::None) {
        Close(target, window);
    }
}

void UserDismissesSwitcher(Machine& machine, Session* session)
{
    Session& target = session != nullptr ? *session : machine.FirstSession();
    if (ShellOf(target).open != SwitcherForm::None) {
        Close(target, nullptr);
    }
}

}  // namespace winsim

using namespace winsim;

extern "C" void WINAPI keybd_event(BYTE virtualKey, BYTE scanCode, DWORD flags, ULONG_PTR extraInfo)
{
    Thread& self = *Self();
    Session& session = *self.process->session;
    const bool up = (flags & KEYEVENTF_KEYUP) != 0;
    // Input goes to the desktop that takes it; a program on another desktop types into nothing.
    const bool delivered = self.desktop == session.inputDesktop;
    std::vector<std::pair<std::string, std::string>> fields = {{"vk", std::to_string(virtualKey)},
                                                              {"up", up ? "1" : "0"}};
    if (scanCode != 0) {
        fields.push_back({"scan", std::to_string(scanCode)});
    }
    if ((flags & ~static_cast<DWORD>(KEYEVENTF_KEYUP)) != 0) {
        fields.push_back({"flags", std::to_string(flags)});
    }
    if (extraInfo != 0) {
        fields.push_back({"extra", std::to_string(extraInfo)});
    }
    if (!delivered) {
        fields.push_back({"dropped", "1"});
    }
    M().journal.Add("key", fields);
    if (delivered && self.desktop == session.userDesktop.get()) {
        ShellKey(session, virtualKey, up);
    }
}
