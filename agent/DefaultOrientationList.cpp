#include "agent/DefaultOrientationList.h"

namespace {

constexpr UINT FIRST_SLOT_COUNT = 16;

UINT HashOf(HWND window)
{
    // Fibonacci hashing of the handle's bits: neighbouring handle values spread over the index.
    ULONGLONG value = static_cast<ULONGLONG>(reinterpret_cast<UINT_PTR>(window));
    value ^= value >> 29;
    value *= 0x9E3779B97F4A7C15ULL;
    return static_cast<UINT>(value >> 32);
}

UINT HomeSlot(const DefaultOrientationList& list, HWND window) { return HashOf(window) & (list.slotCount - 1); }

void PlaceInIndex(DefaultOrientationNode** slots, UINT slotCount, DefaultOrientationNode* node)
{
    UINT slot = HashOf(node->window) & (slotCount - 1);
    while (slots[slot] != nullptr) {
        slot = (slot + 1) & (slotCount - 1);
    }
    slots[slot] = node;
}

// Doubles the index (or makes the first one); FALSE when the heap cannot give the memory.
BOOL GrowIndex(DefaultOrientationList& list)
{
    UINT slotCount = list.slotCount == 0 ? FIRST_SLOT_COUNT : list.slotCount * 2;
    if (slotCount < list.slotCount || slotCount > static_cast<SIZE_T>(-1) / sizeof(DefaultOrientationNode*)) {
        return FALSE;
    }
    auto** slots = static_cast<DefaultOrientationNode**>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, slotCount * sizeof(DefaultOrientationNode*)));
    if (slots == nullptr) {
        return FALSE;
    }
    for (DefaultOrientationNode* node = list.first; node != nullptr; node = node->next) {
        PlaceInIndex(slots, slotCount, node);
    }
    if (list.slots != nullptr) {
        HeapFree(GetProcessHeap(), 0, list.slots);
    }
    list.slots = slots;
    list.slotCount = slotCount;
    return TRUE;
}

// Takes a node out of the index; the entries after it in its run move back, so that every
// lookup still finds its entry without markers of removed ones.
void RemoveFromIndex(DefaultOrientationList& list, DefaultOrientationNode* node)
{
    const UINT mask = list.slotCount - 1;
    UINT hole = HomeSlot(list, node->window);
    while (list.slots[hole] != node) {
        hole = (hole + 1) & mask;
    }
    list.slots[hole] = nullptr;
    for (UINT slot = (hole + 1) & mask; list.slots[slot] != nullptr; slot = (slot + 1) & mask) {
        UINT home = HomeSlot(list, list.slots[slot]->window);
        // The entry may move into the hole unless its home lies cyclically in (hole, slot].
        bool homeAfterHole = hole <= slot ? (home > hole && home <= slot) : (home > hole || home <= slot);
        if (!homeAfterHole) {
            list.slots[hole] = list.slots[slot];
            list.slots[slot] = nullptr;
            hole = slot;
        }
    }
}

}  // namespace

DefaultOrientationNode* FindDefaultOrientationNode(const DefaultOrientationList& list, HWND window)
{
    if (list.slotCount == 0) {
        return nullptr;
    }
    const UINT mask = list.slotCount - 1;
    for (UINT slot = HomeSlot(list, window); list.slots[slot] != nullptr; slot = (slot + 1) & mask) {
        if (list.slots[slot]->window == window) {
            return list.slots[slot];
        }
    }
    return nullptr;
}

BOOL AppendDefaultOrientationNode(DefaultOrientationList& list, HWND window)
{
    // The index stays at most half full; if it cannot grow, it still takes entries as long as
    // one slot stays free, which every lookup needs to end.
    if ((list.count + 1) * 2 > list.slotCount && !GrowIndex(list) && list.count + 1 >= list.slotCount) {
        return FALSE;
    }
    auto* node = static_cast<DefaultOrientationNode*>(HeapAlloc(GetProcessHeap(), 0, sizeof(DefaultOrientationNode)));
    if (node == nullptr) {
        return FALSE;
    }
    node->window = window;
    node->ownerThread = 0;
    node->ownerProcess = 0;
    node->previous = list.last;
    node->next = nullptr;
    if (list.last != nullptr) {
        list.last->next = node;
    } else {
        list.first = node;
    }
    list.last = node;
    ++list.count;
    PlaceInIndex(list.slots, list.slotCount, node);
    return TRUE;
}

void RemoveDefaultOrientationNode(DefaultOrientationList& list, DefaultOrientationNode* node)
{
    RemoveFromIndex(list, node);
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list.first = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        list.last = node->previous;
    }
    --list.count;
    HeapFree(GetProcessHeap(), 0, node);
    // An emptied list gives its index back: after a flood of holds it would otherwise keep the
    // largest size it ever had (2 MiB for 100000 windows) for the rest of the agent's life.
    if (list.count == 0 && list.slots != nullptr) {
        HeapFree(GetProcessHeap(), 0, list.slots);
        list.slots = nullptr;
        list.slotCount = 0;
    }
}

void FreeDefaultOrientationList(DefaultOrientationList& list)
{
    DefaultOrientationNode* node = list.first;
    while (node != nullptr) {
        DefaultOrientationNode* next = node->next;
        HeapFree(GetProcessHeap(), 0, node);
        node = next;
    }
    if (list.slots != nullptr) {
        HeapFree(GetProcessHeap(), 0, list.slots);
    }
    list = DefaultOrientationList{};
}
