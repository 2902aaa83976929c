// The recorder's command line: FILE [--minutes N], in either order.
#pragma once
#include <windows.h>

constexpr int RECORD_PATH_CHARS = 260;          // a path of up to 259 characters and its terminator
constexpr DWORD RECORD_MAX_MINUTES = 10080;      // one week

struct RecorderArguments {
    WCHAR file[RECORD_PATH_CHARS];
    DWORD minutes;                               // 0: no limit
};

// Splits `commandLine` (what follows the program's name) into arguments by the rules of
// CommandLineToArgvW and reads them. TRUE with `arguments` filled when they are valid.
BOOL ParseRecorderArguments(const WCHAR* commandLine, RecorderArguments* arguments);
