// What the programs' waits cost the processor: how often a thread looks at its queue during a
// 30 ms key hold of the agent (the home key's Tab) and during a keyboard launch of TavikLogon on
// the lock screen. On the host build time is virtual, so the figure is the number of PeekMessage
// calls per wait: a wait that sleeps until a message comes looks a few times, a spinning one
// about once per millisecond.
#include <benchmark/benchmark.h>

#include <winsim/sim.h>
#include <winsim/sim_registry.h>

#include "support/Hotkeys.h"
#include "support/Logon.h"

using namespace tavik::test;

namespace {

uint64_t PeeksOf(const winsim::Process& process)
{
    return process.mainThread != nullptr ? process.mainThread->peekMessageCalls : 0;
}

// The home key with the classic switcher: Ctrl+Alt down, Tab held for 30 ms, all up.
void KeyHold(benchmark::State& state)
{
    uint64_t peeks = 0;
    uint64_t holds = 0;
    for (auto _ : state) {
        winsim::Machine machine;
        winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, 1);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        const uint64_t before = PeeksOf(agent);
        BroadcastHotkey(machine, HOTKEY_HOME);
        machine.Run(100);
        peeks += PeeksOf(agent) - before;
        ++holds;
        EndProgram(machine, agent);
    }
    state.counters["PeekMessage_per_hold"] = static_cast<double>(peeks) / static_cast<double>(holds);
    state.SetLabel("one 30 ms hold (virtual time)");
}

// The keyboard key on the lock screen: TavikLogon starts osk.exe and waits for its window.
void LogonKeyboardLaunch(benchmark::State& state)
{
    uint64_t peeks = 0;
    uint64_t launches = 0;
    for (auto _ : state) {
        winsim::Machine machine;
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        machine.Run(1000);
        const uint64_t before = PeeksOf(logon);
        PressKeyboardKey(machine);
        machine.Run(3000);
        peeks += PeeksOf(logon) - before;
        ++launches;
        EndProgram(machine, logon);
    }
    state.counters["PeekMessage_per_launch"] = static_cast<double>(peeks) / static_cast<double>(launches);
    state.SetLabel("one keyboard launch on the lock screen (virtual time)");
}

BENCHMARK(KeyHold)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(LogonKeyboardLaunch)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
