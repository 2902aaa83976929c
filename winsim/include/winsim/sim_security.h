// Tests' side of object security: processes that run as the local system account.
#pragma once
#include <winsim/sim.h>

namespace winsim {

// Starts a process as the local system account: elevated, with no user account of its own, as
// Windows runs programs on a session's logon desktop. Named events it creates get that
// account's default descriptor: everything for the system, reading and waiting for
// administrators, nothing for anyone else.
Process& StartAsLocalSystem(Machine& machine, ProcessOptions options);

}  // namespace winsim
