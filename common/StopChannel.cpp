#include "common/StopChannel.h"

#include <securitybaseapi.h>

#include "common/EventSecurity.h"

namespace {

constexpr WCHAR STOP_CHANNEL_PREFIX[] = L"Global\\TavikStop_Session";
// A self-relative descriptor that holds an owner and nothing else, with room to spare.
constexpr DWORD OWNER_DESCRIPTOR_BYTES = 64 + SECURITY_MAX_SID_SIZE;

}  // namespace

// Written out by hand rather than through FormatPath: TavikSetup needs nothing else of the C
// runtime's wide formatting, which would triple its size.
BOOL FormatStopChannelName(DWORD sessionId, WCHAR* name)
{
    int length = 0;
    for (const WCHAR* at = STOP_CHANNEL_PREFIX; *at != 0; ++at) {
        name[length++] = *at;
    }
    WCHAR digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<WCHAR>(L'0' + sessionId % 10);
        sessionId /= 10;
    } while (sessionId != 0);
    while (count > 0) {
        name[length++] = digits[--count];
    }
    name[length] = 0;
    return TRUE;
}

HANDLE CreateStopChannel()
{
    WCHAR name[PATH_CHARS] = {};
    DWORD sessionId = 0;
    SystemAndAdministratorsSecurity security = {};
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessionId) || !FormatStopChannelName(sessionId, name) ||
        !BuildSystemAndAdministratorsSecurity(security)) {
        return nullptr;
    }
    HANDLE channel = CreateEventW(&security.attributes, FALSE, FALSE, name);
    bool existed = channel != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    if (channel == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        // CreateEventW asks an existing event for every right, which a descriptor like ours gives
        // nobody: such an event is opened for what the agent needs of it, reading its owner
        // included.
        channel = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL, FALSE, name);
        existed = channel != nullptr;
    }
    // An existing event keeps the descriptor of whoever made it. One made by the local system
    // account or an administrator (the channel of an agent of this session that ended while
    // TavikSetup still held it, say) is as trusted as ours; one made by anybody else is not used,
    // since its maker could set it at will or give itself the right to.
    if (existed) {
        if (!IsOwnedBySystemOrAdministrators(channel)) {
            CloseHandle(channel);
            return nullptr;
        }
        // A set that was meant for an agent before this one does not end this one.
        ResetEvent(channel);
    }
    return channel;
}

HANDLE OpenStopChannel(DWORD sessionId)
{
    WCHAR name[PATH_CHARS] = {};
    if (!FormatStopChannelName(sessionId, name)) {
        return nullptr;
    }
    return OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
}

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
