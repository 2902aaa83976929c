// Classification of accelerometer readings into display-orientation requests.
#pragma once
#include <windows.h>

// Level -4..4 of one acceleration component in g.
int QuantizeAcceleration(float value);

// The decision on one reading, without the state gates and without the post: TRUE with the
// target (0..3) and the alternate (0..3 or -1) when the reading asks for an orientation.
BOOL ClassifyAcceleration(float x, float y, float z, LONG* target, LONG* alternate);

// Posts WM_ORIENTATION_REQUEST to mainWindow for the stored reading, when the session is
// active, rotation is free, a reading exists and no window holds the default orientation.
// Safe on any thread: it writes nothing shared and its only call into the window system is
// the post.
void EvaluateOrientation();
