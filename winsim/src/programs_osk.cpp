// osk.exe, the on-screen keyboard, as the programs see it: a window of class "OSKMainClass" that
// appears some time after the start and closes on SC_CLOSE; one keyboard per desktop.
#include <winsim/sim_programs.h>

#include "shell_internal.h"

#include <map>

namespace winsim {

namespace {

constexpr WCHAR KEYBOARD_CLASS[] = L"OSKMainClass";
constexpr UINT_PTR HANG_TIMER = 1;

// The keyboard that runs on each desktop.
struct RunningKeyboards {
    std::map<Desktop*, Process*> byDesktop;
};

void Hang()
{
    Sleep(INFINITE);
}

LRESULT CALLBACK KeyboardProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (message == WM_TIMER && wParam == HANG_TIMER) {
        Hang();
    }
    // SC_CLOSE reaches WM_CLOSE through the default handling.
    const uint64_t closeDelay = OnScreenKeyboard(M()).closeDelayMs;
    if (message == WM_CLOSE && closeDelay > 0) {
        Sleep(static_cast<DWORD>(closeDelay));
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A second start on a desktop brings the keyboard that runs there up (restored and shown) and
// ends at once, without a window of its own.
bool HandedToRunningKeyboard()
{
    Process& self = CurrentProcess();
    auto& running = M().extensions.Get<RunningKeyboards>().byDesktop;
    auto found = running.find(self.desktop);
    if (found != running.end() && found->second != &self && !found->second->ended) {
        Process* owner = found->second;
        for (Window* window : M().TopLevelWindows(self.desktop)) {
            if (window->process == owner && window->className == KEYBOARD_CLASS) {
                ShowWindow(window->handle, window->Iconic() ? SW_RESTORE : SW_SHOW);
            }
        }
        M().journal.Add("osk single-instance", {{"desktop", Narrow(self.desktop->name)}});
        return true;
    }
    running[self.desktop] = &self;
    return false;
}

int KeyboardMain()
{
    if (HandedToRunningKeyboard()) {
        return 0;
    }
    const OnScreenKeyboardSettings settings = OnScreenKeyboard(M());
    // The keyboard takes a while to start before its window shows.
    Sleep(static_cast<DWORD>(settings.windowDelayMs));
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = KeyboardProcedure;
    windowClass.lpszClassName = KEYBOARD_CLASS;
    RegisterClassExW(&windowClass);
    const int x = (static_cast<int>(M().display.width) - settings.width) / 2;
    const int y = static_cast<int>(M().display.height) - settings.height;
    HWND window = CreateWindowExW(0, KEYBOARD_CLASS, L"On-Screen Keyboard", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y,
                                  settings.width, settings.height, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        return 1;
    }
    if (settings.hangAfterMs == 0) {
        Hang();
    } else if (settings.hangAfterMs != UINT64_MAX) {
        SetTimer(window, HANG_TIMER, static_cast<UINT>(settings.hangAfterMs), nullptr);
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

void SetUpKeyboard(Machine& machine) { machine.programs[L"osk.exe"] = &KeyboardMain; }

MachineSetup keyboardSetup(&SetUpKeyboard);

}  // namespace

OnScreenKeyboardSettings& OnScreenKeyboard(Machine& machine) { return machine.extensions.Get<OnScreenKeyboardSettings>(); }

HWND StartOnScreenKeyboard(Machine& machine, Session* session, Desktop* desktop)
{
    Session* target = session != nullptr ? session : &machine.FirstSession();
    Desktop* place = desktop != nullptr ? desktop : target->userDesktop.get();
    Process* process = machine.Launch(machine.config.systemDirectory + L"\\osk.exe", target, place, false);
    if (process == nullptr) {
        return nullptr;
    }
    HWND found = nullptr;
    machine.RunUntil([&] {
        for (Window* window : machine.TopLevelWindows(place)) {
            if (window->process == process && window->className == KEYBOARD_CLASS) {
                found = window->handle;
                return true;
            }
        }
        return false;
    }, OnScreenKeyboard(machine).windowDelayMs + 1000);
    return found;
}

}  // namespace winsim
