// The hand-off side of the agent when its pieces cannot be had: no thread, no named event, or a
// desktop whose input state cannot be read. The agent runs on without them and ends cleanly.
#include <gtest/gtest.h>

#include <winsim/sim_taskschd.h>

#include <memory>

#include "support/Hotkeys.h"

using namespace tavik::test;

namespace {

// Fails the agent's first CreateThread after its one unnamed event, the hand-off thread's stop
// event, has been made: the start of the hand-off thread (the rotation lock's reader starts
// before the event is made).
void FailHandoffThread(winsim::Machine& machine)
{
    auto stopEventMade = std::make_shared<bool>(false);
    auto failed = std::make_shared<bool>(false);
    machine.faults["CreateEventW"] = [stopEventMade](const winsim::FaultCall& call) {
        if (call.process.name == L"TavikCtrl.exe" && call.detail.empty()) {
            *stopEventMade = true;
        }
        return false;
    };
    machine.faults["CreateThread"] = [stopEventMade, failed](const winsim::FaultCall& call) {
        if (call.process.name != L"TavikCtrl.exe" || !*stopEventMade || *failed) {
            return false;
        }
        *failed = true;
        return true;
    };
}

TEST(HandoffStartFailure, WithoutItsThreadOrItsEventTheAgentRunsOnAndEndsAtOnce)
{
    struct Case {
        const char* label;
        std::function<void(winsim::Machine&)> arrange;
    } cases[] = {
        {"no hand-off thread", FailHandoffThread},
        {"no hand-off event",
         [](winsim::Machine& m) {
             m.faults["CreateEventW"] = [](const winsim::FaultCall& call) {
                 return call.process.name == L"TavikCtrl.exe" && call.detail == "Global\\TavikEvent_Session1_tablet";
             };
         }},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        c.arrange(machine);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        machine.faults.clear();
        EXPECT_FALSE(agent.ended) << c.label;
        // Only the main thread and the stop channel's listener run, and nobody can signal the
        // hand-off.
        EXPECT_EQ(agent.liveThreads, 2) << c.label;
        EXPECT_FALSE(SignalHandoff(machine)) << c.label;
        machine.Run(1000);
        EXPECT_TRUE(machine.journal.Texts({"ShellExecute"}).empty()) << c.label;
        // The hotkeys still work.
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(10'000);
        EXPECT_EQ(winsim::TaskRegistrations(machine).size(), 1u) << c.label;
        // The shut-down has no hand-off thread to stop: it ends without waiting.
        const uint64_t closedAt = machine.Now();
        PostAsAdministrator(machine, AgentWindow(machine), WM_CLOSE, 0, 0);
        ASSERT_TRUE(machine.RunUntil([&agent] { return agent.ended; }, 5000)) << c.label;
        EXPECT_LT(machine.Now() - closedAt, 100u) << c.label;
        EXPECT_EQ(agent.exitCode, 0u) << c.label;
        EXPECT_TRUE(agent.leaksAtExit.empty()) << c.label << ": " << ::testing::PrintToString(agent.leaksAtExit);
    }
}

TEST(HandoffStartFailure, ADesktopWhoseInputStateCannotBeReadTakesNoHotkeys)
{
    winsim::Machine machine;
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    machine.faults["GetUserObjectInformationW"] = [](winsim::Process& p) { return p.name == L"TavikCtrl.exe"; };
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(10'000);
    EXPECT_TRUE(winsim::TaskRegistrations(machine).empty());
    EXPECT_FALSE(agent.ended);
    // Once it can be read again, the same key starts the panel.
    machine.faults.clear();
    BroadcastHotkey(machine, HOTKEY_KEYBOARD);
    machine.Run(10'000);
    EXPECT_EQ(winsim::TaskRegistrations(machine).size(), 1u);
    ASSERT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

}  // namespace
