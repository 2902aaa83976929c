#include "common/HandoffEvent.h"

#include <securitybaseapi.h>
#include <wtsapi32.h>

namespace {
constexpr WCHAR HANDOFF_EVENT_FORMAT[] = L"Global\\TavikEvent_Session%d_%ls";
}  // namespace

BOOL FormatHandoffEventName(WCHAR* name)
{
    name[0] = L'\0';
    DWORD sessionId = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessionId)) {
        return FALSE;
    }
    LPWSTR userName = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSUserName, &userName, &bytes)) {
        return FALSE;
    }
    if (userName == nullptr) {
        return FALSE;
    }
    BOOL formatted = FormatPath(name, HANDOFF_EVENT_FORMAT, static_cast<int>(sessionId), userName);
    WTSFreeMemory(userName);
    return formatted;
}

namespace {

// Who may open the event besides the agent, which keeps the handle it created: the local system
// account, as which programs run on the logon desktop, and elevated administrators; either only
// to set it and to wait on it. The descriptor is the agent's own choice, not its token's default.
constexpr DWORD HANDOFF_EVENT_ACCESS = EVENT_MODIFY_STATE | SYNCHRONIZE;
constexpr DWORD SID_WORDS = (SECURITY_MAX_SID_SIZE + sizeof(DWORD) - 1) / sizeof(DWORD);
constexpr DWORD ACL_BYTES = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + SECURITY_MAX_SID_SIZE);

struct HandoffEventSecurity {
    SECURITY_DESCRIPTOR descriptor;
    DWORD acl[(ACL_BYTES + sizeof(DWORD) - 1) / sizeof(DWORD)];
    DWORD systemSid[SID_WORDS];
    DWORD administratorsSid[SID_WORDS];
};

BOOL AllowTo(PACL acl, WELL_KNOWN_SID_TYPE who, DWORD* sid)
{
    DWORD size = SID_WORDS * sizeof(DWORD);
    return CreateWellKnownSid(who, nullptr, sid, &size) && AddAccessAllowedAce(acl, ACL_REVISION, HANDOFF_EVENT_ACCESS, sid);
}

// Fills `security`, whose descriptor then points into it.
BOOL BuildHandoffEventSecurity(HandoffEventSecurity& security)
{
    auto* acl = reinterpret_cast<PACL>(security.acl);
    return InitializeAcl(acl, sizeof(security.acl), ACL_REVISION) &&
           AllowTo(acl, WinLocalSystemSid, security.systemSid) &&
           AllowTo(acl, WinBuiltinAdministratorsSid, security.administratorsSid) &&
           InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE);
}

}  // namespace

HANDLE CreateHandoffEvent()
{
    WCHAR name[PATH_CHARS] = {};
    HandoffEventSecurity security = {};
    if (!FormatHandoffEventName(name) || !BuildHandoffEventSecurity(security)) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = &security.descriptor;
    attributes.bInheritHandle = FALSE;
    HANDLE event = CreateEventW(&attributes, TRUE, FALSE, name);
    // A name that exists already belongs to whoever made it first, with their descriptor: a
    // program that holds it could set it at will or keep it from us. Such an event is not used.
    if (event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(event);
        return nullptr;
    }
    return event;
}

HANDLE OpenHandoffEvent()
{
    WCHAR name[PATH_CHARS] = {};
    if (!FormatHandoffEventName(name)) {
        return nullptr;
    }
    return OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
}
