// The agent's posts to its own window when its message queue is full (10,000 posted messages):
// a message it could not post is posted again once the queue has room, so that nothing the
// agent asked of itself is lost.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/latency.h>

#include "common/HotkeyCodes.h"
#include "support/Hotkeys.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

constexpr LPARAM HOLD = 1;
constexpr LPARAM RELEASE = 0;
constexpr int QUEUE_LIMIT = 10000;

// A hold and, later, its release arrive (sent, as a program may send them) while the agent's
// main thread waits for a slow read of the rotation lock and its queue is full: the request for
// the default orientation and the resume that follow them are posted once the queue has room.
TEST(FullQueue, AHoldAndAReleaseAnsweredWhileTheQueueIsFullStillTurnAndResume)
{
    winsim::Machine machine;
    SetDisplay(machine, 0);
    winsim::firmware::SetRotationLock(machine, winsim::firmware::LOCK_FREE);
    OrientationMessages messages(machine);
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    const UINT holdMessage = machine.RegisteredMessage(DEFAULT_ORIENTATION_MESSAGE);
    winsim::ProgramWindowOptions viewer;
    viewer.image = L"C:\\Program Files\\Viewer\\viewer.exe";
    viewer.className = L"ViewerWindow";
    HWND held = winsim::CreateProgramWindow(viewer);
    messages.Restart();

    for (LPARAM what : {HOLD, RELEASE}) {
        // The key starts a read that takes 3 s; the main thread waits for it, answering only
        // sent messages.
        winsim::LatenciesOf(machine)["ExecMethod"] = 3000;
        BroadcastHotkey(machine, HOTKEY_ROTATION_LOCK);
        machine.Run(10);
        for (int i = 0; i < QUEUE_LIMIT; ++i) {
            ASSERT_TRUE(PostMessageW(AgentWindow(machine), WM_NULL, 0, 0)) << i;
        }
        ASSERT_FALSE(PostMessageW(AgentWindow(machine), WM_NULL, 0, 0));
        SendAsUser(machine, AgentWindow(machine), holdMessage, reinterpret_cast<WPARAM>(held), what);
        winsim::LatenciesOf(machine).clear();
        machine.Run(5000);
    }
    // Each message comes when the read has been answered and the queue is being emptied.
    EXPECT_SEQUENCE((std::vector<std::string>{"3000 request 0 -1", "8010 resume"}), messages.Texts());
    EXPECT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

}  // namespace
