// Temporary files that must not outlive the tool: each owner removes its own, and the handler of
// SIGINT, SIGTERM, SIGHUP and SIGPIPE removes every one still registered before the signal ends
// the process as it would have without the handler.
#pragma once
#include <signal.h>

#include <string>

namespace replay::tempfiles {

// Registers `path` for removal on a signal; returns its slot, or -1 when the table is full or the
// path too long (the file is then only removed by its owner).
int Register(const std::string& path);
// The file is gone or has become the target (renamed into place): no longer removed on a signal.
void Unregister(int slot);
// Installs the handler for the signals that are not ignored (once, in the tool's main).
void RemoveOnSignals();

// Holds those signals back while it lives: made around a temporary file's creation and its
// Register, so that a signal between the two does not leave the file behind (it comes in once
// the file is registered).
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace replay::tempfiles
