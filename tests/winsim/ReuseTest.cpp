// Identifiers that Windows hands out again once they are freed: handle values, window handles and
// process ids, last freed first, as soon as they are free (MachineConfig::reuseIdentifiers).
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>

#include <functional>

namespace {

winsim::MachineConfig MachineWithReuse(bool reuse)
{
    winsim::MachineConfig config;
    config.reuseIdentifiers = reuse;
    return config;
}

winsim::Process& StartProgram(winsim::Machine& machine, std::function<int()> main)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.main = std::move(main);
    return machine.StartProcess(options);
}

TEST(Reuse, IsTheDefault)
{
    EXPECT_TRUE(winsim::MachineConfig{}.reuseIdentifiers);
}

TEST(Reuse, AClosedHandleValueGoesToTheNextHandleOfTheSameProcessOnly)
{
    for (bool reuse : {true, false}) {
        winsim::Machine machine(MachineWithReuse(reuse));
        HANDLE closedByOther = nullptr;
        StartProgram(machine, [&closedByOther] {
            closedByOther = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            CloseHandle(closedByOther);
            return 0;
        });
        machine.Run(10);
        HANDLE first = nullptr, second = nullptr, third = nullptr, fourth = nullptr, fifth = nullptr;
        StartProgram(machine, [&] {
            first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            CloseHandle(first);
            CloseHandle(second);
            third = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            fourth = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            fifth = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // The reused value names the new object only.
            SetEvent(third);
            EXPECT_EQ(WaitForSingleObject(fourth, 0), static_cast<DWORD>(WAIT_TIMEOUT));
            return 0;
        });
        machine.Run(10);
        EXPECT_EQ(third == second, reuse) << "last closed, first handed out again";
        EXPECT_EQ(fourth == first, reuse);
        EXPECT_NE(fifth, closedByOther) << "another process's values stay its own";
        EXPECT_NE(fifth, first);
        EXPECT_NE(fifth, second);
    }
}

// A window that closes itself on WM_CLOSE and notes every WM_USER it gets.
struct NotingWindow {
    HWND window = nullptr;
    std::vector<std::string> noted;
};

HWND StartNotingWindow(NotingWindow& noting, const std::wstring& title)
{
    winsim::ProgramWindowOptions options;
    options.title = title;
    options.handler = [&noting, title](HWND, UINT message, WPARAM wParam, LPARAM, bool& handled) -> LRESULT {
        if (message == WM_USER) {
            noting.noted.push_back(winsim::Narrow(title) + " got " + std::to_string(wParam));
            handled = true;
        }
        return 0;
    };
    noting.window = winsim::CreateProgramWindow(options);
    return noting.window;
}

TEST(Reuse, ADestroyedWindowsHandleGoesToTheNextWindowWithoutWhatWasPostedToTheOldOne)
{
    for (bool reuse : {true, false}) {
        winsim::Machine machine(MachineWithReuse(reuse));
        NotingWindow old;
        HWND oldHandle = StartNotingWindow(old, L"old");
        // The close and a message behind it: the window is gone before the message's turn.
        PostMessageW(oldHandle, WM_CLOSE, 0, 0);
        PostMessageW(oldHandle, WM_USER, 1, 0);
        machine.Run(10);
        EXPECT_FALSE(IsWindow(oldHandle));
        NotingWindow next;
        HWND nextHandle = StartNotingWindow(next, L"new");
        EXPECT_EQ(nextHandle == oldHandle, reuse);
        EXPECT_TRUE(IsWindow(oldHandle) == reuse) << "the old handle names the new window";
        PostMessageW(oldHandle, WM_USER, 2, 0);
        machine.Run(10);
        EXPECT_EQ(old.noted, std::vector<std::string>{});
        EXPECT_EQ(next.noted, reuse ? std::vector<std::string>{"new got 2"} : std::vector<std::string>{});
        int listed = 0;
        for (winsim::Window* window : machine.TopLevelWindows()) {
            listed += window->handle == nextHandle ? 1 : 0;
        }
        EXPECT_EQ(listed, 1) << "listed once among the top-level windows";
    }
}

TEST(Reuse, AnEndedProcessesIdGoesToTheNextProcessWhileHandlesStillNameTheOldOne)
{
    const auto sleeper = [] {
        Sleep(INFINITE);
        return 0;
    };
    for (bool reuse : {true, false}) {
        winsim::Machine machine(MachineWithReuse(reuse));
        winsim::Process& observer = StartProgram(machine, sleeper);
        winsim::Process& ended = StartProgram(machine, [] { return 7; });
        machine.Run(10);
        ASSERT_TRUE(ended.ended);
        winsim::Process& next = StartProgram(machine, sleeper);
        EXPECT_EQ(next.id == ended.id, reuse);
        // The observer holds a handle of `next` across its end; the id is free all the same.
        machine.ActAs(&observer);
        HANDLE held = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, next.id);
        ASSERT_NE(held, nullptr);
        EXPECT_TRUE(TerminateProcess(held, 1));
        machine.ActAs(nullptr);
        machine.Run(10);
        ASSERT_TRUE(next.ended);
        const DWORD nextId = next.id;
        winsim::Process& heir = StartProgram(machine, sleeper);
        EXPECT_EQ(heir.id == nextId, reuse);
        machine.ActAs(&observer);
        EXPECT_EQ(GetProcessId(held), nextId) << "a handle keeps naming the process it was opened for";
        EXPECT_EQ(WaitForSingleObject(held, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        HANDLE byId = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, nextId);
        if (reuse) {
            ASSERT_NE(byId, nullptr);
            EXPECT_EQ(WaitForSingleObject(byId, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the id opens the heir";
            CloseHandle(byId);
        } else {
            EXPECT_EQ(byId, nullptr);
        }
        CloseHandle(held);
        machine.ActAs(nullptr);
    }
}

}  // namespace
