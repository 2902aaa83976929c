// User Interface Privilege Isolation between an ordinary program and an elevated one: below
// WM_USER as from WM_USER up, a lower integrity level reaches a higher one only with the few
// harmless reads that always pass and with what the receiver let through its filter.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>

#include "support/Programs.h"

namespace {

constexpr UINT WM_SETTEXT_ID = 0x000C;
constexpr UINT WM_GETTEXT_ID = 0x000D;
constexpr UINT WM_GETTEXTLENGTH_ID = 0x000E;

struct Delivery {
    const char* name;
    UINT message;
    WPARAM wParam;
    bool fromUser;   // an ordinary program's post reaches the elevated window
};

TEST(IntegrityLevels, AnOrdinaryProgramReachesAnElevatedWindowOnlyWithHarmlessReadsAndAllowedMessages)
{
    winsim::Machine machine;
    const UINT allowed = RegisterWindowMessageW(L"winsim test allowed below");
    std::vector<UINT> received;
    winsim::ProgramWindowOptions options;
    options.image = L"C:\\test\\elevated.exe";
    options.className = L"ElevatedWindow";
    options.elevated = true;
    options.visible = false;
    options.handler = [&received](HWND, UINT message, WPARAM, LPARAM, bool& handled) -> LRESULT {
        if (message != WM_NCCREATE && message != WM_CREATE && message != WM_SHOWWINDOW) {
            received.push_back(message);
            handled = true;
        }
        return 0;
    };
    HWND window = winsim::CreateProgramWindow(options);
    machine.Run(1);
    machine.ActAs(machine.FindWindowRecord(window)->process);
    ChangeWindowMessageFilter(allowed, MSGFLT_ADD);
    ChangeWindowMessageFilter(WM_SETTEXT_ID, MSGFLT_ADD);
    machine.ActAs(nullptr);
    received.clear();

    const Delivery cases[] = {
        {"WM_CLOSE", WM_CLOSE, 0, false},
        {"WM_COMMAND 105", WM_COMMAND, 105, false},
        {"WM_SYSCOMMAND SC_CLOSE", WM_SYSCOMMAND, SC_CLOSE, false},
        {"WM_TIMER", WM_TIMER, 1, false},
        {"WM_QUERYENDSESSION", WM_QUERYENDSESSION, 0, false},
        {"WM_USER+1", WM_USER + 1, 0, false},
        {"WM_NULL", WM_NULL, 0, true},
        {"WM_GETTEXT", WM_GETTEXT_ID, 0, true},
        {"WM_GETTEXTLENGTH", WM_GETTEXTLENGTH_ID, 0, true},
        {"WM_SETTEXT, let through the filter", WM_SETTEXT_ID, 0, true},
        {"registered, let through the filter", allowed, 0, true},
    };
    for (const auto& c : cases) {
        received.clear();
        SetLastError(0);
        BOOL posted = tavik::test::PostAsUser(machine, window, c.message, c.wParam, 0);
        machine.Run(1);
        EXPECT_EQ(posted, c.fromUser ? TRUE : FALSE) << c.name;
        EXPECT_EQ(received, c.fromUser ? std::vector<UINT>{c.message} : std::vector<UINT>{}) << c.name;
        // Sent messages are refused the same way.
        received.clear();
        tavik::test::SendAsUser(machine, window, c.message, c.wParam, 0);
        EXPECT_EQ(received, c.fromUser ? std::vector<UINT>{c.message} : std::vector<UINT>{}) << c.name << " (sent)";
        // An elevated peer and the system reach the window with every one of them.
        received.clear();
        EXPECT_TRUE(tavik::test::PostAsAdministrator(machine, window, c.message, c.wParam, 0)) << c.name;
        EXPECT_TRUE(PostMessageW(window, c.message, c.wParam, 0)) << c.name;
        machine.Run(1);
        EXPECT_EQ(received, (std::vector<UINT>{c.message, c.message})) << c.name << " (elevated)";
    }
}

}  // namespace
