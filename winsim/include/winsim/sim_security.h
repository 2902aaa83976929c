// Tests' side of object security: processes that run as the local system account, and the
// account or group that a SID names.
#pragma once
#include <winsim/sim.h>

namespace winsim {

// Starts a process as the local system account: elevated, with no user account of its own, as
// Windows runs programs on a session's logon desktop. Named events it creates get that
// account's default descriptor: everything for the system, reading and waiting for
// administrators, nothing for anyone else.
Process& StartAsLocalSystem(Machine& machine, ProcessOptions options);

// Whom the SID `sid` names on `machine`: L"SYSTEM", L"Administrators", L"Everyone",
// L"Authenticated Users", a user account's name in lower case, or empty for any other SID.
std::wstring AccountOfSid(Machine& machine, const void* sid);

}  // namespace winsim
