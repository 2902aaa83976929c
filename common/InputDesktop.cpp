#include "common/InputDesktop.h"

BOOL IsInputDesktop()
{
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    DWORD receivesInput = 0;
    DWORD needed = 0;
    if (!GetUserObjectInformationW(desktop, UOI_IO, &receivesInput, sizeof(receivesInput), &needed)) {
        return FALSE;
    }
    return receivesInput != 0;
}
