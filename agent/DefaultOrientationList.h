// The ordered list of windows that hold the default orientation: a doubly linked list in the
// order of addition, with an open-addressing index from handle to node, so that finding a
// handle does not walk the list however many windows other programs put in it. Everything is
// on the process heap; the index doubles as it fills.
#pragma once
#include <windows.h>

struct DefaultOrientationNode {
    HWND window;
    // The thread and process that owned the window when it asked (0 when the handle named no
    // window): Windows hands a destroyed window's handle to new windows, so the handle alone does
    // not say whether the window that asked still exists.
    DWORD ownerThread;
    DWORD ownerProcess;
    DefaultOrientationNode* previous;
    DefaultOrientationNode* next;
};

struct DefaultOrientationList {
    DefaultOrientationNode* first = nullptr;
    DefaultOrientationNode* last = nullptr;
    UINT count = 0;
    DefaultOrientationNode** slots = nullptr;   // linear probing; null is a free slot
    UINT slotCount = 0;                          // a power of two, or 0 while the list is empty
};

// The node of `window`, or null.
DefaultOrientationNode* FindDefaultOrientationNode(const DefaultOrientationList& list, HWND window);
// Appends `window`, which must not be listed. FALSE, with the list unchanged, when the heap is full.
BOOL AppendDefaultOrientationNode(DefaultOrientationList& list, HWND window);
// Unlinks and frees a node of the list; the last one takes the index with it.
void RemoveDefaultOrientationNode(DefaultOrientationList& list, DefaultOrientationNode* node);
// Frees every node and the index.
void FreeDefaultOrientationList(DefaultOrientationList& list);
