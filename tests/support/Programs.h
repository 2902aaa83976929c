// Starting our programs and the platform's actors on a simulated machine.
#pragma once
#include <windows.h>
#include <winsim/sim.h>

#include <gtest/gtest.h>

#include "common/HotkeyCodes.h"
#include "support/Journal.h"

#include <string>
#include <vector>

namespace tavik::test {

constexpr wchar_t AGENT_IMAGE[] = L"C:\\Program Files\\Vantor\\Tavik\\TavikCtrl.exe";
constexpr wchar_t LOGON_IMAGE[] = L"C:\\Program Files\\Vantor\\Tavik\\TavikLogon.exe";
constexpr wchar_t AGENT_CLASS[] = L"Vantor Orla HotKey Ctrl Class";
constexpr wchar_t AGENT_TITLE[] = L"Vantor Orla HotKey Ctrl Window";
constexpr wchar_t LOGON_CLASS[] = L"Vantor Orla HotKey Logon Class";

// Starts TavikCtrl elevated on the user desktop of `session` (session 1 by default), as the
// session's user or, elevated over the shoulder, as the administrator `account`.
winsim::Process& StartAgent(winsim::Machine& machine, winsim::Session* session = nullptr,
                            const std::wstring& account = std::wstring());
// Starts TavikLogon elevated on the logon desktop of `session`.
winsim::Process& StartLogon(winsim::Machine& machine, winsim::Session* session = nullptr);

// The agent's hidden window in `session`, or null.
HWND AgentWindow(winsim::Machine& machine, winsim::Session* session = nullptr);

// The hotkey service of a session: a process of the signed-in user, not elevated, that
// broadcasts "VantorAcpiHotkeyEvent" to the top-level windows of the user's desktop.
void BroadcastHotkey(winsim::Machine& machine, int code, winsim::Session* session = nullptr);
// The hotkey service in the mode that sends the broadcast instead of posting it: each top-level
// window gets the message in turn, and the service waits for every answer. Returns at once; the
// sending thread runs as the machine runs.
void SendHotkeyBroadcast(winsim::Machine& machine, int code, winsim::Session* session = nullptr);

// Ends TavikCtrl or TavikLogon as it is ended in use: WM_CLOSE to its window from an elevated
// program of its session, then runs the machine until the process has ended, for at most
// `withinMs` of virtual time. Whether it ended; what it held then is in program.leaksAtExit.
bool EndProgram(winsim::Machine& machine, winsim::Process& program, uint64_t withinMs = 5'000);

// Posts or sends a message from an ordinary (not elevated) program of the session's user.
BOOL PostAsUser(winsim::Machine& machine, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                winsim::Session* session = nullptr);
LRESULT SendAsUser(winsim::Machine& machine, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                   winsim::Session* session = nullptr);
// Posts from an elevated program of the session's user, the way an ordinary user cannot: what
// ends the elevated agent from outside (besides the session's end) must come from such a peer.
BOOL PostAsAdministrator(winsim::Machine& machine, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                         winsim::Session* session = nullptr);

// Side-by-side listing of an expected and an actual sequence, for failure messages.
std::string SideBySide(const std::vector<std::string>& expected, const std::vector<std::string>& actual);
::testing::AssertionResult SameSequence(const std::vector<std::string>& expected,
                                        const std::vector<std::string>& actual);

// Whether `program` ended holding exactly `held`, in any order: what it had not given back when
// its process ended, which Windows then closes for it. A mismatch lists both.
::testing::AssertionResult HeldAtExit(const winsim::Process& program, std::vector<std::string> held);

}  // namespace tavik::test

// Compares a journal selection with a table, printing both side by side on a mismatch;
// more context can be streamed after it: EXPECT_SEQUENCE(expected, actual) << caseName.
#define EXPECT_SEQUENCE(expected, actual) EXPECT_TRUE(::tavik::test::SameSequence((expected), (actual)))
// A program gave back everything it held before its process ended; a failure lists what it kept.
// More context can be streamed after it: EXPECT_NO_LEAKS(agent) << caseName.
#define EXPECT_NO_LEAKS(program) EXPECT_TRUE(::tavik::test::HeldAtExit((program), {}))
// A program ended holding exactly `held` (in any order), which Windows closes for it.
#define EXPECT_HELD_AT_EXIT(program, held) EXPECT_TRUE(::tavik::test::HeldAtExit((program), (held)))
