// Windows of other programs that hold the display in its default orientation, driven through the
// registered message as those programs send it, with real windows that are shown, hidden,
// minimised, destroyed or never existed.
#include <gtest/gtest.h>

#include "support/Orientation.h"

using namespace tavik::test;

namespace {

constexpr LPARAM HOLD = 1;
constexpr LPARAM RELEASE = 0;
constexpr char PRUNE_TIMER_SET[] = "SetTimer window=Vantor Orla HotKey Ctrl Class id=6 ms=5000";
constexpr char PRUNE_TIMER_KILLED[] = "KillTimer window=Vantor Orla HotKey Ctrl Class id=6";

class DefaultOrientation : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent_ = &StartAgent(machine_);
        machine_.Run(100);
        messages_.Restart();
        origin_ = machine_.Now();
    }
    void TearDown() override
    {
        EXPECT_TRUE(EndProgram(machine_, *agent_));
        EXPECT_NO_LEAKS(*agent_);
    }

    // As another program of the user posts it.
    void Request(HWND window, LPARAM what)
    {
        PostAsUser(machine_, AgentWindow(machine_), message_, reinterpret_cast<WPARAM>(window), what);
        machine_.Run(1);
    }

    HWND Window(bool visible = true)
    {
        winsim::ProgramWindowOptions options;
        options.image = L"C:\\Program Files\\Viewer\\viewer.exe";
        options.className = L"ViewerWindow";
        options.visible = visible;
        return winsim::CreateProgramWindow(options);
    }

    void Close(HWND window)
    {
        PostMessageW(window, WM_CLOSE, 0, 0);
        machine_.Run(1);
    }

    std::vector<std::string> PruneTimer()
    {
        return JournalOf(machine_)
            .Since(origin_)
            .Of({"SetTimer", "KillTimer"})
            .Where([](const winsim::JournalEntry& entry) {
                return entry.Field("id") == std::to_string(TIMER_DEFAULT_ORIENTATION_PRUNE);
            })
            .Timed();
    }

    winsim::Machine machine_;
    OrientationMessages messages_{machine_};
    winsim::Process* agent_ = nullptr;
    UINT message_ = machine_.RegisteredMessage(DEFAULT_ORIENTATION_MESSAGE);
    uint64_t origin_ = 0;
};

TEST_F(DefaultOrientation, TheSameWindowTwiceHoldsOnceAndOneReleaseFrees)
{
    HWND window = Window();
    Request(window, HOLD);
    Request(window, HOLD);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1"}), messages_.Untimed());
    Request(window, RELEASE);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1", "resume"}), messages_.Untimed());
    EXPECT_SEQUENCE((std::vector<std::string>{std::string("0 ") + PRUNE_TIMER_SET, std::string("2 ") + PRUNE_TIMER_KILLED}),
                    PruneTimer());
    // A second release finds nothing.
    Request(window, RELEASE);
    EXPECT_EQ(messages_.Untimed().size(), 2u);
}

TEST_F(DefaultOrientation, EveryNewWindowAsksForTheDefaultAndOnlyTheLastReleaseResumes)
{
    HWND first = Window();
    HWND second = Window();
    Request(first, HOLD);
    Request(second, HOLD);
    Request(first, RELEASE);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1", "request 0 -1"}), messages_.Untimed());
    Request(second, RELEASE);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1", "request 0 -1", "resume"}), messages_.Untimed());
}

// A prune tick while no window holds the default (a WM_TIMER that an elevated program posts; the
// agent's own timer runs only while the list has windows) removes nothing, asks for nothing and
// leaves the timer alone; holding works as before afterwards.
TEST_F(DefaultOrientation, APruneTickOnAnEmptyListChangesNothing)
{
    PostAsAdministrator(machine_, AgentWindow(machine_), WM_TIMER, 6, 0);
    machine_.Run(10);
    EXPECT_EQ(PruneTimer(), std::vector<std::string>{});
    for (const std::string& message : messages_.Untimed()) {
        EXPECT_EQ(message.rfind("request", 0), std::string::npos) << message;
    }
    messages_.Restart();
    HWND window = Window();
    Request(window, HOLD);
    Request(window, RELEASE);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1", "resume"}), messages_.Untimed());
}

TEST_F(DefaultOrientation, OtherValuesAndWindowsNotListedChangeNothing)
{
    HWND listed = Window();
    HWND other = Window();
    Request(listed, 2);
    Request(listed, -1);
    Request(other, RELEASE);
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});
    EXPECT_EQ(PruneTimer(), std::vector<std::string>{});
    Request(listed, HOLD);
    Request(other, RELEASE);
    Request(listed, 2);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1"}), messages_.Untimed());
}

TEST_F(DefaultOrientation, EveryWayOfDeliveringTheMessageCounts)
{
    HWND posted = Window();
    HWND sent = Window();
    HWND broadcast = Window();
    Request(posted, HOLD);
    EXPECT_EQ(SendAsUser(machine_, AgentWindow(machine_), message_, reinterpret_cast<WPARAM>(sent), HOLD), 0);
    PostAsUser(machine_, HWND_BROADCAST, message_, reinterpret_cast<WPARAM>(broadcast), HOLD);
    machine_.Run(1);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1", "request 0 -1", "request 0 -1"}), messages_.Untimed());
}

TEST_F(DefaultOrientation, WhileTheSessionIsInactiveTheHoldIsKeptButNothingIsPosted)
{
    HWND window = Window();
    machine_.FirstSession().Lock();
    machine_.Run(1);
    Request(window, HOLD);
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});
    EXPECT_EQ(PruneTimer().size(), 1u);
    // Unlocking does not ask for the default orientation on the window's behalf.
    machine_.FirstSession().Unlock();
    machine_.Run(1);
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});
    Request(window, RELEASE);
    EXPECT_SEQUENCE((std::vector<std::string>{"resume"}), messages_.Untimed());
    // A release while locked frees the hold without a post.
    Request(window, HOLD);
    machine_.FirstSession().Lock();
    machine_.Run(1);
    Request(window, RELEASE);
    EXPECT_SEQUENCE((std::vector<std::string>{"resume", "request 0 -1"}), messages_.Untimed());
    EXPECT_EQ(PruneTimer().back().substr(PruneTimer().back().find(' ') + 1), PRUNE_TIMER_KILLED);
}

TEST_F(DefaultOrientation, ThePruneDropsHiddenDestroyedAndMissingWindowsAndKeepsMinimisedOnes)
{
    HWND shown = Window();
    HWND hidden = Window(false);
    HWND destroyed = Window();
    HWND minimised = Window();
    HWND neverExisted = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7777));
    for (HWND window : {shown, hidden, destroyed, neverExisted, HWND{}, minimised}) {
        Request(window, HOLD);
    }
    EXPECT_EQ(messages_.Untimed().size(), 6u);
    Close(destroyed);
    ShowWindow(minimised, SW_MINIMIZE);
    // First prune, 5 s after the first hold: two windows survive.
    machine_.Run(origin_ + 5001 - machine_.Now());
    EXPECT_EQ(messages_.Untimed().size(), 6u);
    // A dropped handle holds anew; a survivor is still listed.
    Request(neverExisted, HOLD);
    Request(shown, HOLD);
    Request(minimised, HOLD);
    EXPECT_EQ(messages_.Untimed().size(), 7u);
    // The second prune finds none.
    ShowWindow(shown, SW_HIDE);
    Close(minimised);
    machine_.Run(origin_ + 10001 - machine_.Now());
    // The 5 s prune timer, set 6.25 ms after a tick of 15.625 ms, ticks 320 ticks after that one
    // and again 320 ticks later: 6 ms before 5 and 10 s.
    EXPECT_EQ(messages_.Texts().back(), "9994 resume");
    EXPECT_SEQUENCE((std::vector<std::string>{std::string("0 ") + PRUNE_TIMER_SET,
                                              std::string("9994 ") + PRUNE_TIMER_KILLED}),
                    PruneTimer());
    // Released windows are really gone: a new hold of one of them asks again.
    Request(shown, HOLD);
    EXPECT_EQ(messages_.Untimed().back(), "request 0 -1");
}

// Windows hands a destroyed window's handle to the next new window at once. A hold belongs to the
// window that asked, not to whatever window carries its handle later; the window that now carries
// it holds only when it asks itself.
TEST_F(DefaultOrientation, AHandleThatANewWindowInheritsHoldsOnlyWhenTheNewWindowAsks)
{
    // One window asks and is closed; the next window, of another program, gets its handle and
    // does not ask.
    HWND asked = Window();
    Request(asked, HOLD);
    Close(asked);
    HWND heir = Window();
    ASSERT_EQ(heir, asked) << "the machine hands the handle on";
    // Another window asks and is closed; the next window gets its handle and asks as well.
    HWND before = Window();
    Request(before, HOLD);
    Close(before);
    HWND successor = Window();
    ASSERT_EQ(successor, before);
    Request(successor, HOLD);
    // The first prune drops the handle whose window is gone and keeps the one asked for anew;
    // the hold ends with the successor.
    machine_.Run(origin_ + 5001 - machine_.Now());
    Close(successor);
    machine_.Run(origin_ + 10001 - machine_.Now());
    // Every window that asks anew asks for the default; the successor's request is a repeat. The
    // second prune is 640 ticks of 15.625 ms after the tick before the first hold, 9994 ms after it.
    EXPECT_SEQUENCE((std::vector<std::string>{"0 request 0 -1", "2 request 0 -1", "9994 resume"}),
                    messages_.Texts());
    EXPECT_TRUE(IsWindowVisible(heir));
}

TEST_F(DefaultOrientation, AHoldOfNoWindowTurnsTheDisplayOnceAndEndsAtTheNextPrune)
{
    Request(nullptr, HOLD);
    machine_.Run(6000);
    // The prune comes 320 ticks of 15.625 ms after the tick before the hold, 6.25 ms before it.
    EXPECT_SEQUENCE((std::vector<std::string>{"0 request 0 -1", "4994 resume"}), messages_.Texts());
}

TEST_F(DefaultOrientation, WithoutMemoryTheWindowIsNotListedAndNothingChanges)
{
    HWND window = Window();
    winsim::Process* agent = agent_;
    machine_.faults["HeapAlloc"] = [agent](winsim::Process& process) { return &process == agent; };
    Request(window, HOLD);
    machine_.faults.clear();
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});
    EXPECT_EQ(PruneTimer(), std::vector<std::string>{});
    Request(window, RELEASE);
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});
    // With memory again, the same window holds.
    Request(window, HOLD);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1"}), messages_.Untimed());
}

TEST_F(DefaultOrientation, HoldsStillListedAtShutDownAreFreed)
{
    for (int i = 0; i < 40; ++i) {
        Request(Window(), HOLD);
    }
    EXPECT_EQ(messages_.Untimed().size(), 40u);
    // TearDown ends the agent and checks that it leaves nothing behind.
}

}  // namespace
