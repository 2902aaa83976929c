// The single-instance guard of every program: a named event whose existence says that a copy
// runs in the session.
#pragma once
#include <windows.h>

// Whether the creation of the guard, which returned `created` with `error` from GetLastError,
// found another copy. An existing name answers ERROR_ALREADY_EXISTS when its descriptor lets the
// caller in, and ERROR_ACCESS_DENIED (with no handle) when it was made by a token that keeps the
// caller out, such as an elevated copy seen from an ordinary one: both mean another copy runs.
inline bool AnotherCopyRuns(HANDLE created, DWORD error)
{
    return error == ERROR_ALREADY_EXISTS || (created == nullptr && error == ERROR_ACCESS_DENIED);
}
