// Where the programs of this build folder are, and the source tree it builds. The host build
// writes the definitions into a source of each build folder's own (generated/BuildPaths.cpp), so
// that no other object file names a folder: a clone in another folder compiles to the same
// objects, which the compiler cache then shares.
#pragma once

namespace tavik::build {

extern const char AGENT_MODULE[];      // TavikCtrl's host module
extern const char LOGON_MODULE[];      // TavikLogon's
extern const char RECORDER_MODULE[];   // TavikRecord's
extern const char SETUP_MODULE[];      // TavikSetup's
extern const char REPLAY_PROGRAM[];    // tools/tavik-replay
extern const char SOURCE_DIR[];        // the source tree
extern const char FAULT_SITES_DIR[];   // where the fault sweep writes the calls it counted

}  // namespace tavik::build
