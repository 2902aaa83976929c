#include "replay/Attitude.h"

#include <cmath>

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

int Level(float value)
{
    const float magnitude = value < 0.0f ? -value : value;
    int level = LEVEL_LIMIT;
    if (magnitude < LEVEL_BOUNDS[0]) {
        return 0;
    } else if (magnitude < LEVEL_BOUNDS[1]) {
        level = 1;
    } else if (magnitude < LEVEL_BOUNDS[2]) {
        level = 2;
    } else if (magnitude < LEVEL_BOUNDS[3]) {
        level = 3;
    }
    return value > 0.0f ? level : -level;
}

int Abs(int level) { return level < 0 ? -level : level; }
float Abs(float value) { return value < 0.0f ? -value : value; }

}  // namespace

std::optional<std::pair<int32_t, int32_t>> ClassifyAttitude(float x, float y, float z)
{
    const int qx = Level(x), qy = Level(y), qz = Level(z);
    if (Abs(qx) == LEVEL_LIMIT || Abs(qy) == LEVEL_LIMIT || Abs(qz) == LEVEL_LIMIT) {
        return std::nullopt;
    }
    const bool zLeansLittle = qz == 0 || qz == 1 || qz == 2;
    if (!zLeansLittle && !(Abs(qy) > Abs(qz) && Abs(qx) > Abs(qz))) {
        return std::nullopt;
    }
    int32_t target = -1, alternate = -1;
    if (Abs(y) > Abs(x)) {
        if (qy == 2 || qy == 3 || (qy == 1 && qx == 0)) {
            target = 3;
        } else if (qy == -2 || qy == -3 || (qy == -1 && qx == 0)) {
            target = 1;
        }
        if (qx == 1 || qx == 2) {
            alternate = 2;
        } else if (qx == -1 || qx == -2) {
            alternate = 0;
        }
    } else {
        if (qx == 2 || qx == 3 || (qx == 1 && qy == 0)) {
            target = 2;
        } else if (qx == -2 || qx == -3 || (qx == -1 && qy == 0)) {
            target = 0;
        }
        if (qy == 1 || qy == 2) {
            alternate = 3;
        } else if (qy == -1 || qy == -2) {
            alternate = 1;
        }
    }
    if (target < 0) {
        return std::nullopt;
    }
    return std::make_pair(target, alternate);
}

}  // namespace replay
