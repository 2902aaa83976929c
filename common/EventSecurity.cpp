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

namespace {

// A self-relative descriptor that holds an owner and nothing else, with room to spare.
constexpr DWORD OWNER_DESCRIPTOR_BYTES = 64 + SECURITY_MAX_SID_SIZE;

}  // namespace

BOOL IsOwnedBySystemOrAdministrators(HANDLE object)
{
    DWORD descriptor[(OWNER_DESCRIPTOR_BYTES + sizeof(DWORD) - 1) / sizeof(DWORD)] = {};
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, descriptor, sizeof(descriptor), &needed)) {
        return FALSE;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr) {
        return FALSE;
    }
    return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

HANDLE CreateSystemAndAdministratorsEvent(const WCHAR* name, BOOL manualReset, bool& existed)
{
    existed = false;
    SystemAndAdministratorsSecurity security = {};
    if (!BuildSystemAndAdministratorsSecurity(security)) {
        return nullptr;
    }
    HANDLE event = CreateEventW(&security.attributes, manualReset, FALSE, name);
    existed = event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    if (event == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        // CreateEventW asks an existing event for every right, which a descriptor like ours gives
        // nobody: such an event is opened for what its user needs of it, reading its owner
        // included.
        event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL, FALSE, name);
        existed = event != nullptr;
    }
    if (existed && !IsOwnedBySystemOrAdministrators(event)) {
        CloseHandle(event);
        return nullptr;
    }
    return event;
}
