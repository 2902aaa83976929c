// winsim: processes seen from a program (the list of running processes, opening one, its times)
// and starting a program through the shell with a handle to its process. Declared from the
// public documentation. What tests can shape of processes: winsim/processes.h.
#pragma once
#include <winsim/types.h>

#define PROCESS_ALL_ACCESS 0x1FFFFF

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_NOASYNC 0x00000100

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;   // greater than 32 on success
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;      // with SEE_MASK_NOCLOSEPROCESS: the started process, or null
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

extern "C" {
HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD processId);
BOOL WINAPI GetProcessTimes(HANDLE process, LPFILETIME creationTime, LPFILETIME exitTime, LPFILETIME kernelTime,
                            LPFILETIME userTime);
DWORD WINAPI GetProcessId(HANDLE process);
BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode);
LONG WINAPI CompareFileTime(const FILETIME* first, const FILETIME* second);
// psapi: ids of the running processes; `bytesReturned` is the number of bytes written.
BOOL WINAPI EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* info);
}
