// The descriptor of the named events that only the local system account and administrators may
// reach (the keyboard hand-off, the stop channel): either may set the event and wait on it, and
// nobody else may open it. The descriptor is the creator's own choice, not its token's default.
#pragma once
#include <windows.h>
#include <securitybaseapi.h>

namespace event_security {
constexpr DWORD SID_WORDS = (SECURITY_MAX_SID_SIZE + sizeof(DWORD) - 1) / sizeof(DWORD);
constexpr DWORD ACL_BYTES = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + SECURITY_MAX_SID_SIZE);
}  // namespace event_security

// The descriptor and what it points into; built in place, never copied.
struct SystemAndAdministratorsSecurity {
    SECURITY_DESCRIPTOR descriptor;
    DWORD acl[(event_security::ACL_BYTES + sizeof(DWORD) - 1) / sizeof(DWORD)];
    DWORD systemSid[event_security::SID_WORDS];
    DWORD administratorsSid[event_security::SID_WORDS];
    SECURITY_ATTRIBUTES attributes;
};

// Fills `security`, whose attributes (not inheritable) then point to its descriptor. FALSE when a
// step fails: the event must then not be made with a weaker descriptor.
BOOL BuildSystemAndAdministratorsSecurity(SystemAndAdministratorsSecurity& security);

// Whether the kernel object `object` is owned by the local system account or by the
// Administrators group: the rule for named objects that another program may have created first.
// FALSE also when the owner cannot be read (the handle needs READ_CONTROL).
BOOL IsOwnedBySystemOrAdministrators(HANDLE object);

// The named event `name` (auto-reset unless `manualReset`), made with the descriptor above; or,
// when the name exists already, that event, opened to wait on, set and read its owner, but only
// when the local system account or the Administrators group owns it: any user may create a name
// in the global namespace first, and could set such an event at will or keep it from us. Null
// when the event cannot be made or is refused; `existed` says whether it was there before.
HANDLE CreateSystemAndAdministratorsEvent(const WCHAR* name, BOOL manualReset, bool& existed);
