// Sensor discovery, subscription and idle sleep of the agent, against the simulated sensor
// platform: what the agent subscribes, when it lets go, and what it holds meanwhile.
#include <gtest/gtest.h>

#include "support/Orientation.h"

using namespace tavik::test;

namespace {

// Journal events that Subscriptions() keeps. Callback, permission and manager-sink entries are
// left out, so an expected list holds nothing but sinks set on and withdrawn from sensors.
const std::set<std::string> SUBSCRIPTIONS = {"sensor subscribe", "sensor unsubscribe"};
constexpr uint64_t RELEASE_AT = 31000;   // the 62nd tick of the 500 ms idle timer
// Failure injected into type and id reads. The agent is expected to hand it back unchanged, so the
// journal shows it as hr=0x8007048F. The cast is needed because the literal is unsigned and
// HRESULT is signed.
constexpr HRESULT GONE = static_cast<HRESULT>(0x8007048F);

// Fixture for tests that need one machine and one agent. Sensors given to Add() before Start() are
// found by the agent's own enumeration, while those given to Arrive() afterwards reach it through
// OnSensorEnter. Both record the device's name, and TearDown() uses the names to check that no
// reference outlives the agent, so a test should not add devices to platform_ directly.
class SensorWatch : public ::testing::Test {
protected:
    // Starts the agent and gives it 10 ms of simulated time to finish its first enumeration.
    // References() and PostToAgent() can be used only after this; References() dereferences
    // agent_.
    winsim::Process& Start()
    {
        agent_ = &StartAgent(machine_);
        machine_.Run(10);
        return *agent_;
    }

    // Ends the agent and checks that it gave everything back to the platform.
    void TearDown() override
    {
        // A test that never called Start() has no agent to end, and the checks below would
        // dereference null.
        if (agent_ == nullptr) {
            return;
        }
        // The agent has to end first: while it is watching it rightly holds references and a
        // manager sink, and the checks below would count them.
        EXPECT_TRUE(EndProgram(machine_, *agent_));
        EXPECT_NO_LEAKS(*agent_);
        EXPECT_EQ(platform_.ManagersWithSink(*agent_), 0);
        for (const auto& name : names_) {
            EXPECT_EQ(platform_.SensorReferences(*agent_, name), 0u) << name;
        }
    }

    winsim::SensorDevice& Add(winsim::SensorDevice device)
    {
        // The name is copied before the device is moved from; afterwards device.name could no
        // longer be relied on.
        names_.push_back(device.name);
        return platform_.Add(std::move(device));
    }
    winsim::SensorDevice& Arrive(winsim::SensorDevice device)
    {
        names_.push_back(device.name);
        return platform_.Arrive(std::move(device));
    }

    // Lists sinks set and withdrawn from origin on, each text led by its time in ms, as in "31000
    // sensor unsubscribe id=a". Timed entries let a test pin the exact tick as well as the order.
    std::vector<std::string> Subscriptions(uint64_t origin = 0)
    {
        return JournalOf(machine_).Since(origin).Of(SUBSCRIPTIONS).Timed();
    }

    ULONG References(const std::string& name) { return platform_.SensorReferences(*agent_, name); }

    // Posting only queues the message, so the clock is moved 1 ms for the agent to handle it.
    // Tests that work out tick times have to count that millisecond.
    void PostToAgent(UINT message)
    {
        PostMessageW(AgentWindow(machine_), message, 0, 0);
        machine_.Run(1);
    }

    winsim::Machine machine_;
    // Must stay declared after machine_: members are initialised in declaration order, and this
    // reference is obtained from the machine.
    winsim::SensorPlatform& platform_ = winsim::SensorPlatform::Of(machine_);
    winsim::Process* agent_ = nullptr;
    std::vector<std::string> names_;
};

// The light sensor is added between the two accelerometers, so the test also shows that skipping
// an entry does not stop the enumeration.
TEST_F(SensorWatch, EveryAccelerometerPresentAtStartIsSubscribedAndRead)
{
    Add(Accelerometer("a", 1));
    Add(LightSensor("c", 3));
    Add(Accelerometer("b", 2));
    Start();
    // The order matters here: the manager's sink is set first, permission is then asked once for
    // both accelerometers together, and only then is each one subscribed. The count of 2 shows
    // that the light sensor is not part of the request.
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor manager-sink set=1", "sensor permissions count=2 modal=0",
                                              "sensor subscribe id=a", "sensor subscribe id=b"}),
                    machine_.journal.Texts({"sensor manager-sink", "sensor permissions", "sensor subscribe"}));
    // One reference each, the map's; the collection is gone.
    EXPECT_EQ(References("a"), 1u);
    EXPECT_EQ(References("b"), 1u);
    EXPECT_EQ(References("c"), 0u);
    EXPECT_EQ(platform_.Device("a").dataReads, 1);
    EXPECT_EQ(platform_.Device("b").dataReads, 1);
    EXPECT_EQ(agent_->liveComObjects["ISensorCollection"], 0);
}

TEST_F(SensorWatch, ReleasedOnTheSixtySecondIdleTick)
{
    Add(Accelerometer("a", 1));
    Add(Accelerometer("b", 2));
    Start();
    // Stops at 30999, one millisecond before the release, to show that both sensors are still
    // subscribed. The single millisecond run next reaches the tick at 62 * 500 = 31000.
    machine_.Run(RELEASE_AT - 1 - machine_.Now());
    EXPECT_SEQUENCE((std::vector<std::string>{"0 sensor subscribe id=a", "0 sensor subscribe id=b"}), Subscriptions());
    machine_.Run(1);
    EXPECT_SEQUENCE((std::vector<std::string>{"0 sensor subscribe id=a", "0 sensor subscribe id=b",
                                              "31000 sensor unsubscribe id=a", "31000 sensor unsubscribe id=b"}),
                    Subscriptions());
    // The timer is stopped on the very tick that releases the sensors, so a sleeping agent has no
    // idle ticks left to count.
    EXPECT_SEQUENCE((std::vector<std::string>{"0 SetTimer window=Vantor Orla HotKey Ctrl Class id=5 ms=500",
                                              "31000 KillTimer window=Vantor Orla HotKey Ctrl Class id=5"}),
                    JournalOf(machine_).Of({"SetTimer", "KillTimer"}).Timed());
    EXPECT_EQ(References("a"), 0u);
    // Asleep, nothing more happens.
    machine_.Run(60000);
    // The origin lies 1 ms past the release, which keeps the two unsubscribe entries at 31000 out
    // of the list.
    EXPECT_EQ(Subscriptions(RELEASE_AT + 1), std::vector<std::string>{});
}

// One way of waking the agent: act performs it on a machine whose agent is already asleep, and
// name labels the failures.
struct Wake {
    const char* name;
    std::function<void(winsim::Machine&)> act;
};

// Each way gets a machine of its own, so the idle count and the number of reads start from the
// same state in every round.
TEST(SensorWake, EveryWayOfWakingSubscribesAgainAndReadsAgain)
{
    const Wake wakes[] = {
        {"sensor-wake hotkey", [](winsim::Machine& machine) { BroadcastHotkey(machine, 247); }},
        {"resume message",
         [](winsim::Machine& machine) { PostMessageW(AgentWindow(machine), WM_ORIENTATION_RESUME, 0, 0); }},
        {"unlock",
         [](winsim::Machine& machine) {
             // The unlock needs a locked session before it. Since the origin is taken before the
             // lock, the whole sequence may start the timer and subscribe just once.
             machine.FirstSession().Lock();
             machine.Run(10);
             machine.FirstSession().Unlock();
         }},
        {"console connect",
         [](winsim::Machine& machine) {
             // As with the unlock, the disconnect only prepares the connect, and the expected
             // entries cover both steps.
             machine.FirstSession().ConsoleDisconnect();
             machine.Run(10);
             machine.FirstSession().ConsoleConnect();
         }},
    };
    for (const auto& wake : wakes) {
        winsim::Machine machine;
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1));
        winsim::Process& agent = StartAgent(machine);
        // Well past the release at 31000, so the agent is asleep when the origin is taken and the
        // first unsubscribe falls before it.
        machine.Run(40000);
        const uint64_t origin = machine.Now();
        wake.act(machine);
        machine.Run(100);
        EXPECT_SEQUENCE((std::vector<std::string>{"SetTimer window=Vantor Orla HotKey Ctrl Class id=5 ms=500",
                                                  "sensor subscribe id=a"}),
                        JournalOf(machine).Since(origin).Of({"sensor subscribe", "SetTimer"}).Texts())
            << wake.name;
        // One read at the start and one at the wake: subscribing again also fetches the current
        // reading instead of waiting for the next report.
        EXPECT_EQ(platform.Device("a").dataReads, 2) << wake.name;
        EXPECT_EQ(platform.SensorReferences(agent, "a"), 1u) << wake.name;
        // Counting starts over: released again 62 ticks later.
        machine.Run(31000);
        // The 100 ms already run after the wake leave a margin past its 62nd tick, which comes
        // 31000 ms after the wake. Exactly one entry means that the sensor is released once and
        // not before.
        EXPECT_EQ(JournalOf(machine).Since(origin).Of({"sensor unsubscribe"}).Entries().size(), 1u) << wake.name;
        EXPECT_TRUE(EndProgram(machine, agent)) << wake.name;
        EXPECT_NO_LEAKS(agent) << wake.name;
    }
}

TEST_F(SensorWatch, AWakeWhileWatchingOnlyRestartsTheCount)
{
    Add(Accelerometer("a", 1));
    Start();
    // 20250 lies halfway between two ticks, which tells a restarted count from a restarted timer.
    // With the timer left running, the next tick is 20500 and the 62nd is 20500 + 61 * 500 =
    // 51000. A timer set anew at 20250 would give 51250, and a count not restarted 31000.
    machine_.Run(20250 - machine_.Now());
    PostToAgent(WM_ORIENTATION_RESUME);
    machine_.Run(50000);
    // Ticks from 20500 on: the 62nd is at 51000. No second subscription meanwhile.
    EXPECT_SEQUENCE((std::vector<std::string>{"0 sensor subscribe id=a", "51000 sensor unsubscribe id=a"}),
                    Subscriptions());
    // A wake that finds the sensor still subscribed does not read it again, unlike a wake from
    // sleep.
    EXPECT_EQ(platform_.Device("a").dataReads, 1);
}

TEST_F(SensorWatch, AnArrivalWhileAsleepStaysSubscribedWithOneEntryAndOneReference)
{
    Add(Accelerometer("a", 1));
    Start();
    // One second after the release: a is unsubscribed and the idle timer is stopped, so c arrives
    // at 32000 with the agent asleep.
    machine_.Run(RELEASE_AT + 1000 - machine_.Now());
    Arrive(Accelerometer("c", 3));
    machine_.Run(10);
    // The arrival is recorded although the agent sleeps, but it does not wake the others: a is
    // subscribed again only by the resume message below.
    EXPECT_EQ(References("c"), 1u);
    EXPECT_TRUE(platform_.HasEventSink(*agent_, "c"));
    // It keeps delivering readings while the others sleep.
    platform_.Report("c", 0.0, 0.0, -1.0);
    machine_.Run(10);
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor callback method=OnSensorEnter id=c hr=0x00000000",
                                              "sensor callback method=OnDataUpdated id=c hr=0x00000000"}),
                    machine_.journal.Texts({"sensor callback"}));
    // The next wake subscribes every accelerometer again; c keeps a single entry. The wake's
    // enumeration hands out another object of c, which replaces the arrival's: the sink is
    // withdrawn from that one, so that c's readings arrive once.
    PostToAgent(WM_ORIENTATION_RESUME);
    // At 32020 the new object of c gets its sink before the old one loses its own, so c is never
    // without a sink in between.
    EXPECT_SEQUENCE((std::vector<std::string>{"0 sensor subscribe id=a", "31000 sensor unsubscribe id=a",
                                              "32000 sensor subscribe id=c", "32020 sensor subscribe id=a",
                                              "32020 sensor subscribe id=c", "32020 sensor unsubscribe id=c"}),
                    Subscriptions());
    // Counts objects rather than sensors: two here would mean that each reading of c is delivered
    // twice.
    EXPECT_EQ(platform_.ObjectsWithSink(*agent_, "c"), 1);
    EXPECT_EQ(References("a"), 1u);
    EXPECT_EQ(References("c"), 1u);
    // One release for each at the next sleep.
    machine_.Run(31000);
    EXPECT_EQ(References("a"), 0u);
    EXPECT_EQ(References("c"), 0u);
}

TEST_F(SensorWatch, ASensorThatLeavesAndComesBack)
{
    Add(Accelerometer("a", 1));
    Add(Accelerometer("b", 2));
    Start();
    platform_.Leave("a");
    machine_.Run(10);
    // OnLeave drops the entry's reference; the departed object is gone with it.
    EXPECT_EQ(References("a"), 0u);
    // Only b's object is left, which shows that the agent let go of the departed sensor without
    // waiting for the idle release.
    EXPECT_EQ(agent_->liveComObjects["ISensor"], 1);
    EXPECT_EQ(References("b"), 1u);
    platform_.Return("a");
    machine_.Run(10);
    EXPECT_EQ(References("a"), 1u);
    // The return is handled as a new arrival, so the sensor is read a second time.
    EXPECT_EQ(platform_.Device("a").dataReads, 2);
    // A callback is journaled with its result, after the work done inside it, so a's second
    // subscription stands before its OnSensorEnter. No unsubscribe is expected for the departure:
    // the agent drops its reference without withdrawing the sink.
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor subscribe id=a", "sensor subscribe id=b",
                                              "sensor callback method=OnLeave id=a hr=0x00000000",
                                              "sensor subscribe id=a",
                                              "sensor callback method=OnSensorEnter id=a hr=0x00000000"}),
                    machine_.journal.Texts({"sensor subscribe", "sensor unsubscribe", "sensor callback"}));
    // A departure reported while the sensor was asleep, and so not subscribed, changes nothing.
    machine_.Run(RELEASE_AT + 100 - machine_.Now());
    platform_.Leave("b");
    machine_.Run(10);
    EXPECT_EQ(References("b"), 0u);
}

TEST_F(SensorWatch, ASensorThatIsNotReadyIsSubscribedAndReadOnceReady)
{
    Start();
    winsim::SensorDevice device = Accelerometer("c", 3);
    // The state is set before the arrival, so that OnSensorEnter already meets a sensor that
    // cannot deliver. It is recorded with its one reference, but not read.
    device.state = SENSOR_STATE_INITIALIZING;
    Arrive(device);
    machine_.Run(10);
    EXPECT_EQ(References("c"), 1u);
    EXPECT_EQ(platform_.Device("c").dataReads, 0);
    // A change of state alone does not trigger the read; only the change to SENSOR_STATE_READY
    // does.
    platform_.ChangeState("c", SENSOR_STATE_NO_DATA);
    machine_.Run(10);
    EXPECT_EQ(platform_.Device("c").dataReads, 0);
    platform_.ChangeState("c", SENSOR_STATE_READY);
    machine_.Run(10);
    EXPECT_EQ(platform_.Device("c").dataReads, 1);
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor callback method=OnSensorEnter id=c hr=0x00000000",
                                              "sensor callback method=OnStateChanged id=c hr=0x00000000",
                                              "sensor callback method=OnStateChanged id=c hr=0x00000000"}),
                    machine_.journal.Texts({"sensor callback"}));
}

// An ignored sensor and a refused one differ in the answer: the light sensor's type is read and
// found not to fit, which is a success, while an unreadable type is reported as a failure. Neither
// leaves a reference.
TEST_F(SensorWatch, OtherSensorsAreIgnored)
{
    Start();
    Arrive(LightSensor("c", 3));
    machine_.Run(10);
    EXPECT_EQ(Subscriptions(), std::vector<std::string>{});
    EXPECT_EQ(References("c"), 0u);
    EXPECT_EQ(agent_->liveComObjects["ISensor"], 0);
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor callback method=OnSensorEnter id=c hr=0x00000000"}),
                    machine_.journal.Texts({"sensor callback"}));
    // A type that cannot be read is refused with its failure.
    winsim::SensorDevice device = Accelerometer("b", 2);
    device.getTypeResult = GONE;
    Arrive(device);
    machine_.Run(10);
    EXPECT_EQ(References("b"), 0u);
    // Only the last entry is compared, because the journal still holds the light sensor's callback
    // from above.
    EXPECT_EQ(machine_.journal.Texts({"sensor callback"}).back(),
              "sensor callback method=OnSensorEnter id=b hr=0x8007048F");
}

TEST_F(SensorWatch, ReportsWhoseReadsFailAreNotEvaluated)
{
    Add(Accelerometer("a", 1));
    Start();
    OrientationMessages messages(machine_);
    // Number of the reading's three components that can be read. Having some of them is not
    // enough: with 1 or 2 the report is still answered with a failure, and the values already
    // asked for must be cleared all the same.
    const int reads[] = {0, 1, 2};
    for (int readable : reads) {
        platform_.Device("a").readableComponents = readable;
        platform_.Report("a", -1.0, 0.0, 0.0);
        machine_.Run(10);
    }
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor callback method=OnDataUpdated id=a hr=0x80070490",
                                              "sensor callback method=OnDataUpdated id=a hr=0x80070490",
                                              "sensor callback method=OnDataUpdated id=a hr=0x80070490"}),
                    machine_.journal.Texts({"sensor callback"}));
    // None of them asked for an orientation, although the same reading read whole does.
    EXPECT_EQ(messages.Untimed(), std::vector<std::string>{});
    // The control for the rounds above: the same values with all three components readable do
    // produce one message, so the earlier silence comes from the failed reads and not from the
    // reading.
    platform_.Device("a").readableComponents = 3;
    platform_.Report("a", -1.0, 0.0, 0.0);
    machine_.Run(10);
    EXPECT_EQ(messages.Untimed().size(), 1u) << ::testing::PrintToString(messages.Untimed());
    // Every value asked for was cleared, and every report released.
    EXPECT_EQ(agent_->liveComObjects["PROPVARIANT (not cleared)"], 0);
    EXPECT_EQ(agent_->liveComObjects["ISensorDataReport"], 0);
}

// One thing that goes wrong before the agent starts. The subscriptions are those expected from one
// enumeration, and referencesOfA is what the agent holds on sensor a after it. A subscribed sensor
// can still have 0, when its sink was set but its id could not be read.
struct StartFailure {
    const char* name;
    std::function<void(winsim::Machine&, winsim::SensorPlatform&)> arrange;
    std::vector<std::string> subscriptions;
    ULONG referencesOfA;
};

TEST(SensorWatchFailures, AFailingSensorIsSkippedAndAFailingPlatformSubscribesNothing)
{
    const StartFailure cases[] = {
        {"GetID fails: the sink stays set, the sensor is not recorded",
         [](winsim::Machine&, winsim::SensorPlatform& platform) { platform.Device("a").getIdResult = GONE; },
         {"sensor subscribe id=a", "sensor subscribe id=b"}, 0},
        {"SetEventSink fails",
         [](winsim::Machine&, winsim::SensorPlatform& platform) {
             platform.Device("a").setEventSinkResult = E_ACCESSDENIED;
         },
         {"sensor subscribe id=b"}, 0},
        {"permission refused: subscribed all the same",
         [](winsim::Machine&, winsim::SensorPlatform& platform) {
             // Unlike the other failures this one changes nothing: both sensors are subscribed and
             // a is recorded with its reference.
             platform.permissionsResult = HRESULT_FROM_WIN32(1223);
         },
         {"sensor subscribe id=a", "sensor subscribe id=b"}, 1},
        {"no count",
         [](winsim::Machine& machine, winsim::SensorPlatform&) {
             machine.faults["ISensorCollection::GetCount"] = [](winsim::Process&) { return true; };
         },
         {}, 0},
        {"no collection",
         [](winsim::Machine& machine, winsim::SensorPlatform&) {
             machine.faults["ISensorManager::GetSensorsByType"] = [](winsim::Process&) { return true; };
         },
         {}, 0},
        {"no sensor manager, as on Wine",
         [](winsim::Machine&, winsim::SensorPlatform& platform) { platform.RemoveManagerClass(); }, {}, 0},
        {"CoCreateInstance fails",
         [](winsim::Machine& machine, winsim::SensorPlatform&) {
             machine.faults["CoCreateInstance"] = [](winsim::Process&) { return true; };
         },
         {}, 0},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1));
        platform.Add(Accelerometer("b", 2));
        // Has to run between adding the sensors, since some cases alter device a, and starting the
        // agent, which enumerates at once.
        c.arrange(machine, platform);
        winsim::Process& agent = StartAgent(machine);
        machine.Run(10);
        EXPECT_SEQUENCE(c.subscriptions, machine.journal.Texts({"sensor subscribe"})) << c.name;
        EXPECT_EQ(platform.SensorReferences(agent, "a"), c.referencesOfA) << c.name;
        // A wake after the idle period tries again, with the same outcome.
        machine.Run(40000);
        BroadcastHotkey(machine, 247);
        machine.Run(100);
        // The failure is still in place at the wake, so the total doubles: 2 entries become 4, 1
        // becomes 2, and a case that subscribed nothing stays at 0.
        EXPECT_EQ(machine.journal.Texts({"sensor subscribe"}).size(), 2 * c.subscriptions.size()) << c.name;
        // The injected faults are dropped so that the agent's ending and the leak check run
        // without them.
        machine.faults.clear();
        EXPECT_TRUE(EndProgram(machine, agent)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
        EXPECT_EQ(platform.SensorReferences(agent, "a"), 0u) << c.name;
    }
}

TEST(SensorWatchFailures, WithoutTheManagerSinkTheFirstWakeAfterSleepSubscribes)
{
    winsim::Machine machine;
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.Add(Accelerometer("a", 1));
    // Without this sink the platform has no way to tell the agent about arrivals, and the agent
    // subscribes nothing at its start, not even the sensor already present.
    machine.faults["ISensorManager::SetEventSink"] = [](winsim::Process&) { return true; };
    winsim::Process& agent = StartAgent(machine);
    machine.Run(10);
    EXPECT_EQ(machine.journal.Texts({"sensor subscribe"}), std::vector<std::string>{});
    // Arrivals are never reported.
    platform.Arrive(Accelerometer("b", 2));
    // Lets the idle count run out although nothing is subscribed, so that the hotkey below is a
    // wake from sleep.
    machine.Run(RELEASE_AT + 100);
    EXPECT_EQ(machine.journal.Texts({"sensor subscribe"}), std::vector<std::string>{});
    BroadcastHotkey(machine, 247);
    machine.Run(100);
    // The fault is still set at this wake, so subscribing here does not depend on the manager's
    // sink. Sensor b, whose arrival went unreported, is found by the enumeration.
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor subscribe id=a", "sensor subscribe id=b"}),
                    machine.journal.Texts({"sensor subscribe"}));
    machine.faults.clear();
    EXPECT_TRUE(EndProgram(machine, agent));
    EXPECT_NO_LEAKS(agent);
}

// An accelerometer that arrives and whose sink cannot be set or whose id cannot be read is
// refused as one found at start is: not recorded, no reference kept, the failure answered to the
// platform; the next wake tries it again.
TEST_F(SensorWatch, AnArrivalWhoseSinkOrIdCannotBeHadIsNotRecorded)
{
    Add(Accelerometer("a", 1));
    Start();
    winsim::SensorDevice noSink = Accelerometer("c", 3);
    noSink.setEventSinkResult = E_ACCESSDENIED;
    Arrive(noSink);
    machine_.Run(10);
    winsim::SensorDevice noId = Accelerometer("d", 4);
    noId.getIdResult = GONE;
    Arrive(noId);
    machine_.Run(10);
    // The two refusals differ by how far the agent got. Setting c's sink fails, so no subscription
    // is journaled for it; d's sink is set before its id is read, so its subscription appears
    // although the sensor is then refused. Each callback returns the failure of its own step.
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor subscribe id=a",
                                              "sensor callback method=OnSensorEnter id=c hr=0x80070005",
                                              "sensor subscribe id=d",
                                              "sensor callback method=OnSensorEnter id=d hr=0x8007048F"}),
                    machine_.journal.Texts({"sensor subscribe", "sensor unsubscribe", "sensor callback"}));
    EXPECT_EQ(References("c"), 0u);
    EXPECT_EQ(References("d"), 0u);
    EXPECT_FALSE(platform_.HasEventSink(*agent_, "c"));
    // Neither refused sensor is read: the first reading is taken only from a sensor that has been
    // recorded.
    EXPECT_EQ(platform_.Device("c").dataReads, 0);
    EXPECT_EQ(platform_.Device("d").dataReads, 0);
    // The recorded sensor is unaffected: one reference, released at the idle tick.
    EXPECT_EQ(References("a"), 1u);
    machine_.Run(RELEASE_AT + 100 - machine_.Now());
    EXPECT_EQ(References("a"), 0u);
}

// A collection whose entries cannot be had: each one that fails is skipped, the others are
// subscribed; failing them all subscribes nothing, and the next wake tries again.
TEST(SensorWatchFailures, AnEntryOfTheCollectionThatCannotBeHadIsSkipped)
{
    struct Case {
        const char* name;
        std::set<int> failing;   // numbers of the agent's GetAt calls that fail, from 1
        std::vector<std::string> subscriptions;
    } cases[] = {
        {"the first entry", {1}, {"sensor subscribe id=b"}},
        {"the second entry", {2}, {"sensor subscribe id=a"}},
        {"every entry", {1, 2}, {}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1));
        platform.Add(Accelerometer("b", 2));
        int calls = 0;
        machine.faults["ISensorCollection::GetAt"] = [&calls, failing = c.failing](const winsim::FaultCall& call) {
            // The process name is tested first, so calls made by other processes do not advance
            // the counter. With failing = {2}, the agent's first call makes calls 1 and passes,
            // and the second makes it 2 and fails, so a is subscribed and b is skipped.
            return call.process.name == L"TavikCtrl.exe" && failing.count(++calls) != 0;
        };
        winsim::Process& agent = StartAgent(machine);
        machine.Run(10);
        EXPECT_SEQUENCE(c.subscriptions, machine.journal.Texts({"sensor subscribe"})) << c.name;
        // The sum over both sensors fits every case: one reference for each subscribed sensor, and
        // none left behind for a skipped entry.
        EXPECT_EQ(platform.SensorReferences(agent, "a") + platform.SensorReferences(agent, "b"),
                  c.subscriptions.size())
            << c.name;
        // The next wake, with every entry readable, subscribes both.
        machine.faults.clear();
        machine.Run(40000);
        // Removes the entries of the start, so that the list below holds the wake's subscriptions
        // alone.
        machine.journal.Clear();
        BroadcastHotkey(machine, 247);
        machine.Run(100);
        EXPECT_SEQUENCE((std::vector<std::string>{"sensor subscribe id=a", "sensor subscribe id=b"}),
                        machine.journal.Texts({"sensor subscribe"}))
            << c.name;
        // Stops the test here if the agent does not end, since the leak and reference checks below
        // mean something only for an ended process.
        ASSERT_TRUE(EndProgram(machine, agent)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
        EXPECT_EQ(platform.SensorReferences(agent, "a"), 0u) << c.name;
        EXPECT_EQ(platform.SensorReferences(agent, "b"), 0u) << c.name;
    }
}

}  // namespace
