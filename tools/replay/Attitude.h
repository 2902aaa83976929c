// The agent's decision on one accelerometer reading, as the replay reads it to tell an attitude
// that asked for an orientation but made no request (rotation locked, held, ...). It follows the
// agent's classification (agent/Classification.cpp) rule for rule; tests/replay compares the two
// over the whole grid of levels and the ties.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

namespace replay {

// (target, alternate or -1) of a reading that asks for an orientation; none for one that does not
// (lying flat, 1.3 g or more on an axis, no dominant axis).
std::optional<std::pair<int32_t, int32_t>> ClassifyAttitude(float x, float y, float z);

}  // namespace replay
