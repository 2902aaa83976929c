// The Task Scheduler's part in a sign-in, for the sessions' own code.
#pragma once
#include <winsim/sim.h>

namespace winsim {

// Starts the tasks whose logon trigger fires for the user just signed in to `session`.
void StartLogonTasks(Session& session);

}  // namespace winsim
