// What the ThreadSanitizer build reports: two simulated threads of one program that both write
// a plain global. Run with the name of a case; CTest expects a report naming the global for the
// cases whose accesses nothing orders, and a clean exit for those that Windows' own
// synchronisation orders. The hand-overs of winsim's scheduler, which put the two accesses one
// after the other in every run, must not count as an ordering.
#include <windows.h>
#include <winsim/sim.h>

#include <cstdio>
#include <cstring>
#include <functional>

int raceFixtureCounter = 0;

namespace {

struct Shared {
    HANDLE event = nullptr;
    HANDLE thread = nullptr;
    HWND window = nullptr;
    CRITICAL_SECTION lock;
};
Shared shared;

// How the second thread knows that the first one's write is done.
struct Case {
    const char* name;
    std::function<void()> first;    // after its write
    std::function<void()> second;   // before its write
    std::function<void()> before = [] {};   // the first thread's, before its write
};

LRESULT CALLBACK FixtureWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

const Case CASES[] = {
    // Unordered: the second thread writes after the first, but only because the first one slept.
    {"unordered", [] {}, [] { Sleep(10); }},
    // A wait that times out orders nothing, although the event is set before it ends.
    {"timed-out-wait", [] { Sleep(20); SetEvent(shared.event); },
     [] { Sleep(10); WaitForSingleObject(shared.event, 5); }},
    // A message orders only its own post: the first one, posted before the write, is taken,
    // while the one posted after it waits in the queue.
    {"earlier-message", [] { PostMessageW(shared.window, WM_USER + 1, 0, 0); },
     [] { Sleep(10); MSG message; GetMessageW(&message, nullptr, 0, 0); },
     [] { PostMessageW(shared.window, WM_USER, 0, 0); }},
    // Ordered by Windows:
    {"event", [] { SetEvent(shared.event); }, [] { WaitForSingleObject(shared.event, INFINITE); }},
    {"critical-section", [] { LeaveCriticalSection(&shared.lock); },
     [] { Sleep(10); EnterCriticalSection(&shared.lock); LeaveCriticalSection(&shared.lock); }},
    {"thread-end", [] {}, [] { WaitForSingleObject(shared.thread, INFINITE); }},
    {"posted-message", [] { PostMessageW(shared.window, WM_USER, 0, 0); },
     [] { MSG message; GetMessageW(&message, nullptr, 0, 0); }},
};

DWORD WINAPI FirstThread(LPVOID parameter)
{
    const Case& c = *static_cast<const Case*>(parameter);
    if (std::strcmp(c.name, "critical-section") == 0) {
        EnterCriticalSection(&shared.lock);
    }
    c.before();
    raceFixtureCounter += 1;
    c.first();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const Case* chosen = nullptr;
    for (const Case& c : CASES) {
        if (argc == 2 && std::strcmp(argv[1], c.name) == 0) {
            chosen = &c;
        }
    }
    if (chosen == nullptr) {
        std::fprintf(stderr, "usage: race_fixture <case>\n");
        return 2;
    }
    // Exact time: the timed-out wait must end before the event is set, which a 15.625 ms system
    // timer would put on the same tick.
    winsim::MachineConfig config;
    config.timerResolutionMicroseconds = 0;
    winsim::Machine machine(config);
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\fixture.exe";
    options.main = [chosen] {
        shared.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        InitializeCriticalSection(&shared.lock);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = FixtureWindowProcedure;
        windowClass.lpszClassName = L"RaceFixture";
        RegisterClassW(&windowClass);
        // The window belongs to this thread, whose queue takes the posted message.
        shared.window = CreateWindowExW(0, L"RaceFixture", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        shared.thread = CreateThread(nullptr, 0, FirstThread, const_cast<Case*>(chosen), 0, nullptr);
        chosen->second();
        raceFixtureCounter += 1;
        WaitForSingleObject(shared.thread, INFINITE);
        CloseHandle(shared.thread);
        CloseHandle(shared.event);
        DeleteCriticalSection(&shared.lock);
        DestroyWindow(shared.window);
        return 0;
    };
    winsim::Process& process = machine.StartProcess(options);
    machine.Run(1000);
    if (!process.ended) {
        std::fprintf(stderr, "race_fixture: the program did not end\n");
        return 1;
    }
    std::printf("race_fixture %s: the counter is %d\n", chosen->name, raceFixtureCounter);
    return raceFixtureCounter == 2 ? 0 : 1;
}
