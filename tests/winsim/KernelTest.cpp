// Virtual time, waits and named objects.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>

namespace {

winsim::Process& StartProgram(winsim::Machine& machine, std::function<int()> main, winsim::Session* session = nullptr)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.session = session;
    options.main = std::move(main);
    return machine.StartProcess(options);
}

TEST(VirtualTime, SleepingAnHourTakesNoRealTimeAndTicksExactly)
{
    winsim::Machine machine;
    DWORD before = 0;
    DWORD after = 0;
    StartProgram(machine, [&] {
        before = GetTickCount();
        Sleep(3'600'000);
        after = GetTickCount();
        return 0;
    });
    machine.Run(4'000'000);
    EXPECT_EQ(after - before, 3'600'000u);
}

TEST(Waits, LowestSignalledIndexWinsAndTimeoutsAreExact)
{
    winsim::Machine machine;
    std::vector<std::string> results;
    StartProgram(machine, [&] {
        HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE both[] = {first, second};
        DWORD start = GetTickCount();
        DWORD result = WaitForMultipleObjects(2, both, FALSE, 250);
        results.push_back("timeout=" + std::to_string(result == WAIT_TIMEOUT) + " after " +
                          std::to_string(GetTickCount() - start));
        SetEvent(second);
        SetEvent(first);
        results.push_back("index " + std::to_string(WaitForMultipleObjects(2, both, FALSE, INFINITE)));
        HANDLE invalid[] = {first, nullptr};
        results.push_back("failed=" + std::to_string(WaitForMultipleObjects(2, invalid, FALSE, 0) == WAIT_FAILED));
        CloseHandle(first);
        CloseHandle(second);
        return 0;
    });
    machine.Run(1000);
    EXPECT_EQ(results, (std::vector<std::string>{"timeout=1 after 250", "index 0", "failed=1"}));
}

TEST(Waits, AutoResetEventReleasesOneWaiterManualResetReleasesAll)
{
    winsim::Machine machine;
    for (BOOL manual : {FALSE, TRUE}) {
        LONG woken = 0;
        HANDLE event = nullptr;
        winsim::Process& owner = StartProgram(machine, [&] {
            event = CreateEventW(nullptr, manual, FALSE, manual ? L"manual" : L"auto");
            for (int i = 0; i < 3; ++i) {
                CreateThread(nullptr, 0, [](LPVOID parameter) -> DWORD {
                    auto* count = static_cast<LONG*>(parameter);
                    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"auto");
                    if (opened == nullptr) {
                        opened = OpenEventW(SYNCHRONIZE, FALSE, L"manual");
                    }
                    if (WaitForSingleObject(opened, 1000) == WAIT_OBJECT_0) {
                        InterlockedIncrement(count);
                    }
                    CloseHandle(opened);
                    return 0;
                }, &woken, 0, nullptr);
            }
            Sleep(10);
            SetEvent(event);
            Sleep(2000);
            return 0;
        });
        machine.Run(3000);
        EXPECT_EQ(woken, manual ? 3 : 1) << "manual=" << manual;
        EXPECT_TRUE(owner.ended);
    }
}

// A thread that waits for objects alone is asked again only after some object is signalled:
// every way an object becomes signalled must wake it, at that moment, while another thread keeps
// the scheduler busy.
TEST(Waits, EveryWayOfSignallingWakesAWaitForObjectsAtOnce)
{
    enum class Kind { SetAutoEvent, SetManualEvent, ThreadEnds, ProcessEnds, EventSetByAnotherProcess };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {
        {"an auto-reset event is set", Kind::SetAutoEvent},
        {"a manual-reset event is set", Kind::SetManualEvent},
        {"a thread ends", Kind::ThreadEnds},
        {"a process ends", Kind::ProcessEnds},
        {"another process sets a named event", Kind::EventSetByAnotherProcess},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        DWORD signalledAt = 0;
        DWORD wokenAt = 0;
        DWORD result = WAIT_FAILED;
        LONG spins = 0;   // of the busy thread, which counts them while the waiter reads them
        LONG spinsAtWake = 0;
        std::pair<HANDLE, DWORD*> setter{nullptr, &signalledAt};   // the event a thread of the waiter sets
        StartProgram(machine, [&] {
            HANDLE object = nullptr;
            switch (c.kind) {
            case Kind::SetAutoEvent:
            case Kind::SetManualEvent:
                object = CreateEventW(nullptr, c.kind == Kind::SetManualEvent, FALSE, nullptr);
                break;
            case Kind::EventSetByAnotherProcess:
                object = CreateEventW(nullptr, FALSE, FALSE, L"Global\\waits-test");
                break;
            case Kind::ThreadEnds:
                object = CreateThread(nullptr, 0, [](LPVOID at) -> DWORD {
                    Sleep(700);
                    *static_cast<DWORD*>(at) = GetTickCount();
                    return 0;
                }, &signalledAt, 0, nullptr);
                break;
            case Kind::ProcessEnds:
                break;
            }
            if (c.kind == Kind::ProcessEnds) {
                winsim::Process& ending = StartProgram(machine, [&] {
                    Sleep(700);
                    signalledAt = GetTickCount();
                    return 0;
                });
                object = OpenProcess(SYNCHRONIZE, FALSE, ending.id);
            } else if (c.kind == Kind::EventSetByAnotherProcess) {
                StartProgram(machine, [&] {
                    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\waits-test");
                    Sleep(700);
                    signalledAt = GetTickCount();
                    SetEvent(opened);
                    CloseHandle(opened);
                    return 0;
                });
            }
            // Busy meanwhile: a hand-over every millisecond, none of which signals anything.
            CreateThread(nullptr, 0, [](LPVOID parameter) -> DWORD {
                for (;;) {
                    Sleep(1);
                    InterlockedIncrement(static_cast<LONG*>(parameter));
                }
            }, &spins, 0, nullptr);
            if (c.kind == Kind::SetAutoEvent || c.kind == Kind::SetManualEvent) {
                setter.first = object;
                CreateThread(nullptr, 0, [](LPVOID parameter) -> DWORD {
                    auto* at = static_cast<std::pair<HANDLE, DWORD*>*>(parameter);
                    Sleep(700);
                    *at->second = GetTickCount();
                    SetEvent(at->first);
                    return 0;
                }, &setter, 0, nullptr);
            }
            Sleep(5);   // the waiter below is asked while nothing it waits for has happened yet
            result = WaitForSingleObject(object, INFINITE);
            wokenAt = GetTickCount();
            spinsAtWake = InterlockedCompareExchange(&spins, 0, 0);
            return 0;
        });
        machine.Run(3000);
        EXPECT_EQ(result, WAIT_OBJECT_0) << c.name;
        EXPECT_NE(signalledAt, 0u) << c.name;
        EXPECT_EQ(wokenAt, signalledAt) << c.name;
        EXPECT_GT(spinsAtWake, 10) << c.name;
    }
}

TEST(NamedObjects, PlainNamesArePerSessionGlobalNamesAreShared)
{
    winsim::Machine machine;
    winsim::Session& second = machine.CreateSession(L"other");
    std::vector<DWORD> errors;
    auto create = [&errors](const wchar_t* name) {
        return [&errors, name] {
            CreateEventW(nullptr, FALSE, FALSE, name);
            const DWORD error = GetLastError();
            winsim::AsTestCode([&] { errors.push_back(error); });
            Sleep(100);
            return 0;
        };
    };
    StartProgram(machine, create(L"Guard"));
    StartProgram(machine, create(L"Guard"), &second);
    StartProgram(machine, create(L"Guard"));
    StartProgram(machine, create(L"Global\\Shared"));
    StartProgram(machine, create(L"Global\\Shared"), &second);
    machine.Run(200);
    // The global event is shared, but its creator's default descriptor lets only that user (and
    // the system) in: the other session's user is refused.
    EXPECT_EQ(errors, (std::vector<DWORD>{0, 0, ERROR_ALREADY_EXISTS, 0, ERROR_ACCESS_DENIED}));
}

// Whether a thread on `desktop` is told that its desktop receives input (UOI_IO); -1 on failure.
int ReceivesInput(winsim::Machine& machine, winsim::Desktop* desktop)
{
    int result = -2;
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\probe.exe";
    options.session = desktop->session;
    options.desktop = desktop;
    options.main = [&result] {
        DWORD value = 0;
        BOOL ok = GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_IO, &value, sizeof(value),
                                            nullptr);
        result = ok ? static_cast<int>(value) : -1;
        return 0;
    };
    machine.StartProcess(options);
    machine.RunUntilIdle();
    return result;
}

TEST(Desktops, OnlyTheInputDesktopReceivesInput)
{
    winsim::Machine machine;
    winsim::Session& session = machine.FirstSession();
    EXPECT_EQ(ReceivesInput(machine, session.userDesktop.get()), 1);
    EXPECT_EQ(ReceivesInput(machine, session.logonDesktop.get()), 0);
    session.Lock();
    EXPECT_EQ(ReceivesInput(machine, session.userDesktop.get()), 0);
    EXPECT_EQ(ReceivesInput(machine, session.logonDesktop.get()), 1);
    session.Unlock();
    session.ConsoleDisconnect();
    EXPECT_EQ(ReceivesInput(machine, session.userDesktop.get()), 0);
    EXPECT_EQ(ReceivesInput(machine, session.logonDesktop.get()), 0);
}

// A session locked before its console went away comes back to the lock screen: its user desktop
// takes no input until the unlock. One that was not locked comes back to the user desktop.
TEST(Desktops, AReconnectShowsTheLockScreenOfALockedSession)
{
    using S = winsim::Session;
    struct Case {
        const char* name;
        std::vector<void (S::*)()> changes;
        int userDesktopInput;
        int logonDesktopInput;
    } cases[] = {
        {"disconnect, connect", {&S::ConsoleDisconnect, &S::ConsoleConnect}, 1, 0},
        {"lock, disconnect, connect", {&S::Lock, &S::ConsoleDisconnect, &S::ConsoleConnect}, 0, 1},
        {"lock, disconnect, connect, unlock",
         {&S::Lock, &S::ConsoleDisconnect, &S::ConsoleConnect, &S::Unlock}, 1, 0},
        {"lock, unlock, disconnect, connect",
         {&S::Lock, &S::Unlock, &S::ConsoleDisconnect, &S::ConsoleConnect}, 1, 0},
        {"disconnect, lock, connect", {&S::ConsoleDisconnect, &S::Lock, &S::ConsoleConnect}, 0, 1},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        winsim::Session& session = machine.FirstSession();
        for (auto change : c.changes) {
            (session.*change)();
        }
        EXPECT_EQ(ReceivesInput(machine, session.userDesktop.get()), c.userDesktopInput) << c.name;
        EXPECT_EQ(ReceivesInput(machine, session.logonDesktop.get()), c.logonDesktopInput) << c.name;
    }
}

TEST(Threads, EndedThreadsStillAnswerThroughTheirHandlesAndWindowsOnceLaterThreadsRan)
{
    winsim::Machine machine;
    std::vector<std::string> results;
    StartProgram(machine, [&] {
        DWORD firstId = 0;
        HANDLE first = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 7; }, nullptr, 0, &firstId);
        WaitForSingleObject(first, INFINITE);
        // A thread that leaves its window behind when it ends.
        HWND window = nullptr;
        HANDLE owner = CreateThread(nullptr, 0, [](LPVOID out) -> DWORD {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = DefWindowProcW;
            windowClass.lpszClassName = L"left.behind";
            RegisterClassW(&windowClass);
            *static_cast<HWND*>(out) =
                CreateWindowExW(0, L"left.behind", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
            return 0;
        }, &window, 0, nullptr);
        WaitForSingleObject(owner, INFINITE);
        CloseHandle(owner);
        for (int i = 0; i < 3; ++i) {
            HANDLE later = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
            WaitForSingleObject(later, INFINITE);
            CloseHandle(later);
        }
        DWORD code = 0;
        GetExitCodeThread(first, &code);
        results.push_back("exit code " + std::to_string(code));
        results.push_back("signalled " + std::to_string(WaitForSingleObject(first, 0) == WAIT_OBJECT_0));
        BOOL posted = PostThreadMessageW(firstId, WM_USER, 0, 0);
        results.push_back("posted " + std::to_string(posted) + " error " + std::to_string(GetLastError()));
        DWORD_PTR answer = 1;
        LRESULT sent = SendMessageTimeoutW(window, WM_USER, 0, 0, SMTO_NORMAL, 100, &answer);
        results.push_back("sent " + std::to_string(sent));
        CloseHandle(first);
        return 0;
    });
    machine.Run(1000);
    EXPECT_EQ(results, (std::vector<std::string>{"exit code 7", "signalled 1",
                                                 "posted 0 error " + std::to_string(ERROR_INVALID_THREAD_ID),
                                                 "sent 0"}));
}

}  // namespace
