// A machine whose system timer is exact (no 15.625 ms ticks), for tests whose point is a sequence
// of program times that follows from the program's logic rather than from the timer's period.
#pragma once
#include "winsim/sim.h"

namespace tavik::test {

inline winsim::MachineConfig ExactTime(winsim::MachineConfig config = {})
{
    config.timerResolutionMicroseconds = 0;
    return config;
}

} // namespace tavik::test
