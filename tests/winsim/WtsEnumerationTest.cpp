// The session and process lists of the Remote Desktop services, as a service in session 0 reads
// them, and the WTS memory they hand out.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_shell.h>
#include <wtsapi32.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs `body` in a program of session 0 (the local system account) to its end.
winsim::Process& RunInSessionZero(winsim::Machine& machine, std::function<void()> body)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\App\\service.exe";
    options.session = &machine.SessionById(0);
    options.elevated = true;
    options.main = [body] {
        body();
        return 0;
    };
    winsim::Process& process = machine.StartProcess(options);
    machine.RunUntil([&process] { return process.ended; }, 1000);
    return process;
}

std::string StateName(WTS_CONNECTSTATE_CLASS state)
{
    switch (state) {
    case WTSActive:
        return "active";
    case WTSConnected:
        return "connected";
    case WTSDisconnected:
        return "disconnected";
    default:
        return std::to_string(state);
    }
}

TEST(Wts, TheSessionListShowsEachSessionsStateAndStation)
{
    winsim::Machine machine;
    machine.CreateSession(L"");                          // 2: the sign-in screen
    machine.CreateSession(L"dora").ConsoleDisconnect();  // 3: a user's disconnected session
    std::vector<std::string> listed;
    winsim::Process& service = RunInSessionZero(machine, [&listed] {
        PWTS_SESSION_INFOW sessions = nullptr;
        DWORD count = 0;
        ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
        for (DWORD index = 0; index < count; ++index) {
            listed.push_back(std::to_string(sessions[index].SessionId) + " " +
                             winsim::Narrow(sessions[index].pWinStationName) + " " + StateName(sessions[index].State));
        }
        WTSFreeMemory(sessions);
    });
    EXPECT_EQ(listed, (std::vector<std::string>{"0 Services disconnected", "1 Console active", "2 Console connected",
                                                "3  disconnected"}));
    ASSERT_TRUE(service.ended);
    EXPECT_TRUE(service.leaksAtExit.empty()) << ::testing::PrintToString(service.leaksAtExit);
}

TEST(Wts, TheProcessListNamesEveryRunningProcessWithItsSession)
{
    winsim::Machine machine;
    winsim::Session& second = machine.CreateSession(L"carl");
    winsim::AddFile(machine, L"C:\\Tools\\tool.exe");
    // The third start ends at once.
    auto starts = std::make_shared<int>(0);
    machine.programs[L"tool.exe"] = [starts] {
        int start = 0;
        winsim::AsTestCode([&] { start = ++*starts; });   // a count across processes, the test's own
        if (start < 3) {
            Sleep(INFINITE);
        }
        return 0;
    };
    winsim::Process& first = *machine.Launch(L"C:\\Tools\\tool.exe", &machine.FirstSession(),
                                             machine.FirstSession().userDesktop.get(), false, L"");
    winsim::Process& other = *machine.Launch(L"C:\\Tools\\tool.exe", &second, second.userDesktop.get(), false, L"");
    winsim::Process& ended = *machine.Launch(L"C:\\Tools\\tool.exe", &second, second.userDesktop.get(), false, L"");
    machine.Run(10);
    ASSERT_TRUE(ended.ended);
    std::vector<std::string> tools;
    bool systemListed = false;
    winsim::Process& service = RunInSessionZero(machine, [&] {
        PWTS_PROCESS_INFOW processes = nullptr;
        DWORD count = 0;
        ASSERT_TRUE(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count));
        for (DWORD index = 0; index < count; ++index) {
            const std::wstring name = processes[index].pProcessName;
            systemListed = systemListed || (name == L"System" && processes[index].SessionId == 0);
            if (name == L"tool.exe") {
                tools.push_back(std::to_string(processes[index].SessionId) + " " +
                                std::to_string(processes[index].ProcessId));
            }
        }
        WTSFreeMemory(processes);
    });
    EXPECT_TRUE(systemListed);
    EXPECT_EQ(tools, (std::vector<std::string>{"1 " + std::to_string(first.id), "2 " + std::to_string(other.id)}));
    ASSERT_TRUE(service.ended);
    EXPECT_TRUE(service.leaksAtExit.empty()) << ::testing::PrintToString(service.leaksAtExit);
}

// Each list is WTS memory of the caller until WTSFreeMemory; bad arguments and faults hand out
// nothing.
TEST(Wts, ListsAreTheCallersUntilFreedAndRefusalsHandOutNothing)
{
    winsim::Machine machine;
    PWTS_SESSION_INFOW sessions = nullptr;
    PWTS_PROCESS_INFOW processes = nullptr;
    winsim::Process& keeper = RunInSessionZero(machine, [&sessions, &processes] {
        DWORD count = 0;
        EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
        EXPECT_TRUE(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count));
    });
    ASSERT_TRUE(keeper.ended);
    EXPECT_EQ(keeper.leaksAtExit, (std::vector<std::string>{"WTS memory x2"}));
    // Given back here, so that the host's own leak check stays quiet.
    WTSFreeMemory(sessions);
    WTSFreeMemory(processes);

    machine.faults["WTSEnumerateSessionsW"] = [](winsim::Process&) { return true; };
    machine.faults["WTSEnumerateProcessesW"] = [](winsim::Process&) { return true; };
    winsim::Process& refused = RunInSessionZero(machine, [] {
        PWTS_SESSION_INFOW sessions = reinterpret_cast<PWTS_SESSION_INFOW>(1);
        PWTS_PROCESS_INFOW processes = reinterpret_cast<PWTS_PROCESS_INFOW>(1);
        DWORD count = 5;
        EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(sessions, nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count));
        EXPECT_EQ(processes, nullptr);
        EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &sessions, &count));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 1, 1, &processes, &count));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    });
    ASSERT_TRUE(refused.ended);
    EXPECT_TRUE(refused.leaksAtExit.empty()) << ::testing::PrintToString(refused.leaksAtExit);
}

}  // namespace
