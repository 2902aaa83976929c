// Whether the calling thread's desktop is the one that receives the user's input. The secure
// desktop, a lock screen or an elevation prompt takes the input from the user's desktop; a
// desktop whose state cannot be read counts as having none.
#pragma once
#include <windows.h>

BOOL IsInputDesktop();
