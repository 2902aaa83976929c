// Scenarios under winsim's schedule explorer (MachineConfig::exploreSeed): each runs once per
// seed, on a machine of its own, and checks what must hold in every interleaving (the end state,
// nothing held, nothing left behind) rather than one exact sequence.
#pragma once
#include <winsim/sim.h>

#include <cstdint>
#include <functional>

namespace tavik::test {

// Runs `scenario` for each seed: WINSIM_EXPLORE_SEED alone when it is set (to replay one),
// else every seed of WINSIM_EXPLORE_SEEDS ("first-last", or one number; 1-20 when unset).
// A failure names its seed; the seeds after the first failing one are not run.
void ForEachSeed(const std::function<void(const winsim::MachineConfig& config)>& scenario);

}  // namespace tavik::test
