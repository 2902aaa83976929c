// winsim's stand-in for the Windows SDK's umbrella header: what the programs use of the platform,
// declared from the public documentation for the host build.
#pragma once
#include <winsim/types.h>
#include <winsim/kernel.h>
#include <winsim/user.h>
#include <winsim/com.h>
#include <winsim/registry.h>
#include <winsim/input.h>
#include <winsim/shell.h>
#include <winsim/display.h>
#include <winsim/process.h>
#include <winsim/files.h>
#include <winsim/systemtime.h>

extern "C" __attribute__((visibility("default"))) int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous,
                                                                      LPWSTR commandLine, int show);
