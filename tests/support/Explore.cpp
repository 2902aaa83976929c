#include "support/Explore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tavik::test {

namespace {

struct SeedRange {
    uint64_t first = 1;
    uint64_t last = 20;
};

SeedRange Seeds()
{
    if (const char* one = std::getenv("WINSIM_EXPLORE_SEED"); one != nullptr && *one != 0) {
        const uint64_t seed = std::strtoull(one, nullptr, 10);
        return {seed, seed};
    }
    SeedRange range;
    if (const char* text = std::getenv("WINSIM_EXPLORE_SEEDS"); text != nullptr && *text != 0) {
        char* end = nullptr;
        range.first = std::strtoull(text, &end, 10);
        range.last = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : range.first;
    }
    return range;
}

}  // namespace

void ForEachSeed(const std::function<void(const winsim::MachineConfig& config)>& scenario)
{
    const SeedRange range = Seeds();
    for (uint64_t seed = range.first; seed != 0 && seed <= range.last; ++seed) {
        SCOPED_TRACE("schedule explorer seed " + std::to_string(seed) + " (WINSIM_EXPLORE_SEED=" +
                     std::to_string(seed) + " replays it)");
        winsim::MachineConfig config;
        config.exploreSeed = seed;
        if (const char* points = std::getenv("WINSIM_EXPLORE_CHANGE_POINTS"); points != nullptr && *points != 0) {
            config.exploreChangePoints = static_cast<unsigned>(std::strtoul(points, nullptr, 10));
        }
        if (const char* steps = std::getenv("WINSIM_EXPLORE_STEPS"); steps != nullptr && *steps != 0) {
            config.exploreSteps = std::strtoull(steps, nullptr, 10);
        }
        scenario(config);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

}  // namespace tavik::test
