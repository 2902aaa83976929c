// The programs' external interfaces as another program sees them, and the driver's own
// stand-in for the on-screen keyboard.
#pragma once
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wine_driver {

inline constexpr wchar_t AGENT_CLASS[] = L"Vantor Orla HotKey Ctrl Class";
inline constexpr wchar_t AGENT_TITLE[] = L"Vantor Orla HotKey Ctrl Window";
inline constexpr wchar_t LOGON_CLASS[] = L"Vantor Orla HotKey Logon Class";
inline constexpr wchar_t LOGON_TITLE[] = L"Vantor Orla HotKey Logon Window";
inline constexpr wchar_t AGENT_INSTANCE_EVENT[] = L"Vantor Orla Hotkey Ctrl Event";
inline constexpr wchar_t LOGON_INSTANCE_EVENT[] = L"Vantor Orla Hotkey Logon Event";
inline constexpr wchar_t HOTKEY_MESSAGE[] = L"VantorAcpiHotkeyEvent";
inline constexpr wchar_t DEFAULT_ORIENTATION_MESSAGE[] = L"Default Screen Orientation Request To Tavik";
inline constexpr wchar_t KEYBOARD_CLASS[] = L"OSKMainClass";
// The bare program that the footprints are compared with (tests/wine/BareWindow.cpp).
inline constexpr wchar_t BARE_CLASS[] = L"Bare Hidden Window Class";
inline constexpr int MENU_ID = 109;
inline constexpr int EXIT_COMMAND = 105;

struct Paths {
    std::wstring agent;
    std::wstring logon;
    std::wstring bare;
    // Whether the programs are to run under WOW64 (32-bit programs on 64-bit Windows); unknown
    // when the run script did not say.
    std::optional<bool> wow64;
    // Holds in each default-orientation flood of the agent checks.
    int floodCount = 100000;
    std::wstring recorder;     // optional: TavikRecord, and the file it records into
    std::wstring recordFile;
};

// "Global\TavikEvent_Session<id>_<user>" for the driver's own session, which is the
// programs' session too.
std::wstring HandoffEventName();

// A top-level window of class "OSKMainClass" owned by the driver, shown as `show` says
// (SW_SHOWNOACTIVATE, SW_SHOWMINNOACTIVE or SW_HIDE). It closes on WM_SYSCOMMAND / SC_CLOSE, as
// the real keyboard does, and counts those requests.
class KeyboardWindow {
public:
    explicit KeyboardWindow(int show = SW_SHOWNOACTIVATE);
    ~KeyboardWindow();
    KeyboardWindow(const KeyboardWindow&) = delete;
    KeyboardWindow& operator=(const KeyboardWindow&) = delete;

    HWND Handle() const { return window_; }
    bool Open() const { return window_ != nullptr && IsWindow(window_); }
    int CloseRequests() const;
    // NowMicroseconds() when the first SC_CLOSE arrived, 0 before.
    uint64_t FirstCloseRequestAt() const;
    // Pumps until the window has closed or `milliseconds` have passed.
    bool WaitClosed(DWORD milliseconds);

private:
    HWND window_ = nullptr;
};

}  // namespace wine_driver
