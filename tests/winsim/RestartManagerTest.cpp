// The Restart Manager asks the programs that hold a file being replaced to close: the two
// session-end messages with ENDSESSION_CLOSEAPP, to their windows only, and it kills nothing.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_restartmanager.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::wstring HOLDER = L"C:\\Program Files\\Test\\holder.exe";

enum class Answer { EndsOnEndSession, Refuses, StaysOn };

struct RestartCase {
    const char* label;
    Answer answer;
    winsim::RestartManagerResult result;
    std::vector<std::string> seen;
    bool ended;
};

TEST(RestartManager, AsksTheProgramsWindowsToCloseAndWaitsForTheirEnd)
{
    const std::vector<std::string> agreed = {"query wParam=0 lParam=1", "end wParam=1 lParam=1"};
    const RestartCase cases[] = {
        {"a program that ends on WM_ENDSESSION", Answer::EndsOnEndSession, winsim::RestartManagerResult::Closed,
         agreed, true},
        {"a program that refuses", Answer::Refuses, winsim::RestartManagerResult::Refused,
         {"query wParam=0 lParam=1", "end wParam=0 lParam=1"}, false},
        {"a program that agrees and runs on", Answer::StaysOn, winsim::RestartManagerResult::TimedOut, agreed,
         false},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        auto seen = std::make_shared<std::vector<std::string>>();
        winsim::ProgramWindowOptions options;
        options.image = HOLDER;
        options.handler = [seen, answer = c.answer](HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                   bool& handled) -> LRESULT {
            if (message != WM_QUERYENDSESSION && message != WM_ENDSESSION) {
                return 0;
            }
            seen->push_back(std::string(message == WM_QUERYENDSESSION ? "query" : "end") +
                            " wParam=" + std::to_string(wParam) + " lParam=" + std::to_string(lParam));
            handled = true;
            if (message == WM_QUERYENDSESSION) {
                return answer == Answer::Refuses ? FALSE : TRUE;
            }
            if (wParam != FALSE && answer == Answer::EndsOnEndSession) {
                DestroyWindow(window);
            }
            return 0;
        };
        winsim::CreateProgramWindow(options);
        // A bystander of another program is left alone.
        auto bystander = std::make_shared<std::vector<std::string>>();
        winsim::ProgramWindowOptions other;
        other.handler = [bystander](HWND, UINT message, WPARAM, LPARAM, bool&) -> LRESULT {
            if (message == WM_QUERYENDSESSION || message == WM_ENDSESSION) {
                bystander->push_back(std::to_string(message));
            }
            return 0;
        };
        winsim::CreateProgramWindow(other);
        machine.Run(100);

        EXPECT_EQ(winsim::ReplaceProgramFile(machine, HOLDER, 1000), c.result) << c.label;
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
    }
}

}  // namespace
