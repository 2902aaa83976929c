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
    WCHAR name[PATH_CHARS] = {};
    SystemAndAdministratorsSecurity security = {};
    if (!FormatHandoffEventName(name) || !BuildSystemAndAdministratorsSecurity(security)) {
        return nullptr;
    }
    HANDLE event = CreateEventW(&security.attributes, TRUE, FALSE, name);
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
