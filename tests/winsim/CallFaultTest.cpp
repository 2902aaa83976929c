// Faults of the timer, event, wait, registration and session-notification calls: a failed call
// answers as Windows documents a failure and leaves the world as it was, and the fault observer
// sees it with the detail that tells its calls apart.
#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>
#include <winsim/sim.h>

#include <functional>
#include <string>
#include <vector>

#include "support/ExactTime.h"

namespace {

// Makes chosen Windows calls fail inside a simulated machine and checks the answer and the state
// left behind. A test arms a predicate under a call's name in machine.faults, or installs
// faultObserver to watch, then starts a program. Windows from MakeWindow carry a pointer to the
// test's log in their user data; dispatched messages reach CountingProc, which appends timer ticks
// and session changes with their virtual time. The log is compared after Machine::Run, so a failed
// call that still had an effect shows as an extra or missing entry.
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER || message == WM_WTSSESSION_CHANGE) {
        // Null while CreateWindowExW is still sending its messages, because MakeWindow stores the
        // pointer afterwards, and null throughout for MakeWindow(nullptr).
        auto* ticks = reinterpret_cast<std::vector<std::string>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (ticks != nullptr) {
            // wParam is the timer's id or the session event, so a tick of timer 7 at 20 ms reads
            // "timer 7@20" and a lock at 10 ms "session change 7@10".
            ticks->push_back((message == WM_TIMER ? "timer " : "session change ") + std::to_string(wParam) + "@" +
                             std::to_string(winsim::Machine::Current().Now()));
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The log must stay alive as long as the window gets messages, since CountingProc writes through
// the bare pointer kept in the user data.
HWND MakeWindow(std::vector<std::string>* ticks)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = CountingProc;
    windowClass.lpszClassName = L"Faulty";
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, L"Faulty", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ticks));
    return window;
}

// Polls with PeekMessageW because GetMessageW would block past the end when no message comes. The
// loop has no sleep, so it relies on the tick count moving on while it polls. The unsigned
// difference stays right when GetTickCount wraps round.
void Pump(DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    MSG message;
    while (GetTickCount() - start < milliseconds) {
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }
}

// Each case runs `body` in a program with the named fault armed for every call, and writes down
// what the program saw; the fault is the only difference to a run without it.
TEST(CallFaults, AFailedCallAnswersAsDocumentedAndChangesNothing)
{
    struct Case {
        const char* function;
        std::function<void(std::vector<std::string>&)> body;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"SetTimer",
         [](std::vector<std::string>& log) {
             HWND window = MakeWindow(&log);
             const UINT_PTR set = SetTimer(window, 7, 10, nullptr);
             log.push_back("set " + std::to_string(set) + " error " + std::to_string(GetLastError()));
             // Long enough for several ticks of a 10 ms timer; the expected log has none, so no
             // timer was left behind. Error 8 is ERROR_NOT_ENOUGH_MEMORY.
             Pump(50);
         },
         {"set 0 error 8"}},
        {"KillTimer",
         [](std::vector<std::string>& log) {
             HWND window = MakeWindow(&log);
             // The fault is lifted while the timer is set up and armed again just before the kill,
             // this time with a predicate that holds for any process.
             winsim::Machine::Current().faults.erase("KillTimer");
             SetTimer(window, 7, 20, nullptr);
             winsim::Machine::Current().faults["KillTimer"] = [](winsim::Process&) { return true; };
             log.push_back("kill " + std::to_string(KillTimer(window, 7)));
             // In 50 ms a 20 ms timer ticks at 20 and 40; the next tick would fall at 60, after
             // the pump has ended.
             Pump(50);
         },
         // The timer goes on ticking.
         {"kill 0", "timer 7@20", "timer 7@40"}},
        {"SetEvent",
         [](std::vector<std::string>& log) {
             HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             const BOOL set = SetEvent(event);
             log.push_back("set " + std::to_string(set) + " error " + std::to_string(GetLastError()));
             // 258 is WAIT_TIMEOUT: the event is still unset after the failed SetEvent, whose
             // error 6 is ERROR_INVALID_HANDLE.
             log.push_back("wait " + std::to_string(WaitForMultipleObjects(1, &event, FALSE, 0)));
             CloseHandle(event);
         },
         {"set 0 error 6", "wait 258"}},
        {"ResetEvent",
         [](std::vector<std::string>& log) {
             // Starts set and is manual-reset, so the wait below answers 0 only if the failed
             // reset left it alone.
             HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
             log.push_back("reset " + std::to_string(ResetEvent(event)));
             log.push_back("wait " + std::to_string(WaitForMultipleObjects(1, &event, FALSE, 0)));
             CloseHandle(event);
         },
         {"reset 0", "wait 0"}},
        {"WaitForSingleObject",
         [](std::vector<std::string>& log) {
             // An auto-reset event stays signalled: the failed wait does not consume it.
             HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
             const DWORD start = GetTickCount();
             const bool failed = WaitForSingleObject(event, 100) == WAIT_FAILED;
             // Saved at once, before the calls that build the log entry can change it.
             const DWORD error = GetLastError();
             log.push_back("wait " + std::to_string(failed) + " after " + std::to_string(GetTickCount() - start) +
                           " error " + std::to_string(error));
             // WaitForMultipleObjects does the check because the fault armed for
             // WaitForSingleObject would hit a second call of that as well. Its 0 shows that the
             // signal was still there to take.
             log.push_back("then " + std::to_string(WaitForMultipleObjects(1, &event, FALSE, 0)));
             CloseHandle(event);
         },
         {"wait 1 after 0 error 6", "then 0"}},
        {"MsgWaitForMultipleObjectsEx",
         [](std::vector<std::string>& log) {
             MakeWindow(&log);
             const DWORD start = GetTickCount();
             // With no handles and no message this wait could last its 100 ms; "after 0" shows
             // that a failure does not wait first.
             log.push_back("wait " +
                           std::to_string(MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, 0) == WAIT_FAILED) +
                           " after " + std::to_string(GetTickCount() - start));
         },
         {"wait 1 after 0"}},
        {"MsgWaitForMultipleObjects",
         [](std::vector<std::string>& log) {
             HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
             log.push_back("wait " +
                           std::to_string(MsgWaitForMultipleObjects(1, &event, FALSE, 100, QS_ALLINPUT) == WAIT_FAILED));
             CloseHandle(event);
         },
         {"wait 1"}},
        {"RegisterWindowMessageW",
         [](std::vector<std::string>& log) {
             const UINT id = RegisterWindowMessageW(L"Some Message");
             log.push_back("id " + std::to_string(id) + " error " + std::to_string(GetLastError()));
             // Disarms the fault from within the program, so that the two registrations below go
             // through.
             winsim::Machine::Current().faults.clear();
             // The name was not registered by the failed call: it is the next id, as if first.
             const UINT first = RegisterWindowMessageW(L"Some Message");
             // Message names are compared without regard to case, so both spellings must give one
             // id.
             log.push_back("again " + std::to_string(first == RegisterWindowMessageW(L"some message")));
         },
         {"id 0 error 8", "again 1"}},
        {"RegisterClassExW",
         [](std::vector<std::string>& log) {
             WNDCLASSEXW windowClass{};
             windowClass.cbSize = sizeof(windowClass);
             windowClass.lpfnWndProc = CountingProc;
             windowClass.lpszClassName = L"Faulty";
             const ATOM atom = RegisterClassExW(&windowClass);
             log.push_back("atom " + std::to_string(atom) + " error " + std::to_string(GetLastError()));
             // CreateWindowExW has no fault of its own here; it gives null because the class it
             // names was not registered.
             HWND window = CreateWindowExW(0, L"Faulty", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
             log.push_back(std::string("window ") + (window != nullptr ? "made" : "none"));
         },
         {"atom 0 error 8", "window none"}},
    };
    for (const Case& c : cases) {
        // The cases pin timer ticks at exact times (a 20 ms timer ticking at 20 and 40).
        winsim::Machine machine(tavik::test::ExactTime());
        std::vector<std::string> log;
        // Tied to the program's name, so that a call made by another process is left alone.
        machine.faults[c.function] = [](winsim::Process& process) { return process.name == L"program.exe"; };
        winsim::ProcessOptions options;
        options.image = L"C:\\test\\program.exe";
        options.main = [&] {
            c.body(log);
            return 0;
        };
        machine.StartProcess(options);
        machine.Run(1000);
        EXPECT_EQ(log, c.expected) << c.function;
    }
}

// A failed withdrawal leaves the window registered: it still hears of the session's changes.
TEST(CallFaults, AFailedWithdrawalOfSessionNotificationsLeavesThemComing)
{
    winsim::Machine machine;
    std::vector<std::string> log;
    HWND window = nullptr;
    machine.faults["WTSUnRegisterSessionNotification"] = [](winsim::Process& process) {
        return process.name == L"program.exe";
    };
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.main = [&] {
        window = MakeWindow(&log);
        WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
        log.push_back("withdrawn " + std::to_string(WTSUnRegisterSessionNotification(window)));
        // Keeps the program alive and its window answered while the test locks the session from
        // outside.
        Pump(100);
        return 0;
    };
    machine.StartProcess(options);
    // Stops the machine at 10 ms with the program still in its Pump; the lock then falls at that
    // time, and its event 7 (WTS_SESSION_LOCK) is logged as "session change 7@10".
    machine.Run(10);
    machine.FirstSession().Lock();
    machine.Run(200);
    EXPECT_EQ(log, (std::vector<std::string>{"withdrawn 0", "session change 7@10"}));
    EXPECT_EQ(machine.journal.Texts({"SessionNotification"}),
              (std::vector<std::string>{"SessionNotification action=register window=Faulty"}));
}

// The observer sees each of these calls once, with its detail.
TEST(CallFaults, TheObserverSeesEachCallWithItsDetail)
{
    winsim::Machine machine;
    std::vector<std::string> seen;
    // Answering false lets the call go ahead; the observer here just takes notes.
    machine.faultObserver = [&seen](const winsim::FaultCall& call) {
        seen.push_back(call.function + (call.detail.empty() ? "" : " " + call.detail));
        return false;
    };
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.main = [&] {
        HWND window = MakeWindow(nullptr);
        RegisterWindowMessageW(L"Named Message");
        SetTimer(window, 3, 10, nullptr);
        KillTimer(window, 3);
        // CreateEventW is seen with the name as given, while later calls on the handle are seen
        // with the resolved name, Session\1\Named.
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\Named");
        SetEvent(event);
        ResetEvent(event);
        WaitForSingleObject(event, 0);
        MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0);
        MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT);
        WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
        WTSUnRegisterSessionNotification(window);
        CloseHandle(event);
        return 0;
    };
    machine.StartProcess(options);
    machine.Run(100);
    const std::vector<std::string> expected = {"RegisterClassExW Faulty",
                                               "CreateWindowExW Faulty",
                                               "RegisterWindowMessageW Named Message",
                                               "SetTimer 3",
                                               "KillTimer 3",
                                               "CreateEventW Local\\Named",
                                               "SetEvent Session\\1\\Named",
                                               "ResetEvent Session\\1\\Named",
                                               "WaitForSingleObject event Session\\1\\Named",
                                               "MsgWaitForMultipleObjectsEx",
                                               "MsgWaitForMultipleObjects",
                                               "WTSRegisterSessionNotification",
                                               "WTSUnRegisterSessionNotification"};
    std::vector<std::string> relevant;
    for (const std::string& call : seen) {
        // rfind with position 0 tests for a prefix. Heap allocations and two message calls are
        // dropped from the list; the rest keeps its order, so the comparison below also covers
        // order and repeats.
        if (call.rfind("HeapAlloc", 0) != 0 && call.rfind("GetMessageW", 0) != 0 &&
            call.rfind("PostMessageW", 0) != 0) {
            relevant.push_back(call);
        }
    }
    EXPECT_EQ(relevant, expected);
}

}  // namespace

#include "common/PumpMessages.h"

namespace {

// The programs' waits that answer messages keep their promise when the combined wait itself
// fails: PumpMessagesFor still waits its whole length and dispatches what comes meanwhile, and
// WaitAnsweringSentMessages still waits for its object.
TEST(CallFaults, TheProgramsWaitsKeepTheirLengthWhenTheCombinedWaitFails)
{
    // The failed wait keeps its exact length (timer ticks at 10 and 20 ms).
    winsim::Machine machine(tavik::test::ExactTime());
    machine.faults["MsgWaitForMultipleObjectsEx"] = [](winsim::Process& process) {
        return process.name == L"program.exe";
    };
    machine.faults["MsgWaitForMultipleObjects"] = [](winsim::Process& process) {
        return process.name == L"program.exe";
    };
    std::vector<std::string> log;
    HWND window = nullptr;
    HANDLE event = nullptr;
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.main = [&] {
        window = MakeWindow(&log);
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetTimer(window, 9, 10, nullptr);
        DWORD start = GetTickCount();
        // The ticks at 10 and 20 have to be dispatched within these 30 ms although the wait
        // underneath fails, and the failure must not end the pump early.
        PumpMessagesFor(30);
        log.push_back("pumped " + std::to_string(GetTickCount() - start));
        KillTimer(window, 9);
        start = GetTickCount();
        // The time-out of 1000 lies far beyond the moment the event is set, so an answer of 0
        // means that the object ended the wait.
        const DWORD waited = WaitAnsweringSentMessages(event, 1000);
        log.push_back("waited " + std::to_string(waited) + " for " + std::to_string(GetTickCount() - start));
        return 0;
    };
    machine.StartProcess(options);
    machine.Run(100);
    // The event is set 100 ms into the second wait's start.
    machine.ActAs(&*machine.Processes().back());
    SetEvent(event);
    machine.ActAs(nullptr);
    machine.Run(1000);
    // The second wait begins at 30 ms and the event is set with the clock at 100, hence "waited 0
    // for 70".
    EXPECT_EQ(log, (std::vector<std::string>{"timer 9@10", "timer 9@20", "pumped 30", "waited 0 for 70"}));
}

}  // namespace
