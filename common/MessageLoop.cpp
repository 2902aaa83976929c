#include "common/MessageLoop.h"

BOOL RunMessageLoop(int& exitCode)
{
    MSG message = {};
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
        if (got == -1) {
            exitCode = 0;
            return FALSE;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    exitCode = static_cast<int>(message.wParam);
    return TRUE;
}
