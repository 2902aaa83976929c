#include "replay/Attitude.h"

namespace replay {

namespace {

constexpr int LEVEL_LIMIT = 4;

int Level(float value)
{
    const double magnitude = value < 0.0f ? -static_cast<double>(value) : static_cast<double>(value);
    int level = LEVEL_LIMIT;
    if (magnitude < 0.4) {
        return 0;
    } else if (magnitude < 0.6) {
        level = 1;
    } else if (magnitude < 0.9) {
        level = 2;
    } else if (magnitude < 1.3) {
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
