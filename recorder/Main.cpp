// Entry point of TavikRecord.
#include "recorder/Recorder.h"

extern "C" int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int)
{
    return RunRecorder(instance, commandLine);
}
