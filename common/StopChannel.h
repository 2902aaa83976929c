// The stop channel: a named event per session, "Global\TavikStop_Session<id>", on which
// TavikSetup asks the agent of that session to end. The agent ends on it as it ends on WM_CLOSE.
// Only the local system account and administrators may set it. Both programs take the name from
// here, so that they cannot drift apart.
#pragma once
#include <windows.h>

#include "common/FormatPath.h"

// The channel's name for session `sessionId`, the id in unsigned decimal, into `name` (PATH_CHARS
// characters; the longest name takes 35). Always TRUE.
BOOL FormatStopChannelName(DWORD sessionId, WCHAR* name);

// The agent's side: creates the channel of the calling process's session (auto-reset, not
// signalled), with a descriptor that lets only the local system account and administrators set
// it and wait on it. A name that exists already is used only when the local system account or
// the Administrators group owns the object: any user may create a name in the global namespace
// first, and such an event could be set by its maker at will, or never. An existing channel that
// is used is reset: a set left over for an earlier agent does not end this one. Null when the
// channel cannot be made or is refused.
HANDLE CreateStopChannel();

// TavikSetup's side: the channel of session `sessionId`, opened only to set it. Null when no
// agent of that session listens (or the call fails).
HANDLE OpenStopChannel(DWORD sessionId);

