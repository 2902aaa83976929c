// What the sensor side asks of the window: requests from reports and from the rotation lock's
// release, the gates on the session, the lock and the holds, and readings stored part-way or in
// double precision.
#include <gtest/gtest.h>

#include <winsim/firmware.h>

#include "support/Orientation.h"

using namespace tavik::test;

namespace {

constexpr LONG LOCKED = 1;

class OrientationRequests : public ::testing::Test {
protected:
    void Start()
    {
        agent_ = &StartAgent(machine_);
        machine_.Run(10);
    }
    void TearDown() override
    {
        EXPECT_TRUE(EndProgram(machine_, *agent_));
        EXPECT_NO_LEAKS(*agent_);
    }

    void Report(const std::string& name, double x, double y, double z)
    {
        platform_.Report(name, x, y, z);
        machine_.Run(10);
    }

    // The firmware's lock word changes and the rotation-lock key makes the agent read it.
    void SetLock(LONG word)
    {
        winsim::firmware::SetRotationLock(machine_, word);
        BroadcastHotkey(machine_, HOTKEY_ROTATION_LOCK);
        machine_.Run(10);
    }

    winsim::Machine machine_;
    winsim::SensorPlatform& platform_ = winsim::SensorPlatform::Of(machine_);
    OrientationMessages messages_{machine_};
    winsim::Process* agent_ = nullptr;
};

TEST_F(OrientationRequests, AtStartTheLastReadingStoredIsEvaluatedOnceTheLockIsRead)
{
    platform_.Add(Accelerometer("a", 1, -1.0, 0.0, 0.0));
    platform_.Add(Accelerometer("b", 2, 0.0, -1.0, 0.0));
    Start();
    EXPECT_SEQUENCE((std::vector<std::string>{"0 request 1 -1"}), messages_.Texts());
}

TEST_F(OrientationRequests, EveryReportThatClassifiesIsPosted)
{
    platform_.Add(Accelerometer("a", 1, -1.0, 0.0, 0.0));
    Start();
    messages_.Restart();
    Report("a", 0.0, -1.0, 0.2);
    Report("a", 0.0, -1.0, 0.2);
    Report("a", 0.7, -0.45, 0.5);
    Report("a", -0.5, 0.5, 0.0);   // no target
    Report("a", 0.0, 0.0, 1.0);    // lying flat
    Report("a", 0.2, 1.4, 0.0);    // shaken
    Report("a", 0.6, 0.6, -0.5);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 1 -1", "request 1 -1", "request 2 1", "request 2 3"}),
                    messages_.Untimed());
}

TEST_F(OrientationRequests, NothingIsAskedWhileTheSessionIsInactiveRotationIsLockedOrADefaultIsHeld)
{
    platform_.Add(Accelerometer("a", 1, -1.0, 0.0, 0.0));
    Start();
    messages_.Restart();
    machine_.FirstSession().Lock();
    machine_.Run(10);
    Report("a", 0.0, -1.0, 0.0);
    machine_.FirstSession().Unlock();
    machine_.Run(10);
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});

    SetLock(LOCKED);
    Report("a", 0.0, 1.0, 0.0);
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});
    // Freed, rotation follows the stored reading at once.
    SetLock(winsim::firmware::LOCK_FREE);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 3 -1"}), messages_.Untimed());

    const UINT holdMessage = machine_.RegisteredMessage(DEFAULT_ORIENTATION_MESSAGE);
    PostAsUser(machine_, AgentWindow(machine_), holdMessage, 0, 1);
    machine_.Run(10);
    Report("a", 1.0, 0.0, 0.0);
    PostAsUser(machine_, AgentWindow(machine_), holdMessage, 0, 0);
    machine_.Run(10);
    // The hold's own request and its end; the resume starts no classification by itself.
    EXPECT_SEQUENCE((std::vector<std::string>{"request 3 -1", "request 0 -1", "resume"}), messages_.Untimed());
    Report("a", 1.0, 0.0, 0.0);
    EXPECT_EQ(messages_.Untimed().back(), "request 2 -1");
}

TEST_F(OrientationRequests, NoRequestBeforeTheFirstCompleteReading)
{
    winsim::SensorDevice device = Accelerometer("a", 1, -1.0, 0.0, 0.0);
    device.state = SENSOR_STATE_INITIALIZING;
    device.readableComponents = 2;
    platform_.Add(device);
    Start();
    SetLock(LOCKED);
    SetLock(winsim::firmware::LOCK_FREE);
    platform_.ChangeState("a", SENSOR_STATE_READY);
    machine_.Run(10);
    Report("a", -1.0, 0.0, 0.0);
    SetLock(LOCKED);
    SetLock(winsim::firmware::LOCK_FREE);
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});
    platform_.Device("a").readableComponents = 3;
    Report("a", -1.0, 0.0, 0.0);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1"}), messages_.Untimed());
}

TEST_F(OrientationRequests, AReadingStoredPartWayIsWhatTheNextEvaluationSees)
{
    platform_.Add(Accelerometer("a", 1, 0.0, -1.0, 0.0));
    Start();
    messages_.Restart();
    // Only X of this report can be read: X is stored, Y and Z stay, nothing is evaluated.
    platform_.Device("a").readableComponents = 1;
    Report("a", -1.3, 1.0, 1.0);
    platform_.Device("a").readableComponents = 3;
    EXPECT_EQ(messages_.Untimed(), std::vector<std::string>{});
    // The lock's release evaluates the mixed reading: X -1.3 f (level 3), Y -1.0.
    SetLock(LOCKED);
    SetLock(winsim::firmware::LOCK_FREE);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1"}), messages_.Untimed());
}

TEST_F(OrientationRequests, ASensorThatReportsInDoublePrecisionIsReadInSinglePrecision)
{
    winsim::SensorDevice device = Accelerometer("a", 1, 0.0, 0.0, 0.0);
    device.precision = winsim::SensorPrecision::Double;
    platform_.Add(device);
    Start();
    // 0.4 and 0.6 in double precision are at the bounds; as single-precision values they lie above.
    Report("a", -0.4, 0.0, 0.0);
    Report("a", 0.0, 0.6, 0.0);
    Report("a", 0.39999, 0.0, 0.0);
    EXPECT_SEQUENCE((std::vector<std::string>{"request 0 -1", "request 3 -1"}), messages_.Untimed());
}

}  // namespace
