#include "replay/Attitude.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace replay {

namespace {

constexpr int LEVEL_LIMIT = 4;

// The smallest float at or above `bound`: for any float v, v < bound (compared as doubles, as the
// agent compares) exactly when v < Ceiling(bound) compared as floats, which a report's path
// does faster.
float Ceiling(double bound)
{
    float ceiling = static_cast<float>(bound);
    return static_cast<double>(ceiling) < bound ? std::nextafter(ceiling, 2.0f * ceiling) : ceiling;
}

const float LEVEL_BOUNDS[] = {Ceiling(0.4), Ceiling(0.6), Ceiling(0.9), Ceiling(1.3)};

// 0 below the first bound, up to LEVEL_LIMIT at or above the last (and for NaN, which no bound
// is above), signed as the value: without a branch on the value, which a replay asks of every
// report's three axes.
int Level(float value)
{
    const float magnitude = std::fabs(value);
    const int level = LEVEL_LIMIT - (magnitude < LEVEL_BOUNDS[0]) - (magnitude < LEVEL_BOUNDS[1]) -
                      (magnitude < LEVEL_BOUNDS[2]) - (magnitude < LEVEL_BOUNDS[3]);
    return value > 0.0f ? level : -level;
}

int Abs(int level) { return level < 0 ? -level : level; }

// What a reading asks for, decided on its levels (each within the limit) and on whether its y
// axis leans more than its x axis: a target of -1 asks for nothing.
struct Asked {
    int8_t target = -1;
    int8_t alternate = -1;
};

Asked Rule(int qx, int qy, int qz, bool yLeansMore)
{
    const bool zLeansLittle = qz == 0 || qz == 1 || qz == 2;
    if (!zLeansLittle && !(Abs(qy) > Abs(qz) && Abs(qx) > Abs(qz))) {
        return {};
    }
    Asked asked;
    if (yLeansMore) {
        if (qy == 2 || qy == 3 || (qy == 1 && qx == 0)) {
            asked.target = 3;
        } else if (qy == -2 || qy == -3 || (qy == -1 && qx == 0)) {
            asked.target = 1;
        }
        if (qx == 1 || qx == 2) {
            asked.alternate = 2;
        } else if (qx == -1 || qx == -2) {
            asked.alternate = 0;
        }
    } else {
        if (qx == 2 || qx == 3 || (qx == 1 && qy == 0)) {
            asked.target = 2;
        } else if (qx == -2 || qx == -3 || (qx == -1 && qy == 0)) {
            asked.target = 0;
        }
        if (qy == 1 || qy == 2) {
            asked.alternate = 3;
        } else if (qy == -1 || qy == -2) {
            asked.alternate = 1;
        }
    }
    return asked;
}

// The rule for every combination of levels within the limit, looked up instead of decided again
// for each report.
constexpr int LEVELS = 2 * (LEVEL_LIMIT - 1) + 1;   // -3 to 3

size_t RuleIndex(int qx, int qy, int qz, bool yLeansMore)
{
    const int offset = LEVEL_LIMIT - 1;
    return ((static_cast<size_t>(qx + offset) * LEVELS + static_cast<size_t>(qy + offset)) * LEVELS +
            static_cast<size_t>(qz + offset)) * 2 + (yLeansMore ? 1 : 0);
}

const std::array<Asked, LEVELS * LEVELS * LEVELS * 2> RULES = [] {
    std::array<Asked, LEVELS * LEVELS * LEVELS * 2> rules{};
    for (int qx = 1 - LEVEL_LIMIT; qx < LEVEL_LIMIT; ++qx) {
        for (int qy = 1 - LEVEL_LIMIT; qy < LEVEL_LIMIT; ++qy) {
            for (int qz = 1 - LEVEL_LIMIT; qz < LEVEL_LIMIT; ++qz) {
                for (bool yLeansMore : {false, true}) {
                    rules[RuleIndex(qx, qy, qz, yLeansMore)] = Rule(qx, qy, qz, yLeansMore);
                }
            }
        }
    }
    return rules;
}();

}  // namespace

std::optional<std::pair<int32_t, int32_t>> ClassifyAttitude(float x, float y, float z)
{
    const int qx = Level(x), qy = Level(y), qz = Level(z);
    if (Abs(qx) == LEVEL_LIMIT || Abs(qy) == LEVEL_LIMIT || Abs(qz) == LEVEL_LIMIT) {
        return std::nullopt;
    }
    const Asked asked = RULES[RuleIndex(qx, qy, qz, std::fabs(y) > std::fabs(x))];
    if (asked.target < 0) {
        return std::nullopt;
    }
    return std::make_pair(int32_t{asked.target}, int32_t{asked.alternate});
}

}  // namespace replay
