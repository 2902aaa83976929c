// TavikSetup: the steps the installer runs as custom actions, as LocalSystem in session 0. It
// shows nothing and changes nothing but the logon task and the agents' processes.
//
//     TavikSetup.exe /register "<path>"   registers the logon task "Tavik Agent" (replacing an
//         earlier one); <path> must be <Program Files of 32-bit programs>\Vantor\Tavik\TavikCtrl.exe
//         exactly (letters in any case), else exit 2
//     TavikSetup.exe /unregister          deletes it (a missing task is fine)
//     TavikSetup.exe /start               runs the task in every session with a signed-in user and
//         no agent; 0 when each such session has an agent or its user is a standard user (the
//         start is refused with ERROR_ELEVATION_REQUIRED), 1 when the task is missing or some
//         session got no agent within 10 s
//     TavikSetup.exe /stop                asks the agent of every session to end on the stop
//         channel; 0 when none runs after at most 15 s, 1 when any still runs
//
// Exit codes: 0 success, 1 failure, 2 bad arguments.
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
