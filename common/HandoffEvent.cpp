#include "common/HandoffEvent.h"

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

HANDLE CreateHandoffEvent()
{
    WCHAR name[PATH_CHARS] = {};
    if (!FormatHandoffEventName(name)) {
        return nullptr;
    }
    return CreateEventW(nullptr, TRUE, FALSE, name);
}

HANDLE OpenHandoffEvent()
{
    WCHAR name[PATH_CHARS] = {};
    if (!FormatHandoffEventName(name)) {
        return nullptr;
    }
    return OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
}
