// winsim: files, as far as the programs write them (create, write, flush, close). Declared from
// the public documentation. What tests see and shape of the file system: winsim/sim_files.h.
#pragma once
#include <winsim/kernel.h>

#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define ERROR_FILE_EXISTS 80L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_INVALID_NAME 123L

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

extern "C" {
HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped);
BOOL WINAPI FlushFileBuffers(HANDLE file);
}
