// How a window's session-change registration ends, and how a session ends when its user signs
// out.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>
#include <wtsapi32.h>

namespace {

// Plays the end of a session-change registration and the end of a session on a simulated machine.
// In the first part two programs register a window and pump messages until it is closed; one
// unregisters while the window is being destroyed, the other leaves that undone, and both try
// again after the message loop. In the second part a logoff is run against windows that agree,
// refuse or hang, a program without a window, and one in another session. Window procedures and
// handlers write to records owned by the test, which have to outlive the processes.
struct Registrant {
    // Chooses whether the window procedure unregisters during WM_DESTROY or leaves the
    // registration to outlive the window.
    bool unregisterInDestroy = false;
    std::vector<std::string> seen;
    HWND window = nullptr;
    // Starts at -1, which is neither TRUE nor FALSE, so a program that never reached the late call
    // cannot pass the check.
    BOOL lateUnregister = -1;
    DWORD lateError = 0;
};

// Messages sent while the window is being created find no record yet and go to the default
// handling. WM_CLOSE goes there too, and the default answer destroys the window, which leads to
// WM_DESTROY.
LRESULT CALLBACK RegistrantProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* registrant = reinterpret_cast<Registrant*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (registrant != nullptr) {
        switch (message) {
        case WM_WTSSESSION_CHANGE:
            registrant->seen.push_back("change " + std::to_string(wParam));
            return 0;
        // The window handle is still valid here, so unregistering succeeds and notes a 1.
        case WM_DESTROY:
            if (registrant->unregisterInDestroy) {
                registrant->seen.push_back("unregister in WM_DESTROY " +
                                           std::to_string(WTSUnRegisterSessionNotification(window)));
            }
            // Ends the message loop, without which the program would never reach its late
            // unregister call.
            PostQuitMessage(0);
            return 0;
        default:
            break;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The class name is captured as a pointer, so it must stay valid until the program has used it;
// the callers pass literals. Different names let the journal tell the two windows apart.
winsim::Process& StartRegistrant(winsim::Machine& machine, Registrant& registrant, const wchar_t* className)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\registrant.exe";
    options.main = [&registrant, className] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = RegistrantProc;
        windowClass.lpszClassName = className;
        RegisterClassExW(&windowClass);
        registrant.window = CreateWindowExW(0, className, L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        // Done before registering, so that the first session change already finds the record.
        SetWindowLongPtrW(registrant.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&registrant));
        WTSRegisterSessionNotification(registrant.window, NOTIFY_FOR_THIS_SESSION);
        MSG message;
        // Stops on WM_QUIT, which gives 0, and also on an error, which gives -1.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            DispatchMessageW(&message);
        }
        // Clears any older error, so that the value read after the next call belongs to that call.
        SetLastError(0);
        registrant.lateUnregister = WTSUnRegisterSessionNotification(registrant.window);
        registrant.lateError = GetLastError();
        return 0;
    };
    return machine.StartProcess(options);
}

TEST(SessionRegistrations, ARegistrationEndsWithItsWindowAndOneThatOutlivedItIsReported)
{
    winsim::Machine machine;
    Registrant early;
    early.unregisterInDestroy = true;
    Registrant late;
    winsim::Process& earlyProcess = StartRegistrant(machine, early, L"EarlyClass");
    winsim::Process& lateProcess = StartRegistrant(machine, late, L"LateClass");
    machine.Run(1);
    // Both windows are still registered, so each sees this lock as "change 7".
    machine.FirstSession().Lock();
    machine.Run(1);
    PostMessageW(early.window, WM_CLOSE, 0, 0);
    PostMessageW(late.window, WM_CLOSE, 0, 0);
    machine.Run(1);
    // Both windows are gone by now. The lists below hold no second change, so the unlock reached
    // neither.
    machine.FirstSession().Unlock();
    machine.Run(1);
    EXPECT_EQ(early.seen, (std::vector<std::string>{"change 7", "unregister in WM_DESTROY 1"}));
    EXPECT_EQ(late.seen, (std::vector<std::string>{"change 7"}));
    // After its window is gone the registration is gone too: unregistering then fails.
    EXPECT_EQ(early.lateUnregister, FALSE);
    EXPECT_EQ(late.lateUnregister, FALSE);
    EXPECT_EQ(late.lateError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(earlyProcess.ended);
    EXPECT_TRUE(lateProcess.ended);
    EXPECT_EQ(earlyProcess.leaksAtExit, std::vector<std::string>{});
    // The process that unregistered in time has an empty list, while this one names the class of
    // the window its registration outlived.
    EXPECT_EQ(lateProcess.leaksAtExit, std::vector<std::string>{"session notification outlived window LateClass"});
    EXPECT_EQ(machine.journal.Texts({"WTSRegistrationOutlivedWindow"}),
              std::vector<std::string>{"WTSRegistrationOutlivedWindow window=LateClass"});
}

struct EndingProgram {
    std::vector<std::string> seen;
};

TEST(SessionEnd, EveryTopLevelWindowIsAskedAndToldThenEveryProcessOfTheSessionEnds)
{
    winsim::Machine machine;
    winsim::Session& other = machine.CreateSession(L"other");
    EndingProgram answering;
    EndingProgram refusing;
    // The answer is captured by value per window, so one handler serves both the agreeing and the
    // refusing program.
    auto make = [&machine](EndingProgram& program, const wchar_t* className, LRESULT answer, winsim::Session* session) {
        winsim::ProgramWindowOptions options;
        options.image = L"C:\\test\\ending.exe";
        options.className = className;
        options.session = session;
        options.handler = [&machine, &program, answer](HWND, UINT message, WPARAM wParam, LPARAM lParam,
                                                        bool& handled) -> LRESULT {
            if (message == WM_QUERYENDSESSION || message == WM_ENDSESSION) {
                // Writes kind, wParam, log-off flag and time, for example "query 0 1 @" followed
                // by the milliseconds. The cast keeps the low 32 bits, because ENDSESSION_LOGOFF
                // is the top bit of those and may arrive sign-extended in a wider LPARAM.
                program.seen.push_back(std::string(message == WM_QUERYENDSESSION ? "query" : "end") + " " +
                                       std::to_string(wParam) + " " +
                                       std::to_string(static_cast<unsigned long>(lParam) == ENDSESSION_LOGOFF) + " @" +
                                       std::to_string(machine.Now()));
                handled = true;
                return answer;
            }
            return 0;
        };
        return winsim::CreateProgramWindow(options);
    };
    HWND answeringWindow = make(answering, L"Answering", TRUE, nullptr);
    HWND refusingWindow = make(refusing, L"Refusing", FALSE, nullptr);
    EndingProgram elsewhere;
    HWND elsewhereWindow = make(elsewhere, L"Elsewhere", TRUE, &other);
    // A program whose window never looks at its queue again, and one without a window.
    winsim::ProcessOptions hung;
    hung.image = L"C:\\test\\hung.exe";
    hung.main = [] {
        CreateWindowExW(0, L"#winsim.program", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        // Sleeping for good after creating the window means its messages are never fetched.
        Sleep(INFINITE);
        return 0;
    };
    winsim::ProcessOptions windowless;
    windowless.image = L"C:\\test\\windowless.exe";
    windowless.main = [] {
        Sleep(INFINITE);
        return 0;
    };
    winsim::Process& hungProcess = machine.StartProcess(hung);
    winsim::Process& windowlessProcess = machine.StartProcess(windowless);
    // Gives the two programs time to start, so the hung one has its window before the logoff looks
    // for windows.
    machine.Run(10);
    // The process records are looked up now, while the windows still exist to lead to them.
    winsim::Process& answeringProcess = *machine.FindWindowRecord(answeringWindow)->process;
    winsim::Process& refusingProcess = *machine.FindWindowRecord(refusingWindow)->process;
    winsim::Process& elsewhereProcess = *machine.FindWindowRecord(elsewhereWindow)->process;
    const uint64_t start = machine.Now();

    // Simulated time passes inside this call; no Run follows it before the checks.
    machine.FirstSession().Logoff();

    // The hung window costs the time-out twice; a refusal changes nothing.
    const std::string q = "query 0 1 @", e = "end 1 1 @";
    EXPECT_EQ(answering.seen.size(), 2u);
    EXPECT_EQ(refusing.seen.size(), 2u);
    // Only the part before the time is compared, since the time depends on the waiting.
    EXPECT_EQ(answering.seen.at(0).substr(0, q.size()), q);
    EXPECT_EQ(answering.seen.at(1).substr(0, e.size()), e);
    EXPECT_EQ(refusing.seen.at(1).substr(0, e.size()), e);
    // Two waits adding up to at least 10000 ms put one time-out at 5000 ms or more.
    EXPECT_GE(machine.Now() - start, 10000u);
    EXPECT_EQ(elsewhere.seen, std::vector<std::string>{});
    for (winsim::Process* process : {&answeringProcess, &refusingProcess, &hungProcess, &windowlessProcess}) {
        EXPECT_TRUE(process->ended) << winsim::Narrow(process->name);
        EXPECT_EQ(process->exitCode, winsim::Session::LOGOFF_EXIT_CODE) << winsim::Narrow(process->name);
    }
    // The program in the other session was neither asked nor ended.
    EXPECT_FALSE(elsewhereProcess.ended);
    EXPECT_TRUE(machine.FirstSession().userName.empty());
    EXPECT_EQ(machine.journal.Texts({"Logoff"}), std::vector<std::string>{"Logoff session=1"});
}

}  // namespace
