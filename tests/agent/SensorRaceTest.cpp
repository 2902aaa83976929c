// The Sensor API's threads against the agent's main thread: arrivals, departures and data updates
// in the middle of a subscription sweep, an unsubscription sweep or the stop, and reports while a
// rotation runs. Pause points of the platform put the threads in a chosen interleaving. The map
// lock is never held across a call into the platform: a callback that needs the lock finishes
// while the main thread waits inside such a call.
#include <gtest/gtest.h>

#include "support/Orientation.h"

using namespace tavik::test;

namespace {

constexpr uint64_t RELEASE_AT = 31000;

// Whether an entry of the journal reads `text`.
bool Journaled(const winsim::Machine& machine, const std::string& text)
{
    return !JournalOf(machine)
                .Where([&text](const winsim::JournalEntry& entry) { return entry.Text() == text; })
                .Entries()
                .empty();
}

class SensorRace : public ::testing::Test {
protected:
    void Start()
    {
        agent_ = &StartAgent(machine_);
        machine_.Run(10);
    }
    void TearDown() override
    {
        if (agent_ != nullptr && !agent_->ended) {
            EXPECT_TRUE(EndProgram(machine_, *agent_));
            EXPECT_NO_LEAKS(*agent_);
        }
        for (const auto& name : names_) {
            EXPECT_EQ(platform_.SensorReferences(*agent_, name), 0u) << name;
        }
    }

    void Add(winsim::SensorDevice device)
    {
        names_.push_back(device.name);
        platform_.Add(std::move(device));
    }

    // Stops the next call `call` of the agent's own threads until `text` is in the journal.
    void PauseMainThread(const std::string& call, const std::string& text)
    {
        platform_.PauseAt({call, false, 0, [this, text] { return Journaled(machine_, text); }});
    }

    void RunUntilPaused()
    {
        ASSERT_TRUE(machine_.RunUntil([this] { return platform_.Paused(); }, 60000)) << "no thread reached the pause";
    }

    void RunUntilFree()
    {
        ASSERT_TRUE(machine_.RunUntil([this] { return !platform_.Paused() && platform_.CallbacksInFlight() == 0; }, 1000))
            << "the threads are stuck: a lock is held across a call into the platform";
        machine_.RunUntilIdle();
    }

    std::vector<std::string> Sensors() const
    {
        return machine_.journal.Texts({"sensor subscribe", "sensor unsubscribe", "sensor manager-sink", "sensor callback"});
    }

    winsim::Machine machine_;
    winsim::SensorPlatform& platform_ = winsim::SensorPlatform::Of(machine_);
    winsim::Process* agent_ = nullptr;
    std::vector<std::string> names_;
};

TEST_F(SensorRace, ADepartureDuringTheIdleSweepReleasesTheSensorOnce)
{
    Add(Accelerometer("a", 1));
    Add(Accelerometer("b", 2));
    Start();
    // The sweep has taken every entry out of the map and withdraws a's sink; meanwhile b leaves.
    // The departure finds no entry of b, and the sweep withdraws b's sink next.
    PauseMainThread("ISensor::SetEventSink", "sensor callback method=OnLeave id=b hr=0x00000000");
    machine_.Run(RELEASE_AT - machine_.Now());
    RunUntilPaused();
    platform_.Leave("b");
    RunUntilFree();
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor manager-sink set=1", "sensor subscribe id=a", "sensor subscribe id=b",
                                              "sensor callback method=OnLeave id=b hr=0x00000000",
                                              "sensor unsubscribe id=a", "sensor unsubscribe id=b"}),
                    Sensors());
    // Each entry was released once, by the sweep.
    EXPECT_EQ(platform_.SensorReferences(*agent_, "a"), 0u);
    EXPECT_EQ(platform_.SensorReferences(*agent_, "b"), 0u);
    EXPECT_EQ(agent_->liveComObjects["ISensor"], 0);
}

TEST_F(SensorRace, ArrivalsDuringASubscriptionSweepKeepOneEntryEach)
{
    Add(Accelerometer("a", 1));
    Start();
    machine_.Run(RELEASE_AT + 100 - machine_.Now());
    // On the wake, the main thread stops inside a's GetID; meanwhile a itself and c arrive.
    PauseMainThread("ISensor::GetID", "sensor callback method=OnSensorEnter id=c hr=0x00000000");
    BroadcastHotkey(machine_, 247);
    RunUntilPaused();
    platform_.Return("a");
    names_.push_back("c");
    platform_.Arrive(Accelerometer("c", 3));
    RunUntilFree();
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "sensor subscribe id=a", "sensor unsubscribe id=a",   // start, idle release
                        "sensor subscribe id=a",                              // the wake's sweep
                        "sensor subscribe id=a", "sensor callback method=OnSensorEnter id=a hr=0x00000000",
                        "sensor subscribe id=c", "sensor callback method=OnSensorEnter id=c hr=0x00000000",
                        // The arrival's object of a replaced the sweep's: its sink is withdrawn.
                        "sensor unsubscribe id=a",
                    }),
                    machine_.journal.Texts({"sensor subscribe", "sensor unsubscribe", "sensor callback"}));
    EXPECT_EQ(platform_.SensorReferences(*agent_, "a"), 1u);
    EXPECT_EQ(platform_.SensorReferences(*agent_, "c"), 1u);
}

TEST_F(SensorRace, AReportInFlightDelaysTheSweepWhichNeverBlocksIt)
{
    // The platform may also make SetEventSink wait for calls into the sink on other threads.
    platform_.setEventSinkWaits = true;
    Add(Accelerometer("a", 1));
    Start();
    // A report is being stored when the idle sweep starts; the sweep's SetEventSink waits for it.
    platform_.PauseAt({"ISensorDataReport::GetSensorValue", true, 1, [this] {
                           return Journaled(machine_, "KillTimer window=Vantor Orla HotKey Ctrl Class id=5");
                       }});
    machine_.Run(RELEASE_AT - 1 - machine_.Now());
    platform_.Report("a", 0.0, -1.0, 0.0);
    RunUntilPaused();
    RunUntilFree();
    EXPECT_SEQUENCE((std::vector<std::string>{"sensor manager-sink set=1", "sensor subscribe id=a",
                                              "sensor callback method=OnDataUpdated id=a hr=0x00000000",
                                              "sensor unsubscribe id=a"}),
                    Sensors());
    EXPECT_EQ(platform_.SensorReferences(*agent_, "a"), 0u);
}

struct StopArrivalCase {
    const char* name;
    const char* pausedAt;        // the call of the arrival that waits for the stop
    const char* resumesAfter;    // the journal entry of the stop it waits for
    std::vector<std::string> sensors;
};

TEST(SensorRaceAtStop, AnArrivalDuringTheStopLeavesNothingSubscribed)
{
    // c arrives while the agent stops its watch; the stop's last release of the manager waits
    // until the arrival's call has returned, so that it runs to its end inside the process. The
    // manager's sink is withdrawn on a thread of its own, whose start lets the arrival that was
    // waiting for the sensors' withdrawal end first.
    const StopArrivalCase cases[] = {
        {"before it subscribes", "ISensor::GetType", "sensor unsubscribe id=a",
         {"sensor manager-sink set=1", "sensor subscribe id=a", "sensor unsubscribe id=a",
          "sensor callback method=OnSensorEnter id=c hr=0x00000000", "sensor manager-sink set=0"}},
        {"with its sink set but not yet recorded", "ISensor::GetID", "sensor manager-sink set=0",
         {"sensor manager-sink set=1", "sensor subscribe id=a", "sensor subscribe id=c", "sensor unsubscribe id=a",
          "sensor manager-sink set=0", "sensor unsubscribe id=c",
          "sensor callback method=OnSensorEnter id=c hr=0x00000000"}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1));
        winsim::Process& agent = StartAgent(machine);
        machine.Run(10);
        const std::string awaited = c.resumesAfter;
        platform.PauseAt({c.pausedAt, true, 0, [&machine, awaited] { return Journaled(machine, awaited); }});
        platform.Arrive(Accelerometer("c", 3));
        ASSERT_TRUE(machine.RunUntil([&platform] { return platform.Paused(); }, 1000)) << c.name;
        // The last release is the main thread's, after the withdrawing thread has let go of the
        // reference it was given.
        platform.PauseAt({"ISensorManager::Release", false, 1, [&platform] { return platform.CallbacksInFlight() == 0; }});
        EXPECT_TRUE(EndProgram(machine, agent)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
        EXPECT_SEQUENCE(c.sensors, machine.journal.Texts({"sensor subscribe", "sensor unsubscribe", "sensor manager-sink",
                                                          "sensor callback"}))
            << c.name;
        EXPECT_EQ(platform.SensorReferences(agent, "c"), 0u) << c.name;
    }
}

TEST_F(SensorRace, ReportsFromTwoSensorsWhileRotationsRunAndTheSessionLocks)
{
    Add(Accelerometer("a", 1, -1.0, 0.0, 0.0));
    Add(Accelerometer("b", 2, -1.0, 0.0, 0.0));
    Start();
    // Two sensors disagree now and then; the tablet turns three times; the session locks while
    // the second rotation settles.
    const double attitudes[][3] = {{0.0, -1.0, 0.1}, {1.0, 0.0, 0.1}, {0.0, 1.0, 0.2}};
    uint64_t origin = machine_.Now();
    for (int step = 0; step < 300; ++step) {
        const double* reading = attitudes[(step / 100) % 3];
        platform_.Report("a", reading[0], reading[1], reading[2]);
        if (step % 25 != 0) {
            platform_.Report("b", reading[0], reading[1], reading[2]);
        } else {
            platform_.Report("b", -reading[0], -reading[1], reading[2]);
        }
        if (step == 155) {
            machine_.FirstSession().Lock();
        }
        if (step == 170) {
            machine_.FirstSession().Unlock();
        }
        machine_.Run(20);
    }
    machine_.Run(3000);
    EXPECT_EQ(platform_.CallbacksInFlight(), 0);
    EXPECT_EQ(agent_->liveComObjects["ISensorDataReport"], 0);
    EXPECT_EQ(agent_->liveComObjects["PROPVARIANT (not cleared)"], 0);
    // Every change of the display happened with the guard held at 0.
    int guard = 1;
    int changes = 0;
    for (const auto& entry : JournalOf(machine_).Since(origin).Of({"firmware", "display"}).Entries()) {
        if (entry.event == "firmware" && entry.Field("method") == "device_ctrl") {
            guard = std::stoi(entry.Field("ctrl_param"));
        } else if (entry.event == "display") {
            EXPECT_EQ(guard, 0) << entry.Text();
            ++changes;
        }
    }
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(guard, 1);
    EXPECT_EQ(machine_.display.orientation, 3u);
}

// A call into the data sink that is still running when the agent stops its watch: the stop does
// not wait for it (SetEventSink(NULL) only stops further calls), so the sinks must live on until
// the platform lets go of them. The report is held inside the sink until the stop has withdrawn
// the manager's sink; the stop is then held in the manager's last release, after everything of
// the watch was let go, until the call has returned. A replaced sensor object that the call
// still holds keeps it company: the sink was withdrawn from it when it was replaced.
struct InFlightCase {
    const char* name;
    bool replaced;   // the sensor comes back as another object while the call runs
};

TEST(SensorRaceAtStop, ACallInFlightAcrossTheStopFindsTheWatchStoppedAndNothingFreed)
{
    const InFlightCase cases[] = {{"the current sensor", false}, {"a sensor replaced meanwhile", true}};
    for (const auto& c : cases) {
        winsim::Machine machine;
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1));
        winsim::Process& agent = StartAgent(machine);
        machine.Run(10);
        platform.PauseAt({"ISensorDataReport::GetSensorValue", true, 0,
                          [&machine] { return Journaled(machine, "sensor manager-sink set=0"); }});
        platform.Report("a", 0.0, -1.0, 0.0);
        ASSERT_TRUE(machine.RunUntil([&platform] { return platform.Paused(); }, 1000)) << c.name;
        if (c.replaced) {
            platform.Return("a");
            machine.Run(10);
        }
        platform.PauseAt({"ISensorManager::Release", false, 0,
                          [&platform] { return platform.CallbacksInFlight() == 0; }});
        EXPECT_TRUE(EndProgram(machine, agent)) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
        std::vector<std::string> expected = {"sensor manager-sink set=1", "sensor subscribe id=a"};
        if (c.replaced) {
            // The arrival's object takes the entry; the sink is withdrawn from the old one.
            expected.insert(expected.end(), {"sensor subscribe id=a", "sensor unsubscribe id=a",
                                             "sensor callback method=OnSensorEnter id=a hr=0x00000000"});
        }
        expected.insert(expected.end(), {"sensor unsubscribe id=a", "sensor manager-sink set=0",
                                         "sensor callback method=OnDataUpdated id=a hr=0x00000000"});
        EXPECT_SEQUENCE(expected, machine.journal.Texts({"sensor subscribe", "sensor unsubscribe",
                                                         "sensor manager-sink", "sensor callback"}))
            << c.name;
        EXPECT_EQ(platform.SensorReferences(agent, "a"), 0u) << c.name;
        EXPECT_EQ(platform.CallbacksInFlight(), 0) << c.name;
    }
}

}  // namespace
