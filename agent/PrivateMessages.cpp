#include "agent/PrivateMessages.h"

#include "agent/AgentState.h"
#include "common/Atomic.h"
#include "common/RotationLockRead.h"

namespace {

// A kept WM_ORIENTATION_REQUEST as one word: its target and alternate (each from -1 to 3), and a
// mark that tells it from "none".
constexpr LONG KEPT = 0x10000;

// Posts that failed, the latest of each kind; shared by every thread that posts.
LONG keptOrientationRequest = 0;   // packed target and alternate, 0 none
BOOL keptOrientationResume = FALSE;

LONG PackRequest(WPARAM target, LPARAM alternate)
{
    return KEPT | ((static_cast<LONG>(target) + 1) & 0xFF) | (((static_cast<LONG>(alternate) + 1) & 0xFF) << 8);
}

}  // namespace

BOOL PostToAgentWindow(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (PostMessageW(AtomicLoad(agent.mainWindow), message, wParam, lParam)) {
        return TRUE;
    }
    // Whatever the reason (a full queue, memory), the message is kept; a window that has gone
    // refuses it again and it stays kept, unused. A later request replaces an earlier one, as it
    // would in the debounce.
    if (message == WM_ORIENTATION_REQUEST) {
        AtomicStore(keptOrientationRequest, PackRequest(wParam, lParam));
    } else if (message == WM_ORIENTATION_RESUME) {
        AtomicStore(keptOrientationResume, TRUE);
    }
    return FALSE;
}

void RepostKeptMessages()
{
    // The firmware's late answer is posted by the shared lock read, which keeps it the same way.
    RepostRefusedRotationLockRead();
    if (AtomicExchange(keptOrientationResume, FALSE)) {
        PostToAgentWindow(WM_ORIENTATION_RESUME, 0, 0);
    }
    const LONG request = AtomicExchange(keptOrientationRequest, 0);
    if (request != 0) {
        const LONG target = (request & 0xFF) - 1;
        const LONG alternate = ((request >> 8) & 0xFF) - 1;
        PostToAgentWindow(WM_ORIENTATION_REQUEST, static_cast<WPARAM>(target), static_cast<LPARAM>(alternate));
    }
}
