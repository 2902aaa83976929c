// Session changes: only the change from inactive to active resumes the orientation side.
#include <gtest/gtest.h>

#include "support/Programs.h"

using namespace tavik::test;

namespace {

// Each resume re-reads the firmware's rotation lock; those reads show when the agent resumed.
size_t LockReads(const winsim::Machine& machine)
{
    return JournalOf(machine)
        .Of({"firmware"})
        .Where([](const winsim::JournalEntry& entry) { return entry.Field("method") == "device_status"; })
        .Entries()
        .size();
}

struct SessionCase {
    const char* name;
    std::vector<void (winsim::Session::*)()> changes;
    size_t resumes;
};

TEST(SessionState, OnlyBecomingActiveAgainResumes)
{
    using S = winsim::Session;
    const SessionCase cases[] = {
        {"unlock while active", {&S::Unlock}, 0},
        {"console connect while active", {&S::ConsoleConnect}, 0},
        {"lock, unlock", {&S::Lock, &S::Unlock}, 1},
        {"lock, unlock, unlock", {&S::Lock, &S::Unlock, &S::Unlock}, 1},
        {"disconnect, connect", {&S::ConsoleDisconnect, &S::ConsoleConnect}, 1},
        {"disconnect, connect, unlock", {&S::ConsoleDisconnect, &S::ConsoleConnect, &S::Unlock}, 1},
        {"lock, disconnect, connect, unlock", {&S::Lock, &S::ConsoleDisconnect, &S::ConsoleConnect, &S::Unlock}, 1},
        {"lock, lock", {&S::Lock, &S::Lock}, 0},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        machine.journal.Clear();
        for (auto change : c.changes) {
            (machine.FirstSession().*change)();
            machine.Run(100);
        }
        EXPECT_EQ(LockReads(machine), c.resumes) << c.name;
        EXPECT_TRUE(EndProgram(machine, agent, 100)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

// The other session changes (remote connect and disconnect, logon, logoff, remote control,
// creation and termination) neither suspend an active agent nor resume a suspended one.
TEST(SessionState, OtherChangesNeitherSuspendNorResume)
{
    for (DWORD code : {3u, 4u, 5u, 6u, 9u, 10u, 11u}) {
        winsim::Machine machine;
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        machine.journal.Clear();
        winsim::Session& session = machine.FirstSession();
        // Active: had the change suspended the agent, the unlock would resume it.
        session.Notify(code);
        machine.Run(100);
        session.Unlock();
        machine.Run(100);
        EXPECT_EQ(LockReads(machine), 0u) << code;
        // Suspended: the change does not resume it; the unlock does.
        session.Lock();
        machine.Run(100);
        session.Notify(code);
        machine.Run(100);
        EXPECT_EQ(LockReads(machine), 0u) << code;
        session.Unlock();
        machine.Run(100);
        EXPECT_EQ(LockReads(machine), 1u) << code;
        EXPECT_TRUE(EndProgram(machine, agent, 100)) << code;
        EXPECT_NO_LEAKS(agent) << code;
    }
}

}  // namespace
