// TavikSetup: the steps the installer runs as deferred custom actions, as LocalSystem. It shows
// nothing and writes nothing but the logon task.
//
//     TavikSetup.exe /register "C:\full\path\TavikCtrl.exe"   the logon task "Tavik Agent"
//     TavikSetup.exe /unregister                              deletes it (a missing task is fine)
//     TavikSetup.exe /start                                   runs the registered task now
//     TavikSetup.exe /stop                                    asks the agent of this session to end
#pragma once
#include <windows.h>

inline constexpr int SETUP_SUCCESS = 0;
inline constexpr int SETUP_FAILED = 1;
inline constexpr int SETUP_BAD_ARGUMENTS = 2;

// The task that starts the agent at every sign-in, in the root folder.
inline constexpr WCHAR AGENT_TASK_NAME[] = L"Tavik Agent";
// Any member of the local Users group ("BUILTIN\Users").
inline constexpr WCHAR USERS_GROUP_SID[] = L"S-1-5-32-545";

// Runs the action that `arguments` (the command line after the program's name) names and returns
// the exit code.
int RunSetup(const WCHAR* arguments);
