// Entry point of TavikSetup.
#include "setup/Setup.h"

extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR arguments, int)
{
    return RunSetup(arguments);
}
