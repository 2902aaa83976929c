// The session's hand-off event, "Global\TavikEvent_Session<id>_<user>": TavikLogon signals it
// when the user unlocks with its keyboard open, and the agent of that session opens a keyboard
// on the user's desktop. Both programs take the name from here, so that they cannot drift apart.
#pragma once
#include <windows.h>

#include "common/FormatPath.h"

// The event's name for the calling process's session and its user, into `name` (PATH_CHARS
// characters). FALSE, with nothing usable in `name`, when the session or its user cannot be
// read or the name does not fit: a cut-off name would be another session's event, or nobody's.
BOOL FormatHandoffEventName(WCHAR* name);

// The agent creates the event (manual reset, not signalled), with a descriptor that lets the
// local system account and administrators set it, and waits on it; TavikLogon opens it only for
// signalling. An event that exists already (TavikLogon still holds an earlier agent's) is used
// only when the local system account or the Administrators group owns it, with its state as it
// is. Null when the name cannot be made or the call fails, and when another program made it first.
HANDLE CreateHandoffEvent();
HANDLE OpenHandoffEvent();
