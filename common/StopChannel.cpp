#include "common/StopChannel.h"

#include "common/EventSecurity.h"

namespace {

constexpr WCHAR STOP_CHANNEL_PREFIX[] = L"Global\\TavikStop_Session";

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
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessionId) || !FormatStopChannelName(sessionId, name)) {
        return nullptr;
    }
    // An existing channel owned by the local system account or an administrator (that of an
    // agent of this session that ended while TavikSetup still held it, say) is as trusted as ours.
    bool existed = false;
    HANDLE channel = CreateSystemAndAdministratorsEvent(name, FALSE, existed);
    if (channel != nullptr && existed) {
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
