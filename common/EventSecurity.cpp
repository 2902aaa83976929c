#include "common/EventSecurity.h"

#include <securitybaseapi.h>

namespace {

// Setting the event and waiting on it; nothing else, not even reading its descriptor.
constexpr DWORD SET_AND_WAIT = EVENT_MODIFY_STATE | SYNCHRONIZE;

BOOL AllowTo(PACL acl, WELL_KNOWN_SID_TYPE who, DWORD* sid)
{
    DWORD size = event_security::SID_WORDS * sizeof(DWORD);
    return CreateWellKnownSid(who, nullptr, sid, &size) && AddAccessAllowedAce(acl, ACL_REVISION, SET_AND_WAIT, sid);
}

}  // namespace

BOOL BuildSystemAndAdministratorsSecurity(SystemAndAdministratorsSecurity& security)
{
    auto* acl = reinterpret_cast<PACL>(security.acl);
    security.attributes.nLength = sizeof(security.attributes);
    security.attributes.lpSecurityDescriptor = &security.descriptor;
    security.attributes.bInheritHandle = FALSE;
    return InitializeAcl(acl, sizeof(security.acl), ACL_REVISION) &&
           AllowTo(acl, WinLocalSystemSid, security.systemSid) &&
           AllowTo(acl, WinBuiltinAdministratorsSid, security.administratorsSid) &&
           InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE);
}
