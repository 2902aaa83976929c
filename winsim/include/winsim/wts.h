// winsim: Remote Desktop session services.
//
// WTSEnumerateSessionsW (version 1, the local server only) lists every session, lowest id first:
// session 0 "Services", disconnected, never with a user; a session with the console connected is
// "Console", active while a user is signed in to it and connected while it shows the sign-in
// screen; a session without the console is disconnected (an empty station name). WTSEnumerate-
// ProcessesW (version 1) lists the processes that have not ended, in the order they were started,
// each with its session, id and image file name; pUserSid is null (accounts have no SIDs here).
// Every buffer they and WTSQuerySessionInformationW hand out counts as WTS memory of the caller
// until WTSFreeMemory (see Process::Leaks). Faults (machine.faults, for the calling process):
// "WTSEnumerateSessionsW" and "WTSEnumerateProcessesW" fail with ERROR_ACCESS_DENIED,
// "WTSQuerySessionInformationW" with ERROR_INVALID_PARAMETER.
#pragma once
#include <winsim/security.h>
#include <winsim/types.h>

#define NOTIFY_FOR_THIS_SESSION 0
#define NOTIFY_FOR_ALL_SESSIONS 1
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE) nullptr)
#define WTS_CURRENT_SESSION ((DWORD)-1)

typedef enum _WTS_INFO_CLASS {
    WTSInitialProgram,
    WTSApplicationName,
    WTSWorkingDirectory,
    WTSOEMId,
    WTSSessionId,
    WTSUserName,
    WTSWinStationName,
    WTSDomainName,
    WTSConnectState,
} WTS_INFO_CLASS;

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit,
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

typedef struct _WTS_PROCESS_INFOW {
    DWORD SessionId;
    DWORD ProcessId;
    LPWSTR pProcessName;
    PSID pUserSid;
} WTS_PROCESS_INFOW, *PWTS_PROCESS_INFOW;

extern "C" {
BOOL WINAPI WTSRegisterSessionNotification(HWND window, DWORD flags);
BOOL WINAPI WTSUnRegisterSessionNotification(HWND window);
BOOL WINAPI WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                        DWORD* bytesReturned);
BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                                  DWORD* count);
BOOL WINAPI WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version, PWTS_PROCESS_INFOW* processes,
                                   DWORD* count);
void WINAPI WTSFreeMemory(PVOID memory);
}
