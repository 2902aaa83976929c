// What a handle's rights and a thread's queue allow: waits need SYNCHRONIZE, SetEvent and
// ResetEvent need EVENT_MODIFY_STATE, and a thread takes posted thread messages only once it
// has a message queue.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>

namespace {

// Runs small programs inside a simulated machine and checks which calls are turned away for want
// of an access right or a message queue. StartProgram starts a process whose main is a test's
// lambda; the lambda writes what it saw as strings into a vector, which the test compares once
// Machine::Run has returned. The rights tests open one named event with different access masks, so
// that a refused call and the event's true state can be seen side by side. The queue test steps a
// worker thread with two events.
winsim::Process& StartProgram(winsim::Machine& machine, std::function<int()> main)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.main = std::move(main);
    return machine.StartProcess(options);
}

std::string Outcome(DWORD result)
{
    // GetLastError is read for a failure alone, and the wait has to be the last call before it,
    // since another call could overwrite the code. A denied wait reads "failed 5", a satisfied one
    // "result 0" and a time-out "result 258".
    if (result == WAIT_FAILED) {
        return "failed " + std::to_string(GetLastError());
    }
    return "result " + std::to_string(result);
}

// Every kind of wait, on a signalled event opened with and without SYNCHRONIZE: without it the
// wait fails with ERROR_ACCESS_DENIED and consumes nothing (the auto-reset event stays set).
TEST(AccessRights, AWaitNeedsSynchronizeOnEveryHandle)
{
    struct Case {
        const char* name;
        std::function<DWORD(HANDLE)> wait;
    };
    const std::vector<Case> cases = {
        {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0); }},
        {"WaitForMultipleObjects", [](HANDLE h) { return WaitForMultipleObjects(1, &h, FALSE, 0); }},
        {"MsgWaitForMultipleObjects", [](HANDLE h) { return MsgWaitForMultipleObjects(1, &h, FALSE, 0, QS_ALLINPUT); }},
        {"MsgWaitForMultipleObjectsEx",
         [](HANDLE h) { return MsgWaitForMultipleObjectsEx(1, &h, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE); }},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        std::vector<std::string> results;
        StartProgram(machine, [&] {
            // An auto-reset event that starts set; its name lets the two OpenEventW calls below
            // reach the same object with one right each.
            HANDLE own = CreateEventW(nullptr, FALSE, TRUE, L"waited");
            HANDLE modifyOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"waited");
            HANDLE synchronize = OpenEventW(SYNCHRONIZE, FALSE, L"waited");
            SetLastError(0);
            results.push_back(Outcome(c.wait(modifyOnly)));
            // This wait tells whether the refused one took the signal: had it done so, the event
            // would be unset and the zero time-out would give "result 258" instead of "result 0".
            results.push_back(Outcome(c.wait(synchronize)));
            // The pseudo handle of the current process carries every right.
            HANDLE both[] = {GetCurrentProcess(), modifyOnly};
            // The refused handle stands second, behind one that has the right, so the wait must
            // check the whole array. The event is unset by now, and without that check the answer
            // would be a time-out.
            results.push_back(Outcome(WaitForMultipleObjects(2, both, FALSE, 0)));
            CloseHandle(synchronize);
            CloseHandle(modifyOnly);
            CloseHandle(own);
            return 0;
        });
        machine.Run(100);
        EXPECT_EQ(results, (std::vector<std::string>{"failed " + std::to_string(ERROR_ACCESS_DENIED), "result 0",
                                                     "failed " + std::to_string(ERROR_ACCESS_DENIED)}))
            << c.name;
    }
}

// A handle opened for waiting alone can neither set nor reset the event; the event keeps its
// state.
TEST(AccessRights, SetEventAndResetEventNeedEventModifyState)
{
    winsim::Machine machine;
    std::vector<std::string> results;
    StartProgram(machine, [&] {
        // Manual-reset, so the waits that read the state below do not change it.
        HANDLE own = CreateEventW(nullptr, TRUE, FALSE, L"modified");
        HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, L"modified");
        SetLastError(0);
        BOOL done = SetEvent(waitOnly);
        results.push_back("set " + std::to_string(done) + " error " + std::to_string(GetLastError()));
        results.push_back("state " + std::to_string(WaitForSingleObject(own, 0)));
        // Set through the full handle, so that the refused reset has a state it could wrongly
        // clear: "state 0" afterwards means still set.
        SetEvent(own);
        // Clears the 5 left by the refused SetEvent, which could otherwise pass for the error of
        // ResetEvent.
        SetLastError(0);
        done = ResetEvent(waitOnly);
        results.push_back("reset " + std::to_string(done) + " error " + std::to_string(GetLastError()));
        results.push_back("state " + std::to_string(WaitForSingleObject(own, 0)));
        HANDLE modify = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"modified");
        results.push_back("reset " + std::to_string(ResetEvent(modify)));
        results.push_back("state " + std::to_string(WaitForSingleObject(own, 0)));
        CloseHandle(modify);
        CloseHandle(waitOnly);
        CloseHandle(own);
        return 0;
    });
    machine.Run(100);
    const std::string denied = std::to_string(ERROR_ACCESS_DENIED);
    EXPECT_EQ(results, (std::vector<std::string>{"set 0 error " + denied, "state " + std::to_string(WAIT_TIMEOUT),
                                                 "reset 0 error " + denied, "state 0", "reset 1",
                                                 "state " + std::to_string(WAIT_TIMEOUT)}));
}

// A thread has a message queue from its first call that uses one; until then a post to it fails
// with ERROR_INVALID_THREAD_ID and is lost. Each case is the call that gives the queue.
TEST(AccessRights, PostThreadMessageNeedsTheThreadsQueue)
{
    struct Case {
        const char* name;
        void (*makeQueue)();
    };
    const std::vector<Case> cases = {
        {"PeekMessageW", [] {
             MSG message;
             PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
         }},
        {"MsgWaitForMultipleObjects", [] { MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT); }},
        {"MsgWaitForMultipleObjectsEx", [] { MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0); }},
        {"CreateWindowExW", [] {
             WNDCLASSW windowClass{};
             windowClass.lpfnWndProc = DefWindowProcW;
             windowClass.lpszClassName = L"queue.maker";
             RegisterClassW(&windowClass);
             CreateWindowExW(0, L"queue.maker", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        // Passed to the worker by pointer, because a lambda used as a thread function cannot
        // capture. It lives in the test's scope, and the program waits for the worker before it
        // ends.
        struct Shared {
            void (*makeQueue)() = nullptr;
            HANDLE go = nullptr;
            HANDLE ready = nullptr;
            std::vector<UINT> received;
        } shared;
        shared.makeQueue = c.makeQueue;
        std::vector<std::string> results;
        StartProgram(machine, [&] {
            shared.go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            shared.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            DWORD id = 0;
            HANDLE thread = CreateThread(nullptr, 0, [](LPVOID parameter) -> DWORD {
                auto& s = *static_cast<Shared*>(parameter);
                // Waits and sleeps are no calls that use a queue.
                WaitForSingleObject(s.go, INFINITE);
                Sleep(1);
                s.makeQueue();
                // Set after makeQueue has returned, so the second post is sure to come after the
                // call that gives the queue.
                SetEvent(s.ready);
                MSG message;
                // GetMessageW returns 0 for WM_QUIT, which ends the loop without being recorded,
                // and -1 for an error, which ends it too.
                while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                    s.received.push_back(message.message);
                }
                return 0;
            }, &shared, 0, &id);
            // Gives the worker time to start and block on go, so the post below meets a running
            // thread that has no queue yet.
            Sleep(10);
            SetLastError(0);
            BOOL posted = PostThreadMessageW(id, WM_USER + 1, 0, 0);
            results.push_back("before " + std::to_string(posted) + " error " + std::to_string(GetLastError()));
            SetEvent(shared.go);
            WaitForSingleObject(shared.ready, INFINITE);
            results.push_back("after " + std::to_string(PostThreadMessageW(id, WM_USER + 2, 0, 0)));
            PostThreadMessageW(id, WM_QUIT, 0, 0);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            CloseHandle(shared.go);
            CloseHandle(shared.ready);
            return 0;
        });
        machine.Run(1000);
        EXPECT_EQ(results, (std::vector<std::string>{"before 0 error " + std::to_string(ERROR_INVALID_THREAD_ID),
                                                     "after 1"}))
            << c.name;
        // WM_USER + 1 must not turn up late: the refused post was dropped, not kept until the
        // queue existed.
        EXPECT_EQ(shared.received, (std::vector<UINT>{WM_USER + 2})) << c.name;
    }
}

}  // namespace
