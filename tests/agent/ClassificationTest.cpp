// Classification of one acceleration reading: levels, the decision grid, the Z gate and the gates
// on the agent's state. Unit tests of the product code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "agent/AgentState.h"
#include "agent/Classification.h"
#include "common/SensorIds.h"
#include "agent/Sensors.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

struct LevelCase {
    float value;
    int level;
};

TEST(QuantizeAcceleration, SinglePrecisionMagnitudesAgainstDoublePrecisionBounds)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const LevelCase cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {std::numeric_limits<float>::denorm_min(), 0},
        {std::nextafter(0.4f, 0.0f), 0},
        {0.4f, 1},   // 0.4000000059604645 > 0.4
        {-0.4f, -1},
        {0.5f, 1},
        {std::nextafter(0.6f, 0.0f), 1},
        {0.6f, 2},   // 0.6000000238418579 > 0.6
        {-0.6f, -2},
        {0.9f, 2},   // 0.8999999761581421 < 0.9
        {-0.9f, -2},
        {std::nextafter(0.9f, 1.0f), 3},
        {1.0f, 3},
        {1.3f, 3},   // 1.2999999523162842 < 1.3
        {-1.3f, -3},
        {std::nextafter(1.3f, 2.0f), 4},
        {-std::nextafter(1.3f, 2.0f), -4},
        {2.0f, 4},
        {infinity, 4},
        {-infinity, -4},
        {nan, -4},   // positive only when the value is above 0
        {-nan, -4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuantizeAcceleration(c.value), c.level) << "value " << c.value;
    }
}

// The decision grid for readings that pass the gates. Rows are Y levels 3 down to -3, columns X
// levels -3 to 3. A cell is "t,a", "-" for no request, or "X t,a / Y t,a" where the two levels
// have the same magnitude and the dominant axis decides.
const char* const GRID[7][7] = {
    {"X 0,-1 / Y 3,-1", "3,0", "3,0", "3,-1", "3,2", "3,2", "X 2,-1 / Y 3,-1"},
    {"0,3", "X 0,3 / Y 3,0", "3,0", "3,-1", "3,2", "X 2,3 / Y 3,2", "2,3"},
    {"0,3", "0,3", "-", "3,-1", "-", "2,3", "2,3"},
    {"0,-1", "0,-1", "0,-1", "-", "2,-1", "2,-1", "2,-1"},
    {"0,1", "0,1", "-", "1,-1", "-", "2,1", "2,1"},
    {"0,1", "X 0,1 / Y 1,0", "1,0", "1,-1", "1,2", "X 2,1 / Y 1,2", "2,1"},
    {"X 0,-1 / Y 1,-1", "1,0", "1,0", "1,-1", "1,2", "1,2", "X 2,-1 / Y 1,-1"},
};

// A magnitude inside each level, and a larger one inside the same level.
float Reading(int level, bool heavier)
{
    const float typical[] = {0.0f, 0.5f, 0.7f, 1.0f};
    const float larger[] = {0.0f, 0.55f, 0.8f, 1.1f};
    float magnitude = heavier ? larger[std::abs(level)] : typical[std::abs(level)];
    return level < 0 ? -magnitude : magnitude;
}

std::string Decide(float x, float y, float z)
{
    LONG target = 99;
    LONG alternate = 99;
    if (!ClassifyAcceleration(x, y, z, &target, &alternate)) {
        return "-";
    }
    return std::to_string(target) + "," + std::to_string(alternate);
}

TEST(ClassifyAcceleration, TheWholeDecisionGridWithBothSidesOfEveryTie)
{
    for (int row = 0; row < 7; ++row) {
        for (int column = 0; column < 7; ++column) {
            const int qy = 3 - row;
            const int qx = column - 3;
            std::string cell = GRID[row][column];
            std::string xWins = cell;
            std::string yWins = cell;
            if (cell[0] == 'X') {
                xWins = cell.substr(2, cell.find(" /") - 2);
                yWins = cell.substr(cell.find("Y ") + 2);
            }
            const std::string where = "qx=" + std::to_string(qx) + " qy=" + std::to_string(qy);
            const float x = Reading(qx, false);
            if (std::abs(qx) == std::abs(qy)) {
                // An exact tie goes to X; a larger Y magnitude in the same level goes to Y.
                EXPECT_EQ(Decide(x, Reading(qy, false), 0.0f), xWins) << where << " tie";
                EXPECT_EQ(Decide(x, Reading(qy, true), 0.0f), yWins) << where << " |y| > |x|";
            } else {
                EXPECT_EQ(Decide(x, Reading(qy, false), 0.0f), xWins) << where;
                EXPECT_EQ(Decide(x, Reading(qy, true), 0.0f), xWins) << where;
            }
        }
    }
}

struct ReadingCase {
    const char* name;
    float x, y, z;
    const char* expected;
};

TEST(ClassifyAcceleration, ZGateLimitsAndTheNamedReadings)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ReadingCase cases[] = {
        {"tie, no target", -0.5f, 0.5f, 0.0f, "-"},
        {"Y dominates, level -3", 0.0f, -1.0f, 0.2f, "1,-1"},
        {"X dominates, Y leans", 0.7f, -0.45f, 0.5f, "2,1"},
        // qz 0, 1 and 2 never block.
        {"qz 2 never blocks", -1.0f, 0.0f, 0.85f, "0,-1"},
        {"qz 1", -0.5f, 0.0f, 0.5f, "0,-1"},
        {"qz 2 with a weak reading", 0.5f, 0.0f, 0.7f, "2,-1"},
        // qz -1 needs both other levels at 2 or more.
        {"qz -1, both at 2", 0.7f, 0.6f, -0.5f, "2,3"},
        {"qz -1, Y at 1", 0.7f, 0.5f, -0.5f, "-"},
        {"qz -1, X at 1", -0.5f, 1.0f, -0.5f, "-"},
        {"qz -1, X at 0", 0.0f, 1.0f, -0.5f, "-"},
        // qz -2 needs both at 3.
        {"qz -2, both at 3", -1.0f, -1.0f, -0.7f, "0,-1"},
        {"qz -2, Y at 2", -1.0f, -0.7f, -0.7f, "-"},
        // qz 3 and -3 never classify.
        {"qz 3", -1.0f, 0.0f, 1.0f, "-"},
        {"qz 3, strong Y", 0.0f, 1.2f, 0.95f, "-"},
        {"qz -3", 1.2f, 1.2f, -1.0f, "-"},
        // 1.3 g or more on any axis, or not a number.
        {"X at 1.3 g", 1.3000001f, 0.0f, 0.0f, "-"},
        {"Y at -2 g", 0.0f, -2.0f, 0.0f, "-"},
        {"Z at 1.5 g", -1.0f, 0.0f, 1.5f, "-"},
        {"X not a number", nan, 1.0f, 0.0f, "-"},
        {"Z not a number", -1.0f, 0.0f, nan, "-"},
        {"just under 1.3 g", -1.3f, 0.0f, 0.0f, "0,-1"},
        {"flat and still", 0.0f, 0.0f, 0.0f, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decide(c.x, c.y, c.z), c.expected) << c.name;
    }
}

// EvaluateOrientation posts only when every gate is open, to a window of the test's own.
class EvaluateOrientationGates : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = L"EvaluateOrientationTarget";
        RegisterClassExW(&windowClass);
        window_ = CreateWindowExW(0, L"EvaluateOrientationTarget", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                  nullptr);
        agent = AgentState{};
        agent.mainWindow = window_;
    }
    void TearDown() override { agent = AgentState{}; }

    std::vector<std::string> Posted()
    {
        std::vector<std::string> result;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            result.push_back(std::to_string(message.message - WM_USER) + " " +
                             std::to_string(static_cast<LONG>(message.wParam)) + " " +
                             std::to_string(static_cast<LONG>(message.lParam)));
        }
        return result;
    }

    winsim::Machine machine_;
    HWND window_ = nullptr;
};

struct GateCase {
    const char* name;
    BOOL sessionActive, rotationLocked, accelValid, held;
    bool posts;
};

TEST_F(EvaluateOrientationGates, PostsOnlyWhenEveryGateIsOpen)
{
    const GateCase cases[] = {
        {"all open", TRUE, FALSE, TRUE, FALSE, true},
        {"session inactive", FALSE, FALSE, TRUE, FALSE, false},
        {"rotation locked", TRUE, TRUE, TRUE, FALSE, false},
        {"no reading yet", TRUE, FALSE, FALSE, FALSE, false},
        {"default orientation held", TRUE, FALSE, TRUE, TRUE, false},
    };
    for (const auto& c : cases) {
        agent.sessionActive = c.sessionActive;
        agent.rotationLocked = c.rotationLocked;
        agent.accelValid = c.accelValid;
        agent.defaultOrientationHeld = c.held;
        agent.accelX = 0.0f;
        agent.accelY = -1.0f;
        agent.accelZ = 0.2f;
        EvaluateOrientation();
        std::vector<std::string> expected;
        if (c.posts) {
            expected.push_back("301 1 -1");
        }
        EXPECT_SEQUENCE(expected, Posted()) << c.name;
    }
    // A reading that asks for nothing posts nothing, even with every gate open.
    agent.defaultOrientationHeld = FALSE;
    agent.accelX = -0.5f;
    agent.accelY = 0.5f;
    EvaluateOrientation();
    EXPECT_SEQUENCE(std::vector<std::string>{}, Posted());
}

}  // namespace
