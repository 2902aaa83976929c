#include "common/HandoffEvent.h"

#include <wtsapi32.h>

#include "common/EventSecurity.h"
#include "common/StopChannel.h"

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
    WCHAR name[PATH_CHARS] = {};
    SystemAndAdministratorsSecurity security = {};
    if (!FormatHandoffEventName(name) || !BuildSystemAndAdministratorsSecurity(security)) {
        return nullptr;
    }
    HANDLE event = CreateEventW(&security.attributes, TRUE, FALSE, name);
    bool existed = event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    if (event == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        // CreateEventW asks an existing event for every right, which a descriptor like ours gives
        // nobody: such an event is opened for what the agent needs of it, reading its owner
        // included.
        event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL, FALSE, name);
        existed = event != nullptr;
    }
    // A name that exists already keeps the descriptor of whoever made it first. The event of an
    // earlier agent of this session that TavikLogon still holds (an agent restarted while the
    // session is locked) was made by an administrator and is as trusted as ours; one made by
    // anybody else is not used, since its maker could set it at will or keep it from us.
    if (existed && !IsOwnedBySystemOrAdministrators(event)) {
        CloseHandle(event);
        return nullptr;
    }
    // A set state is left as it is: only TavikLogon sets the event, and a set that no agent has
    // taken yet is a keyboard still to be opened on the user's desktop.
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
