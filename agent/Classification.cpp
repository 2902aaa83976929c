// From one accelerometer reading to an orientation request. EvaluateOrientation also runs on the
// Sensor API's threads: it takes no lock, allocates nothing and waits for nothing; its one call
// into the window system is the post.
#include "agent/Classification.h"

#include "agent/AgentState.h"
#include "agent/PrivateMessages.h"
#include "common/Atomic.h"

namespace {

constexpr int LEVEL_LIMIT = 4;   // 1.3 g or more, or not a number: never classified
constexpr LONG NO_ORIENTATION = -1;

int Magnitude(int level) { return level < 0 ? -level : level; }

float Magnitude(float value) { return value < 0.0f ? -value : value; }

// The axis that dominates gives the target; the other axis, when it leans far enough, gives the
// neighbouring orientation that also counts as reached.
void DecideFromY(int qx, int qy, LONG* target, LONG* alternate)
{
    if (qy == 2 || qy == 3 || (qy == 1 && qx == 0)) {
        *target = DMDO_270;
    } else if (qy == -2 || qy == -3 || (qy == -1 && qx == 0)) {
        *target = DMDO_90;
    }
    if (qx == 1 || qx == 2) {
        *alternate = DMDO_180;
    } else if (qx == -1 || qx == -2) {
        *alternate = DMDO_DEFAULT;
    }
}

void DecideFromX(int qx, int qy, LONG* target, LONG* alternate)
{
    if (qx == 2 || qx == 3 || (qx == 1 && qy == 0)) {
        *target = DMDO_180;
    } else if (qx == -2 || qx == -3 || (qx == -1 && qy == 0)) {
        *target = DMDO_DEFAULT;
    }
    if (qy == 1 || qy == 2) {
        *alternate = DMDO_270;
    } else if (qy == -1 || qy == -2) {
        *alternate = DMDO_90;
    }
}

}  // namespace

int QuantizeAcceleration(float value)
{
    // The single-precision magnitude, widened exactly, against double-precision bounds: 0.4f and
    // 0.6f lie above 0.4 and 0.6, 0.9f and 1.3f below 0.9 and 1.3. NaN fails every comparison.
    const double magnitude = Magnitude(value);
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

BOOL ClassifyAcceleration(float x, float y, float z, LONG* target, LONG* alternate)
{
    const int qx = QuantizeAcceleration(x);
    const int qy = QuantizeAcceleration(y);
    const int qz = QuantizeAcceleration(z);
    if (Magnitude(qx) == LEVEL_LIMIT || Magnitude(qy) == LEVEL_LIMIT || Magnitude(qz) == LEVEL_LIMIT) {
        return FALSE;
    }
    // Lying flat, face up or down: the screen's own axis must not outweigh both others.
    const bool zLeansLittle = qz == 0 || qz == 1 || qz == 2;
    if (!zLeansLittle && !(Magnitude(qy) > Magnitude(qz) && Magnitude(qx) > Magnitude(qz))) {
        return FALSE;
    }
    LONG chosen = NO_ORIENTATION;
    LONG neighbour = NO_ORIENTATION;
    // An exact tie of the stored magnitudes goes to X.
    if (Magnitude(y) > Magnitude(x)) {
        DecideFromY(qx, qy, &chosen, &neighbour);
    } else {
        DecideFromX(qx, qy, &chosen, &neighbour);
    }
    if (chosen == NO_ORIENTATION) {
        return FALSE;
    }
    *target = chosen;
    *alternate = neighbour;
    return TRUE;
}

void EvaluateOrientation()
{
    if (!AtomicLoad(agent.sessionActive) || AtomicLoad(agent.rotationLocked) || !AtomicLoad(agent.accelValid) ||
        AtomicLoad(agent.defaultOrientationHeld)) {
        return;
    }
    LONG target = NO_ORIENTATION;
    LONG alternate = NO_ORIENTATION;
    if (!ClassifyAcceleration(AtomicLoad(agent.accelX), AtomicLoad(agent.accelY), AtomicLoad(agent.accelZ), &target,
                              &alternate)) {
        return;
    }
    PostToAgentWindow(WM_ORIENTATION_REQUEST, static_cast<WPARAM>(target), static_cast<LPARAM>(alternate));
}
