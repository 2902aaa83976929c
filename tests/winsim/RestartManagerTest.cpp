// The Restart Manager asks the programs that hold a file being replaced to close: the two
// session-end messages with ENDSESSION_CLOSEAPP, then WM_CLOSE to a program still running, to
// their windows only. It kills nothing, unless the installer asks for a forced shutdown: then a
// program still running 30 s after the request is ended without a further message.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_restartmanager.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::wstring HOLDER = L"C:\\Program Files\\Test\\holder.exe";

enum class Answer {
    EndsOnEndSession,    // destroys its window on WM_ENDSESSION
    IgnoresEndSession,   // takes WM_ENDSESSION and runs on; WM_CLOSE gets the default handling
    IgnoresClose,        // takes WM_CLOSE too and runs on
    Refuses,             // answers FALSE to WM_QUERYENDSESSION
    Hangs,               // never returns from WM_QUERYENDSESSION
};

const winsim::MsiRmShutdown ASK = winsim::MsiRmShutdown::Shutdown;
const winsim::MsiRmShutdown FORCE = winsim::MsiRmShutdown::ForceShutdown;

// The journal's text for what the Restart Manager does, as `+<ms since the request> <entry>`.
const std::string START = "+0 RestartManager action=shutdown program=C:\\Program Files\\Test\\holder.exe processes=1";
const std::string QUERY = "+0 SendMessage to=HolderClass msg=17 wParam=0 lParam=1";
const std::string END = "+0 SendMessage to=HolderClass msg=22 wParam=1 lParam=1";
const std::string CLOSE = "+0 SendMessage to=HolderClass msg=WM_CLOSE wParam=0 lParam=0";
const std::string ENDED = "+0 ProcessExit image=holder.exe code=0";
std::string Outcome(const char* action, const char* at = "+0")
{
    return std::string(at) + " RestartManager action=" + action + " program=C:\\Program Files\\Test\\holder.exe";
}

struct RestartCase {
    const char* label;
    Answer answer;
    winsim::MsiRmShutdown shutdown;
    winsim::RestartManagerResult result;
    std::vector<std::string> journal;   // RestartManager, SendMessage and ProcessExit entries
    std::vector<std::string> seen;      // what the program's window was given
    bool ended;
    DWORD exitCode;
};

std::string Seen(UINT message, WPARAM wParam, LPARAM lParam)
{
    const char* name = message == WM_QUERYENDSESSION ? "query" : message == WM_ENDSESSION ? "end" : "close";
    return std::string(name) + " wParam=" + std::to_string(wParam) + " lParam=" + std::to_string(lParam);
}

TEST(RestartManager, AsksTheProgramsWindowsToCloseAndForcesOnlyWhenAsked)
{
    const std::vector<std::string> agreed = {"query wParam=0 lParam=1", "end wParam=1 lParam=1"};
    const std::vector<std::string> closed = {"query wParam=0 lParam=1", "end wParam=1 lParam=1",
                                             "close wParam=0 lParam=0"};
    const std::vector<std::string> refused = {"query wParam=0 lParam=1", "end wParam=0 lParam=1"};
    const std::string forced = "+30000 ProcessExit image=holder.exe code=" +
                               std::to_string(winsim::FORCED_SHUTDOWN_EXIT_CODE);
    const std::string refusedEnd = "+0 SendMessage to=HolderClass msg=22 wParam=0 lParam=1";
    const RestartCase cases[] = {
        // Its window is gone with WM_ENDSESSION: there is nothing to send WM_CLOSE to.
        {"a program that ends on WM_ENDSESSION", Answer::EndsOnEndSession, ASK,
         winsim::RestartManagerResult::Closed, {START + " force=0", QUERY, END, ENDED, Outcome("closed")}, agreed,
         true, 0},
        {"a program that ends on WM_ENDSESSION, forced", Answer::EndsOnEndSession, FORCE,
         winsim::RestartManagerResult::Closed, {START + " force=1", QUERY, END, ENDED, Outcome("closed")}, agreed,
         true, 0},
        // Still running after WM_ENDSESSION: WM_CLOSE at once, which the default handling obeys.
        {"a program that ignores WM_ENDSESSION", Answer::IgnoresEndSession, ASK,
         winsim::RestartManagerResult::Closed, {START + " force=0", QUERY, END, CLOSE, ENDED, Outcome("closed")},
         closed, true, 0},
        {"a program that ignores WM_CLOSE too", Answer::IgnoresClose, ASK, winsim::RestartManagerResult::TimedOut,
         {START + " force=0", QUERY, END, CLOSE, Outcome("timed-out", "+30000")}, closed, false, STILL_ACTIVE},
        {"a program that ignores WM_CLOSE too, forced", Answer::IgnoresClose, FORCE,
         winsim::RestartManagerResult::Killed,
         {START + " force=1", QUERY, END, CLOSE, forced, Outcome("killed", "+30000")}, closed, true,
         winsim::FORCED_SHUTDOWN_EXIT_CODE},
        // A refusal calls the shutdown off, unless it is forced; no WM_CLOSE either way.
        {"a program that refuses", Answer::Refuses, ASK, winsim::RestartManagerResult::Refused,
         {START + " force=0", QUERY, refusedEnd, Outcome("refused")}, refused, false, STILL_ACTIVE},
        {"a program that refuses, forced", Answer::Refuses, FORCE, winsim::RestartManagerResult::Killed,
         {START + " force=1", QUERY, refusedEnd, forced, Outcome("killed", "+30000")}, refused, true,
         winsim::FORCED_SHUTDOWN_EXIT_CODE},
        // No answer within the 5 s of the query counts as a refusal. WM_ENDSESSION, sent when the
        // program has not looked at its queue for exactly 5 s, is not yet known as hung and waits
        // its own 5 s in vain. The 30 s count from the request, not from the end of the messages.
        {"a program that hangs", Answer::Hangs, ASK, winsim::RestartManagerResult::Refused,
         {START + " force=0", QUERY, "+5000 SendMessage to=HolderClass msg=22 wParam=0 lParam=1",
          Outcome("refused", "+10000")},
         {"query wParam=0 lParam=1"}, false, STILL_ACTIVE},
        {"a program that hangs, forced", Answer::Hangs, FORCE, winsim::RestartManagerResult::Killed,
         {START + " force=1", QUERY, "+5000 SendMessage to=HolderClass msg=22 wParam=0 lParam=1", forced,
          Outcome("killed", "+30000")},
         {"query wParam=0 lParam=1"}, true, winsim::FORCED_SHUTDOWN_EXIT_CODE},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        auto seen = std::make_shared<std::vector<std::string>>();
        winsim::ProgramWindowOptions options;
        options.image = HOLDER;
        options.className = L"HolderClass";
        options.handler = [seen, answer = c.answer](HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                   bool& handled) -> LRESULT {
            if (message != WM_QUERYENDSESSION && message != WM_ENDSESSION && message != WM_CLOSE) {
                return 0;
            }
            seen->push_back(Seen(message, wParam, lParam));
            if (message == WM_QUERYENDSESSION) {
                handled = true;
                if (answer == Answer::Hangs) {
                    Sleep(INFINITE);
                }
                return answer == Answer::Refuses ? FALSE : TRUE;
            }
            if (message == WM_ENDSESSION) {
                handled = true;
                if (wParam != FALSE && answer == Answer::EndsOnEndSession) {
                    DestroyWindow(window);
                }
                return 0;
            }
            handled = answer == Answer::IgnoresClose;
            return 0;
        };
        winsim::CreateProgramWindow(options);
        // A bystander of another program is left alone.
        auto bystander = std::make_shared<std::vector<std::string>>();
        winsim::ProgramWindowOptions other;
        other.handler = [bystander](HWND, UINT message, WPARAM wParam, LPARAM lParam, bool&) -> LRESULT {
            if (message == WM_QUERYENDSESSION || message == WM_ENDSESSION || message == WM_CLOSE) {
                bystander->push_back(Seen(message, wParam, lParam));
            }
            return 0;
        };
        winsim::CreateProgramWindow(other);
        machine.Run(100);

        const size_t since = machine.journal.Entries().size();
        const uint64_t start = machine.Now();
        EXPECT_EQ(winsim::ReplaceProgramFile(machine, HOLDER, winsim::APPLICATION_SHUTDOWN_TIMEOUT_MS, c.shutdown),
                  c.result)
            << c.label;
        std::vector<std::string> journal;
        const auto entries = machine.journal.Entries();
        for (size_t i = since; i < entries.size(); ++i) {
            const std::string& event = entries[i].event;
            if (event == "RestartManager" || event == "SendMessage" || event == "ProcessExit") {
                journal.push_back("+" + std::to_string(entries[i].time - start) + " " + entries[i].Text());
            }
        }
        EXPECT_EQ(journal, c.journal) << c.label;
        // A program ended by force is given nothing more, not even later.
        machine.Run(60'000);
        EXPECT_EQ(*seen, c.seen) << c.label;
        EXPECT_TRUE(bystander->empty()) << c.label;
        winsim::Process* holder = nullptr;
        for (winsim::Process* process : machine.Processes()) {
            if (process->image == HOLDER) {
                holder = process;
            }
        }
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->ended, c.ended) << c.label;
        EXPECT_EQ(holder->exitCode, c.exitCode) << c.label;
    }
}

// Without the force option nothing is killed however long the program runs on; the time-out only
// says when the installer stops waiting.
TEST(RestartManager, WithoutForceTheTimeOutKillsNothing)
{
    for (const uint64_t waitMs : {uint64_t{1000}, winsim::APPLICATION_SHUTDOWN_TIMEOUT_MS, uint64_t{120'000}}) {
        winsim::Machine machine;
        winsim::ProgramWindowOptions options;
        options.image = HOLDER;
        options.handler = [](HWND, UINT message, WPARAM, LPARAM, bool& handled) -> LRESULT {
            handled = message == WM_ENDSESSION || message == WM_CLOSE;
            return 0;
        };
        HWND window = winsim::CreateProgramWindow(options);
        machine.Run(100);
        const uint64_t start = machine.Now();
        EXPECT_EQ(winsim::ReplaceProgramFile(machine, HOLDER, waitMs), winsim::RestartManagerResult::TimedOut)
            << waitMs;
        EXPECT_EQ(machine.Now() - start, waitMs);
        machine.Run(600'000);
        EXPECT_TRUE(IsWindow(window)) << waitMs;
        EXPECT_TRUE(machine.journal.Texts({"ProcessExit"}).empty()) << waitMs;
    }
}

}  // namespace
