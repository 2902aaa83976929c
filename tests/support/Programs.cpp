/*
 * Starts the agent and TavikLogon from their built modules, sends them messages as other programs
 * would, ends them and checks what they held at exit. Messages go out in the name of idle helper
 * processes, one normal and one elevated per session, which are started on first use and then
 * reused. The posting and sending functions switch the acting process with ActAs and switch back
 * before they return. The comparison functions return gtest results whose failure text sets the
 * expected and actual lines side by side.
 */
#include "support/Programs.h"

#include <winsim/sim_security.h>

#include <algorithm>
#include <sstream>

#include "BuildPaths.h"

namespace tavik::test {

namespace {

// One idle process of the user per session and integrity level, in whose name tests act.
winsim::Process& IdleProgram(winsim::Machine& machine, winsim::Session& session, bool elevated)
{
    const wchar_t* name = elevated ? L"adminapp.exe" : L"userapp.exe";
    for (winsim::Process* process : machine.Processes()) {
        // A helper that has ended is not reused; the next call starts a new one in its place.
        if (process->name == name && process->session == &session && !process->ended) {
            return *process;
        }
    }
    winsim::ProcessOptions options;
    options.image = std::wstring(L"C:\\Program Files\\Vantor\\Hotkey\\") + name;
    options.session = &session;
    options.elevated = elevated;
    // Sleeping forever keeps the helper alive, so that later calls can act as it again.
    options.main = [] {
        Sleep(INFINITE);
        return 0;
    };
    return machine.StartProcess(options);
}

winsim::Process& UserProgram(winsim::Machine& machine, winsim::Session& session)
{
    return IdleProgram(machine, session, false);
}

}  // namespace

BOOL PostAsAdministrator(winsim::Machine& machine, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                         winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    // Finding or starting the helper happens before the switch, so it is still started under the
    // identity the caller had.
    machine.ActAs(&IdleProgram(machine, target, true));
    BOOL result = PostMessageW(window, message, wParam, lParam);
    machine.ActAs(nullptr);
    return result;
}

winsim::Process& StartAgent(winsim::Machine& machine, winsim::Session* session, const std::wstring& account)
{
    winsim::ProcessOptions options;
    options.account = account;
    options.image = AGENT_IMAGE;
    options.modulePath = tavik::build::AGENT_MODULE;
    options.session = session != nullptr ? session : &machine.FirstSession();
    options.elevated = true;
    return machine.StartProcess(options);
}

winsim::Process& StartLogon(winsim::Machine& machine, winsim::Session* session)
{
    winsim::ProcessOptions options;
    options.image = LOGON_IMAGE;
    options.modulePath = tavik::build::LOGON_MODULE;
    options.session = session != nullptr ? session : &machine.FirstSession();
    // Reads the session set on the line before, so the two assignments must stay in this order.
    options.desktop = options.session->logonDesktop.get();
    // Programs on the logon desktop run as the local system account.
    return winsim::StartAsLocalSystem(machine, options);
}

HWND AgentWindow(winsim::Machine& machine, winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    // Looks only on this session's user desktop, so an agent in another session is not found by
    // mistake.
    winsim::Window* window = machine.FindWindowByClass(AGENT_CLASS, target.userDesktop.get());
    return window != nullptr ? window->handle : nullptr;
}

void BroadcastHotkey(winsim::Machine& machine, int code, winsim::Session* session)
{
    // The hotkey code travels in lParam and wParam stays 0. Posting returns without waiting for
    // the receivers to handle the message.
    PostAsUser(machine, HWND_BROADCAST, machine.RegisteredMessage(L"VantorAcpiHotkeyEvent"), 0, code, session);
}

void SendHotkeyBroadcast(winsim::Machine& machine, int code, winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    const UINT message = machine.RegisteredMessage(L"VantorAcpiHotkeyEvent");
    // A sent broadcast returns only when the receivers have answered, so it goes out on a thread
    // of the user program and leaves the test free to run the machine. The lambda copies message
    // and code because it may run after this function has returned.
    winsim::StartPlatformThread(UserProgram(machine, target),
                                [message, code] { SendMessageW(HWND_BROADCAST, message, 0, code); });
}

BOOL PostAsUser(winsim::Machine& machine, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    machine.ActAs(&UserProgram(machine, target));
    BOOL result = PostMessageW(window, message, wParam, lParam);
    machine.ActAs(nullptr);
    return result;
}

LRESULT SendAsUser(winsim::Machine& machine, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                   winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    machine.ActAs(&UserProgram(machine, target));
    LRESULT result = SendMessageW(window, message, wParam, lParam);
    machine.ActAs(nullptr);
    return result;
}

bool EndProgram(winsim::Machine& machine, winsim::Process& program, uint64_t withinMs)
{
    for (winsim::Window* window : machine.TopLevelWindows(program.desktop)) {
        // Only the program's own main windows are closed; the process check spares another
        // instance with the same class on that desktop.
        if (window->process == &program && (window->className == AGENT_CLASS || window->className == LOGON_CLASS)) {
            // The agent runs elevated, and Windows keeps processes of lower integrity from posting
            // WM_CLOSE to it, so the elevated helper does it.
            PostAsAdministrator(machine, window->handle, WM_CLOSE, 0, 0, program.session);
        }
    }
    // False means the program was still running after withinMs. A program without such a window
    // gets no message and is merely waited for.
    return machine.RunUntil([&program] { return program.ended; }, withinMs);
}

std::string SideBySide(const std::vector<std::string>& expected, const std::vector<std::string>& actual)
{
    std::ostringstream out;
    // Starts at the length of the word "expected", so that width - 8 below cannot go below zero
    // and wrap; longer expected lines widen the column.
    size_t width = 8;
    for (const auto& line : expected) {
        width = std::max(width, line.size());
    }
    out << "\n  #  " << std::string("expected") << std::string(width - 8, ' ') << " | actual\n";
    // Runs to the end of the longer list and leaves the shorter side blank.
    for (size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        std::string left = i < expected.size() ? expected[i] : "";
        std::string right = i < actual.size() ? actual[i] : "";
        out << (left == right ? "   " : " * ") << i << "  " << left << std::string(width - left.size(), ' ') << " | "
            << right << "\n";
    }
    return out.str();
}

::testing::AssertionResult SameSequence(const std::vector<std::string>& expected,
                                        const std::vector<std::string>& actual)
{
    // Order and number both count here, unlike in HeldAtExit, which sorts first.
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "sequences differ (* marks a difference):" << SideBySide(expected, actual);
}

::testing::AssertionResult HeldAtExit(const winsim::Process& program, std::vector<std::string> held)
{
    // A heap line may be expected without its allocating function ("heap block x1"), which
    // inlining may move between builds.
    std::vector<std::string> kept;
    for (const std::string& line : program.leaksAtExit) {
        const size_t from = line.find(" from ");
        const bool block = line.rfind("heap block ", 0) == 0 || line.rfind("task memory ", 0) == 0;
        // "heap block x1 from F" is shortened to "heap block x1" unless held names the full line,
        // so a test can pin the function or leave it open.
        if (block && from != std::string::npos && std::find(held.begin(), held.end(), line) == held.end()) {
            kept.push_back(line.substr(0, from));
        } else {
            kept.push_back(line);
        }
    }
    // Sorting makes the order of the leaks irrelevant, while duplicates still count: two equal
    // handles need two expected lines.
    std::sort(kept.begin(), kept.end());
    std::sort(held.begin(), held.end());
    if (kept == held) {
        return ::testing::AssertionSuccess();
    }
    // The report takes the unshortened lines, so a failure still shows which function allocated
    // each block.
    std::vector<std::string> whole = program.leaksAtExit;
    std::sort(whole.begin(), whole.end());
    return ::testing::AssertionFailure() << winsim::Narrow(program.name)
                                         << " held other things at its exit (* marks a difference):"
                                         << SideBySide(held, whole);
}

}  // namespace tavik::test
