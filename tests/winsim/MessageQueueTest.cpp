// The rules of Windows' message queues that every program test relies on.
#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>
#include <winsim/sim.h>

#include "common/PumpMessages.h"
#include "support/ExactTime.h"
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
    DWORD sentHandlerMs = 0;   // how long the window takes over WM_SENT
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
        if (message == WM_SENT && recorder->sentHandlerMs != 0) {
            Sleep(recorder->sentHandlerMs);
        }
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
    // The order of sent, posted, quit and timer messages at exact times.
    winsim::Machine machine(tavik::test::ExactTime());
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
    // How many ticks a 10 ms timer leaves while other messages are queued is a matter of exact time.
    winsim::Machine machine(tavik::test::ExactTime());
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
    // Each 30 ms hold ends at the second tick of 15.625 ms after the last one at or before its
    // start: at 31.25 ms (taken at 32) and at 62.5 ms (taken at 63).
    EXPECT_EQ(pumpedUntil, 32u);
    // The quit request neither shortens the wait nor keeps later messages from being handled.
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"first@0", "second@32", "quit@63"}));
}

// The shared wait answers a message sent at 50 ms whose handler takes 200 ms; the wait was for
// 100 ms, so it ends as timed out as soon as the handler returns.
TEST(MessageQueue, AWaitAnsweringSentMessagesEndsAtItsTimeWhenAHandlerOutlastsIt)
{
    winsim::Machine machine;
    Recorder recorder;
    recorder.sentHandlerMs = 200;
    DWORD result = 0;
    uint64_t endedAt = 0;
    StartRecorder(machine, recorder, [&] {
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        result = WaitAnsweringSentMessages(never, 100);
        endedAt = machine.Now();
        CloseHandle(never);
        PostQuitMessage(0);
    });
    machine.Run(50);
    winsim::StartPlatformThread(machine.SystemProcess(), [&recorder] { SendMessageW(recorder.window, WM_SENT, 0, 0); });
    machine.Run(1000);
    EXPECT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(endedAt, 250u);
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"sent@50", "quit@250"}));
}

// A hold sleeps while its queue is empty instead of asking again and again: a message posted
// 10 ms into a 30 ms hold is handled at once, and the thread looks at its queue a few times in
// all, not once a millisecond.
TEST(MessageQueue, PumpMessagesForSleepsWhileTheQueueIsEmpty)
{
    winsim::Machine machine;
    Recorder recorder;
    uint64_t peeks = 0;
    uint64_t pumpedUntil = 0;
    StartRecorder(machine, recorder, [&] {
        const uint64_t before = winsim::CurrentThread().peekMessageCalls;
        PumpMessagesFor(30);
        peeks = winsim::CurrentThread().peekMessageCalls - before;
        pumpedUntil = machine.Now();
    });
    machine.Run(10);
    PostMessageW(recorder.window, WM_FIRST, 0, 0);
    machine.Run(100);
    EXPECT_EQ(pumpedUntil, 32u);  // the second tick of 15.625 ms, 31.25 ms, taken at its millisecond's end
    EXPECT_EQ(recorder.log.front(), "first@10");
    EXPECT_LE(peeks, 4u);
    PostMessageW(recorder.window, WM_CLOSE, 0, 0);
    machine.Run(1);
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

// What ends a wait for objects and input, as Windows documents MsgWaitForMultipleObjects(Ex):
// the kinds of input asked for, and without MWMO_INPUTAVAILABLE only input that reached the
// queue after the thread last looked at it.
struct InputWaitCase {
    const char* name;
    DWORD wakeMask;
    DWORD flags;
    bool postBeforeLooking;   // a message is posted to the thread and seen by a PeekMessage first
    bool timerAt30;           // the thread's window has a 30 ms timer
    bool postAt20;            // another thread posts a message at 20 ms
    bool sendAt20;            // another thread sends a message at 20 ms
    bool eventAt40;           // the event waited for is set at 40 ms
    DWORD result;             // with the time it is returned at
    uint64_t at;
};

DWORD WINAPI SetEventAt40(LPVOID event)
{
    Sleep(40);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

TEST(MessageQueue, AWaitForInputEndsOnTheKindsAskedForAsWindowsDocumentsIt)
{
    const InputWaitCase cases[] = {
        {"seen input without MWMO_INPUTAVAILABLE", QS_ALLINPUT, 0, true, false, false, false, false, WAIT_TIMEOUT, 100},
        {"seen input with MWMO_INPUTAVAILABLE", QS_ALLINPUT, MWMO_INPUTAVAILABLE, true, false, false, false, false,
         WAIT_OBJECT_0 + 1, 0},
        {"a message posted meanwhile", QS_ALLINPUT, 0, false, false, true, false, false, WAIT_OBJECT_0 + 1, 20},
        {"a posted message is not a sent one", QS_SENDMESSAGE, MWMO_INPUTAVAILABLE, false, false, true, false, false,
         WAIT_TIMEOUT, 100},
        {"a sent message", QS_SENDMESSAGE, 0, false, false, false, true, false, WAIT_OBJECT_0 + 1, 20},
        {"a timer that falls due", QS_ALLINPUT, MWMO_INPUTAVAILABLE, false, true, false, false, false,
         WAIT_OBJECT_0 + 1, 30},
        {"a timer when only posted messages count", QS_POSTMESSAGE, MWMO_INPUTAVAILABLE, false, true, false, false,
         false, WAIT_TIMEOUT, 100},
        {"the object first", QS_ALLINPUT, MWMO_INPUTAVAILABLE, false, false, false, false, true, WAIT_OBJECT_0, 40},
        {"an alertable wait is not modelled", QS_ALLINPUT, MWMO_ALERTABLE, false, false, false, false, false,
         WAIT_FAILED, 0},
    };
    for (const auto& c : cases) {
        // Each case pins the exact time a wait for input ends.
        winsim::Machine machine(tavik::test::ExactTime());
        Recorder recorder;
        DWORD result = 0;
        uint64_t at = 0;
        StartRecorder(machine, recorder, [&] {
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (c.eventAt40) {
                CloseHandle(CreateThread(nullptr, 0, SetEventAt40, event, 0, nullptr));
            }
            if (c.postBeforeLooking) {
                PostMessageW(recorder.window, WM_FIRST, 0, 0);
                MSG message;
                PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
            }
            if (c.timerAt30) {
                SetTimer(recorder.window, 1, 30, nullptr);
            }
            result = MsgWaitForMultipleObjectsEx(1, &event, 100, c.wakeMask, c.flags);
            at = machine.Now();
            CloseHandle(event);
            PostQuitMessage(0);
        });
        machine.Run(20);
        if (c.postAt20) {
            PostMessageW(recorder.window, WM_SECOND, 0, 0);
        }
        if (c.sendAt20) {
            winsim::StartPlatformThread(machine.SystemProcess(),
                                        [&recorder] { SendMessageW(recorder.window, WM_SENT, 0, 0); });
        }
        machine.Run(200);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(at, c.at) << c.name;
    }
}

// ERROR_NOT_ENOUGH_QUOTA: a post to a queue that holds 10,000 posted messages already.
constexpr DWORD QUOTA_EXCEEDED = 1816;

TEST(MessageQueue, AQueueHoldsTenThousandPostedMessagesAndRefusesMore)
{
    // The message times are exact; the point is how many a queue holds.
    winsim::Machine machine(tavik::test::ExactTime());
    Recorder recorder;
    StartRecorder(machine, recorder, [] { Sleep(100); });
    machine.Run(1);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(PostMessageW(recorder.window, WM_FIRST, 0, 0)) << i;
    }
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(recorder.window, WM_SECOND, 0, 0));
    EXPECT_EQ(GetLastError(), QUOTA_EXCEEDED);
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(recorder.threadId, WM_SECOND, 0, 0));
    EXPECT_EQ(GetLastError(), QUOTA_EXCEEDED);
    // Sent messages are not in the quota.
    winsim::StartPlatformThread(machine.SystemProcess(), [&recorder] { SendMessageW(recorder.window, WM_SENT, 0, 0); });
    machine.Run(200);
    ASSERT_EQ(recorder.log.size(), 10001u);
    EXPECT_EQ(recorder.log.front(), "sent@100");
    EXPECT_EQ(std::count(recorder.log.begin(), recorder.log.end(), "first@100"), 10000);
    // A queue with room takes posts again.
    EXPECT_TRUE(PostMessageW(recorder.window, WM_SECOND, 0, 0));
    machine.Run(1);
    EXPECT_EQ(recorder.log.back(), "second@201");
    PostMessageW(recorder.window, WM_CLOSE, 0, 0);
    machine.Run(1);
}

}  // namespace


namespace {

// KillTimer does not remove a WM_TIMER that is already due (Windows documents that it leaves
// posted timer messages in the queue): that tick is taken once, after the timer is gone.
TEST(MessageQueue, KillTimerLeavesATickThatWasDueOnce)
{
    struct Case {
        const char* name;
        DWORD killAt;                 // the program kills its 10 ms timer then, before its loop
        bool setAgain;                // and sets it again with 50 ms, or else kills it again
        BOOL firstKill;
        BOOL secondKill;
        std::vector<std::string> log;
    } cases[] = {
        {"killed before its first tick", 5, false, TRUE, FALSE, {}},
        {"killed with a tick due", 25, false, TRUE, FALSE, {"timer@25"}},
        {"set again after the kill", 25, true, TRUE, FALSE, {"timer@25", "timer@75"}},
    };
    for (const Case& c : cases) {
        // Which tick of a 25 ms timer is due when it is killed is pinned in exact time.
        winsim::Machine machine(tavik::test::ExactTime());
        Recorder recorder;
        BOOL firstKill = FALSE;
        BOOL secondKill = FALSE;
        StartRecorder(machine, recorder, [&] {
            SetTimer(recorder.window, 1, 10, nullptr);
            Sleep(c.killAt);
            firstKill = KillTimer(recorder.window, 1);
            if (c.setAgain) {
                SetTimer(recorder.window, 1, 50, nullptr);
            } else {
                secondKill = KillTimer(recorder.window, 1);
            }
        });
        machine.Run(100);
        EXPECT_EQ(firstKill, c.firstKill) << c.name;
        EXPECT_EQ(secondKill, c.secondKill) << c.name;
        EXPECT_EQ(recorder.log, c.log) << c.name;
        PostMessageW(recorder.window, WM_CLOSE, 0, 0);
        machine.Run(1);
    }
}

}  // namespace

namespace {

// SetTimer on a running timer starts a new period; whether a tick of the old one that is already
// due leaves the queue Windows does not say, so it stays and is taken once, as after KillTimer.
// One WM_TIMER per timer: a tick that a KillTimer left stands for the one a SetTimer would leave.
TEST(MessageQueue, SetTimerOnATimerWithATickDueLeavesThatTickOnce)
{
    struct Case {
        const char* name;
        std::function<void(HWND)> steps;   // before the program's loop, after a 10 ms timer started at 0
        std::vector<std::string> log;
    } cases[] = {
        {"replaced before its first tick", [](HWND w) { Sleep(5); SetTimer(w, 1, 50, nullptr); }, {"timer@55"}},
        {"replaced with a tick due", [](HWND w) { Sleep(25); SetTimer(w, 1, 50, nullptr); },
         {"timer@25", "timer@75"}},
        {"replaced twice with a tick due", [](HWND w) {
             Sleep(25);
             SetTimer(w, 1, 50, nullptr);
             SetTimer(w, 1, 60, nullptr);
         }, {"timer@25", "timer@85"}},
        {"killed, set and replaced with a tick due", [](HWND w) {
             Sleep(25);
             KillTimer(w, 1);
             SetTimer(w, 1, 5, nullptr);
             Sleep(20);
             SetTimer(w, 1, 50, nullptr);
         }, {"timer@45", "timer@95"}},
    };
    for (const Case& c : cases) {
        // Which tick of a timer is due when it is set again is pinned in exact time.
        winsim::Machine machine(tavik::test::ExactTime());
        Recorder recorder;
        StartRecorder(machine, recorder, [&] {
            SetTimer(recorder.window, 1, 10, nullptr);
            c.steps(recorder.window);
        });
        machine.Run(100);
        EXPECT_EQ(recorder.log, c.log) << c.name;
        PostMessageW(recorder.window, WM_CLOSE, 0, 0);
        machine.Run(1);
    }
}

}  // namespace
