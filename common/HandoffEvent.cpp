#include "common/HandoffEvent.h"

#include <wtsapi32.h>

#include "common/EventSecurity.h"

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

HANDLE CreateHandoffEvent()
{
    // Who may open the event besides the agent, which keeps the handle it created: the local
    // system account, as which programs run on the logon desktop, and elevated administrators.
    // The event of an earlier agent of this session that TavikLogon still holds (an agent
    // restarted while the session is locked) was made by an administrator and is as trusted as
    // ours.
    WCHAR name[PATH_CHARS] = {};
    if (!FormatHandoffEventName(name)) {
        return nullptr;
    }
    // A set state is left as it is: only TavikLogon sets the event, and a set that no agent has
    // taken yet is a keyboard still to be opened on the user's desktop.
    bool existed = false;
    return CreateSystemAndAdministratorsEvent(name, TRUE, existed);
}

HANDLE OpenHandoffEvent()
{
    WCHAR name[PATH_CHARS] = {};
    if (!FormatHandoffEventName(name)) {
        return nullptr;
    }
    return OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
}
