// The rules of Windows' message queues that every program test relies on.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>

#include "common/PumpMessages.h"
#include "support/Programs.h"

namespace {

constexpr UINT WM_FIRST = WM_USER + 1;
constexpr UINT WM_SECOND = WM_USER + 2;
constexpr UINT WM_SENT = WM_USER + 3;

// A program whose window writes down every message it handles as "name@time".
struct Recorder {
    std::vector<std::string> log;
    HWND window = nullptr;
    DWORD threadId = 0;
};

std::string NameOf(UINT message)
{
    switch (message) {
    case WM_FIRST: return "first";
    case WM_SECOND: return "second";
    case WM_SENT: return "sent";
    case WM_TIMER: return "timer";
    case WM_QUIT: return "quit";
    default: return std::to_string(message);
    }
}

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* recorder = reinterpret_cast<Recorder*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (recorder != nullptr && (message >= WM_USER || message == WM_TIMER)) {
        recorder->log.push_back(NameOf(message) + "@" + std::to_string(winsim::Machine::Current().Now()));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Starts a program that creates the recording window, runs `before` (still before its message
// loop), then pumps with GetMessageW, writing WM_QUIT down too.
winsim::Process& StartRecorder(winsim::Machine& machine, Recorder& recorder, std::function<void()> before)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\recorder.exe";
    options.main = [&recorder, before] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = RecordingProc;
        windowClass.lpszClassName = L"Recorder";
        RegisterClassExW(&windowClass);
        recorder.window = CreateWindowExW(0, L"Recorder", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        SetWindowLongPtrW(recorder.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&recorder));
        recorder.threadId = GetCurrentThreadId();
        if (before) {
            before();
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0)) {
            DispatchMessageW(&message);
        }
        recorder.log.push_back("quit@" + std::to_string(winsim::Machine::Current().Now()));
        DestroyWindow(recorder.window);
        return static_cast<int>(message.wParam);
    };
    return machine.StartProcess(options);
}

TEST(MessageQueue, SentBeforePostedThenQuitBeforeTimer)
{
    winsim::Machine machine;
    Recorder recorder;
    winsim::Process& process = StartRecorder(machine, recorder, [&recorder] {
        SetTimer(recorder.window, 1, 10, nullptr);
        Sleep(100);  // meanwhile others queue messages and the timer falls due
        PostQuitMessage(7);
    });
    machine.Run(20);
    PostMessageW(recorder.window, WM_FIRST, 0, 0);
    PostMessageW(recorder.window, WM_SECOND, 0, 0);
    winsim::StartPlatformThread(machine.SystemProcess(), [&recorder] { SendMessageW(recorder.window, WM_SENT, 0, 0); });
    machine.Run(200);
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"sent@100", "first@100", "second@100", "quit@100"}));
    EXPECT_TRUE(process.ended);
    EXPECT_EQ(process.exitCode, 7u);
}

TEST(MessageQueue, TimerOnlyWhenNothingElseIsQueued)
{
    winsim::Machine machine;
    Recorder recorder;
    StartRecorder(machine, recorder, [&recorder] {
        SetTimer(recorder.window, 1, 10, nullptr);
        Sleep(35);
    });
    machine.Run(20);
    PostMessageW(recorder.window, WM_FIRST, 0, 0);
    machine.Run(45);
    // Three periods passed during the sleep, but one WM_TIMER is due, after the posted message;
    // the timer keeps its phase (10, 20, 30, 40, ...).
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"first@35", "timer@35", "timer@40", "timer@50", "timer@60"}));
    PostMessageW(recorder.window, WM_CLOSE, 0, 0);
    machine.Run(1);
}

TEST(MessageQueue, SendToAnotherThreadWaitsForTheAnswer)
{
    winsim::Machine machine;
    Recorder recorder;
    StartRecorder(machine, recorder, [] { Sleep(500); });
    machine.Run(1);
    uint64_t answered = 0;
    winsim::StartPlatformThread(machine.SystemProcess(), [&] {
        SendMessageW(recorder.window, WM_SENT, 0, 0);
        answered = machine.Now();
    });
    machine.Run(1000);
    EXPECT_EQ(answered, 500u);
    PostMessageW(recorder.window, WM_CLOSE, 0, 0);
    machine.Run(1);
}

TEST(MessageQueue, SendMessageTimeoutAbortsForAHungWindow)
{
    winsim::Machine machine;
    Recorder recorder;
    StartRecorder(machine, recorder, [] { Sleep(60000); });  // looks at no message for a minute
    machine.Run(6000);
    uint64_t returned = 0;
    LRESULT ok = 1;
    winsim::StartPlatformThread(machine.SystemProcess(), [&] {
        ok = SendMessageTimeoutW(recorder.window, WM_SENT, 0, 0, SMTO_ABORTIFHUNG, 3000, nullptr);
        returned = machine.Now();
    });
    machine.Run(10);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(returned, 6000u);
}

TEST(MessageQueue, PumpMessagesForDispatchesAndHandsBackQuit)
{
    winsim::Machine machine;
    Recorder recorder;
    uint64_t pumpedUntil = 0;
    StartRecorder(machine, recorder, [&] {
        PostMessageW(recorder.window, WM_FIRST, 0, 0);
        PumpMessagesFor(30);  // dispatches "first", then waits out the rest of the 30 ms
        pumpedUntil = machine.Now();
        PostQuitMessage(3);
        PostMessageW(recorder.window, WM_SECOND, 0, 0);
        PumpMessagesFor(30);  // takes WM_QUIT out, goes on to the end and posts it again
    });
    machine.Run(100);
    EXPECT_EQ(pumpedUntil, 30u);
    // The quit request neither shortens the wait nor keeps later messages from being handled.
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"first@0", "second@30", "quit@60"}));
}

TEST(MessageQueue, BroadcastReachesHiddenTopLevelWindowsOfTheDesktopOnly)
{
    winsim::Machine machine;
    Recorder onDesktop;
    Recorder onLogonDesktop;
    StartRecorder(machine, onDesktop, nullptr);
    winsim::ProcessOptions logonSide;
    machine.Run(1);
    winsim::Process& other = StartRecorder(machine, onLogonDesktop, nullptr);
    (void)other;
    machine.Run(1);
    // Move the second recorder's window to the logon desktop, as if it had been created there.
    machine.FindWindowRecord(onLogonDesktop.window)->desktop = machine.FirstSession().logonDesktop.get();
    tavik::test::PostAsUser(machine, HWND_BROADCAST, WM_FIRST, 0, 0);
    machine.Run(1);
    EXPECT_EQ(onDesktop.log, (std::vector<std::string>{"first@2"}));
    EXPECT_TRUE(onLogonDesktop.log.empty());
}

TEST(MessageQueue, FilterOfAnElevatedProcessLetsOnlyChosenMessagesThrough)
{
    winsim::Machine machine;
    Recorder recorder;
    const UINT allowed = RegisterWindowMessageW(L"winsim test allowed");
    const UINT refused = RegisterWindowMessageW(L"winsim test refused");
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\elevated.exe";
    options.elevated = true;
    options.main = [&recorder, allowed] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = RecordingProc;
        windowClass.lpszClassName = L"Recorder";
        RegisterClassExW(&windowClass);
        recorder.window = CreateWindowExW(0, L"Recorder", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        SetWindowLongPtrW(recorder.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&recorder));
        ChangeWindowMessageFilter(allowed, MSGFLT_ADD);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0)) {
            DispatchMessageW(&message);
        }
        return 0;
    };
    machine.StartProcess(options);
    machine.Run(1);
    EXPECT_TRUE(tavik::test::PostAsUser(machine, recorder.window, allowed, 0, 0));
    EXPECT_FALSE(tavik::test::PostAsUser(machine, recorder.window, refused, 0, 0));
    EXPECT_TRUE(PostMessageW(recorder.window, refused, 0, 0));  // the elevated System may
    machine.Run(1);
    EXPECT_EQ(recorder.log.size(), 2u);
}

}  // namespace
