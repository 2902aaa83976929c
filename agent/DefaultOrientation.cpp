// Windows of other programs that hold the display in its default orientation while they are
// shown. Main thread only; EvaluateOrientation on the sensor threads reads the held flag.
#include "agent/DefaultOrientation.h"

#include "agent/AgentState.h"
#include "agent/PrivateMessages.h"
#include "common/Atomic.h"

namespace {

constexpr LPARAM NO_ALTERNATE = -1;

// The common end of a removal and a prune, once the list is empty.
void ReleaseHold()
{
    if (AtomicLoad(agent.defaultOrientationHeld)) {
        AtomicStore(agent.defaultOrientationHeld, FALSE);
        KillTimer(agent.mainWindow, TIMER_DEFAULT_ORIENTATION_PRUNE);
        agent.pruneTimerActive = FALSE;
    }
    if (AtomicLoad(agent.sessionActive)) {
        PostToAgentWindow(WM_ORIENTATION_RESUME, 0, 0);
    }
}

// Notes who owns the listed window now.
void NoteOwner(DefaultOrientationNode* node)
{
    DWORD process = 0;
    node->ownerThread = GetWindowThreadProcessId(node->window, &process);
    node->ownerProcess = node->ownerThread != 0 ? process : 0;
}

// A listed window is gone when its handle names no window, or a window of another thread or
// process than the one that asked: a destroyed window's handle may already be a new window's.
bool IsGone(const DefaultOrientationNode* node)
{
    if (!IsWindow(node->window)) {
        return true;
    }
    DWORD process = 0;
    const DWORD thread = GetWindowThreadProcessId(node->window, &process);
    return thread != node->ownerThread || process != node->ownerProcess;
}

}  // namespace

int AddDefaultOrientationWindow(HWND window)
{
    DefaultOrientationList& list = agent.defaultOrientationWindows;
    if (DefaultOrientationNode* listed = FindDefaultOrientationNode(list, window)) {
        // A repeat; should the handle now be another window's, that window holds in its place.
        NoteOwner(listed);
        return 0;
    }
    if (!AppendDefaultOrientationNode(list, window)) {
        // Out of memory: the window is not listed and nothing changes, as for a repeat.
        return 0;
    }
    NoteOwner(list.last);
    if (!AtomicLoad(agent.defaultOrientationHeld)) {
        AtomicStore(agent.defaultOrientationHeld, TRUE);
        RestartDefaultOrientationPruneTimer();
    }
    if (AtomicLoad(agent.sessionActive)) {
        PostToAgentWindow(WM_ORIENTATION_REQUEST, DMDO_DEFAULT, NO_ALTERNATE);
    }
    return 1;
}

void RestartDefaultOrientationPruneTimer()
{
    // The hold stands while windows are listed; without its timer a listed window that goes
    // away unannounced would hold the display for good, so the next message to the window tries
    // again.
    if (AtomicLoad(agent.defaultOrientationHeld) && !agent.pruneTimerActive) {
        agent.pruneTimerActive = SetTimer(agent.mainWindow, TIMER_DEFAULT_ORIENTATION_PRUNE,
                                          DEFAULT_ORIENTATION_PRUNE_PERIOD_MS, nullptr) != 0
                                     ? TRUE
                                     : FALSE;
    }
}

int RemoveDefaultOrientationWindow(HWND window)
{
    DefaultOrientationList& list = agent.defaultOrientationWindows;
    DefaultOrientationNode* node = FindDefaultOrientationNode(list, window);
    if (node == nullptr) {
        return 0;
    }
    RemoveDefaultOrientationNode(list, node);
    if (list.count == 0) {
        ReleaseHold();
    }
    return 1;
}

int PruneDefaultOrientationWindows()
{
    // The prune timer runs only while the display is held; a late tick has no hold to end.
    if (!AtomicLoad(agent.defaultOrientationHeld)) {
        return 1;
    }
    DefaultOrientationList& list = agent.defaultOrientationWindows;
    DefaultOrientationNode* node = list.first;
    while (node != nullptr) {
        DefaultOrientationNode* next = node->next;
        if (IsGone(node) || !IsWindowVisible(node->window)) {
            RemoveDefaultOrientationNode(list, node);
        }
        node = next;
    }
    if (list.count == 0) {
        ReleaseHold();
    }
    return 1;
}

int ClearDefaultOrientationWindows()
{
    FreeDefaultOrientationList(agent.defaultOrientationWindows);
    return 1;
}
