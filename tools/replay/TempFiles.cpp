#include "replay/TempFiles.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace replay::tempfiles {

namespace {

// A fixed table, so that the handler touches no heap: a slot's path is written before it is
// marked used, and the mark cleared before the slot is used again.
struct Slot {
    char path[PATH_MAX];
    volatile sig_atomic_t used;
};

constexpr int SLOTS = 8;
Slot slots[SLOTS];

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Only async-signal-safe calls: unlink, sigaction, raise. The signal is blocked while the handler
// runs, so the one raised again is delivered, with the default action, once it returns.
extern "C" void RemoveAndRaise(int signal)
{
    const int saved = errno;
    for (Slot& slot : slots) {
        if (slot.used) {
            unlink(slot.path);
        }
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
    errno = saved;
}

}  // namespace

int Register(const std::string& path)
{
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < SLOTS; ++i) {
        if (!slots[i].used) {
            std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            slots[i].used = 1;
            return i;
        }
    }
    return -1;
}

void Unregister(int slot)
{
    if (slot >= 0 && slot < SLOTS) {
        slots[slot].used = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

SignalsHeld::SignalsHeld()
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal : SIGNALS) {
        sigaddset(&held, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void RemoveOnSignals()
{
    for (int signal : SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;   // an ignored signal (nohup, a background job) stays ignored
        }
        struct sigaction action {};
        action.sa_handler = RemoveAndRaise;
        sigemptyset(&action.sa_mask);
        for (int other : SIGNALS) {
            sigaddset(&action.sa_mask, other);
        }
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace replay::tempfiles
