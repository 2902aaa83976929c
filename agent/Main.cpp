// Entry point of TavikCtrl. The command line and the show state are ignored.
#include "agent/Agent.h"

extern "C" int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int)
{
    return RunAgent(instance);
}
