// How the data sink stores a report and what it does with the calls of the Sensor API; the
// sensor manager's start and stop. Unit tests of the product code.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/AgentState.h"
#include "agent/SensorDataSink.h"
#include "common/SensorIds.h"
#include "agent/Sensors.h"
#include "support/Orientation.h"

using namespace tavik::test;

namespace {

// The object's reference count, read through its own AddRef and Release.
ULONG RefCount(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}

// The data sink and the store, against sensors of the simulated platform, on the test's thread.
class SensorReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        platform_.Add(Accelerometer("a", 1));
        agent = AgentState{};
    }
    void TearDown() override
    {
        EXPECT_EQ(machine_.SystemProcess().Leaks(), std::vector<std::string>{});
        agent = AgentState{};
        CoUninitialize();
    }

    // The sensor as the platform hands it out; the caller releases it.
    ISensor* Sensor()
    {
        ISensorManager* manager = nullptr;
        EXPECT_EQ(CoCreateInstance(ids::CLSID_SensorManager, nullptr, CLSCTX_ALL, ids::IID_ISensorManager,
                                   reinterpret_cast<void**>(&manager)),
                  S_OK);
        ISensorCollection* sensors = nullptr;
        EXPECT_EQ(manager->GetSensorsByType(ids::SENSOR_TYPE_ACCELEROMETER_3D, &sensors), S_OK);
        ISensor* sensor = nullptr;
        EXPECT_EQ(sensors->GetAt(0, &sensor), S_OK);
        sensors->Release();
        manager->Release();
        return sensor;
    }

    void Store(float x, float y, float z, BOOL valid)
    {
        agent.accelX = x;
        agent.accelY = y;
        agent.accelZ = z;
        agent.accelValid = valid;
    }

    std::string Stored() const
    {
        std::ostringstream text;
        text << agent.accelX << " " << agent.accelY << " " << agent.accelZ << " valid=" << agent.accelValid;
        return text.str();
    }

    winsim::Machine machine_;
    winsim::SensorPlatform& platform_ = winsim::SensorPlatform::Of(machine_);
};

constexpr HRESULT NOT_FOUND = static_cast<HRESULT>(0x80070490);
constexpr HRESULT GONE = static_cast<HRESULT>(0x8007048F);

struct StoreCase {
    const char* name;
    winsim::SensorPrecision precision;
    int readable;
    HRESULT getId;
    BOOL validBefore;
    HRESULT result;
    const char* stored;
};

TEST_F(SensorReports, StoreKeepsWhatEarlierComponentsStoredWhenAReadFails)
{
    const StoreCase cases[] = {
        {"single precision", winsim::SensorPrecision::Single, 3, S_OK, FALSE, S_OK, "0.4 -0.9 1.3 valid=1"},
        {"double precision, narrowed", winsim::SensorPrecision::Double, 3, S_OK, FALSE, S_OK,
         "0.4 -0.9 1.3 valid=1"},
        {"Z unreadable", winsim::SensorPrecision::Single, 2, S_OK, FALSE, NOT_FOUND, "0.4 -0.9 7 valid=0"},
        {"Y unreadable", winsim::SensorPrecision::Single, 1, S_OK, TRUE, NOT_FOUND, "0.4 8 7 valid=1"},
        {"X unreadable", winsim::SensorPrecision::Single, 0, S_OK, FALSE, NOT_FOUND, "9 8 7 valid=0"},
        {"GetID fails", winsim::SensorPrecision::Single, 3, GONE, FALSE, GONE, "9 8 7 valid=0"},
    };
    for (const auto& c : cases) {
        winsim::SensorDevice& device = platform_.Device("a");
        device.precision = c.precision;
        device.readableComponents = c.readable;
        device.x = 0.4;
        device.y = -0.9;
        device.z = 1.3;
        ISensor* sensor = Sensor();
        ISensorDataReport* report = nullptr;
        ASSERT_EQ(sensor->GetData(&report), S_OK);
        device.getIdResult = c.getId;
        Store(9.0f, 8.0f, 7.0f, c.validBefore);
        EXPECT_EQ(StoreAccelerationReport(sensor, report), c.result) << c.name;
        EXPECT_EQ(Stored(), c.stored) << c.name;
        // The stored components are exactly the single-precision values of the reading.
        if (c.readable > 0 && SUCCEEDED(c.getId)) {
            EXPECT_EQ(agent.accelX, 0.4f) << c.name;
        }
        device.getIdResult = S_OK;
        report->Release();
        sensor->Release();
    }
}

TEST_F(SensorReports, NullArgumentsAreRefusedAndStoreNothing)
{
    ISensor* sensor = Sensor();
    ISensorDataReport* report = nullptr;
    ASSERT_EQ(sensor->GetData(&report), S_OK);
    CGSensorManagerEvents* owner = CGSensorManagerEvents::Create();
    CGSensorEvents* sink = owner->dataSink;
    Store(9.0f, 8.0f, 7.0f, FALSE);
    EXPECT_EQ(StoreAccelerationReport(nullptr, report), E_INVALIDARG);
    EXPECT_EQ(StoreAccelerationReport(sensor, nullptr), E_INVALIDARG);
    EXPECT_EQ(ReadCurrentData(nullptr), E_POINTER);
    EXPECT_EQ(sink->OnDataUpdated(nullptr, report), E_UNEXPECTED);
    EXPECT_EQ(sink->OnDataUpdated(sensor, nullptr), E_UNEXPECTED);
    EXPECT_EQ(sink->OnStateChanged(nullptr, SENSOR_STATE_READY), E_POINTER);
    EXPECT_EQ(owner->OnSensorEnter(nullptr, SENSOR_STATE_READY), E_POINTER);
    EXPECT_EQ(SubscribeSensor(nullptr, owner), E_POINTER);
    EXPECT_EQ(UnsubscribeSensor(nullptr), E_POINTER);
    EXPECT_EQ(Stored(), "9 8 7 valid=0");
    // Given up as the stop gives it up: the data sink first, which holds the owner.
    owner->dataSink = nullptr;
    sink->Release();
    owner->Release();
    report->Release();
    sensor->Release();
}

struct ReadCase {
    const char* name;
    SensorState state;
    HRESULT getData;
    HRESULT getId;
    HRESULT result;
    bool stores;
};

TEST_F(SensorReports, ReadCurrentDataStoresTheReadingOrAnswersWithGetID)
{
    const ReadCase cases[] = {
        {"ready", SENSOR_STATE_READY, S_OK, S_OK, S_OK, true},
        {"initialising: no data, but the sensor answers", SENSOR_STATE_INITIALIZING, S_OK, S_OK, S_OK, false},
        {"GetData fails", SENSOR_STATE_READY, E_FAIL, S_OK, S_OK, false},
        {"GetData and GetID fail", SENSOR_STATE_READY, E_FAIL, GONE, GONE, false},
    };
    for (const auto& c : cases) {
        winsim::SensorDevice& device = platform_.Device("a");
        device.state = c.state;
        device.getDataResult = c.getData;
        device.getIdResult = c.getId;
        device.x = -1.0;
        device.y = 0.0;
        device.z = 0.25;
        ISensor* sensor = Sensor();
        Store(9.0f, 8.0f, 7.0f, FALSE);
        EXPECT_EQ(ReadCurrentData(sensor), c.result) << c.name;
        EXPECT_EQ(Stored(), c.stores ? "-1 0 0.25 valid=1" : "9 8 7 valid=0") << c.name;
        sensor->Release();
    }
}

TEST_F(SensorReports, DataSinkContract)
{
    CGSensorManagerEvents* owner = CGSensorManagerEvents::Create();
    CGSensorEvents* sink = owner->dataSink;
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->owner, owner);
    EXPECT_EQ(RefCount(sink), 1u);
    // The agent's reference on the owner and the data sink's.
    EXPECT_EQ(RefCount(owner), 2u);

    // Interfaces: ISensorEvents and IUnknown only.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(ids::IID_ISensorEvents, &object), S_OK);
    EXPECT_EQ(object, static_cast<ISensorEvents*>(sink));
    EXPECT_EQ(sink->QueryInterface(ids::IID_IUnknown, &object), S_OK);
    EXPECT_EQ(sink->QueryInterface(ids::IID_ISensorManagerEvents, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(RefCount(sink), 3u);
    EXPECT_EQ(sink->Release(), 2u);
    EXPECT_EQ(sink->Release(), 1u);
    EXPECT_EQ(owner->QueryInterface(ids::IID_ISensorManagerEvents, &object), S_OK);
    EXPECT_EQ(owner->QueryInterface(ids::IID_ISensorEvents, &object), E_NOINTERFACE);
    EXPECT_EQ(owner->Release(), 2u);

    ISensor* sensor = Sensor();
    EXPECT_EQ(sink->OnEvent(sensor, ids::IID_IUnknown, nullptr), E_NOTIMPL);
    // A departure of a sensor that is not subscribed changes nothing.
    EXPECT_EQ(sink->OnLeave(SensorId(7)), S_OK);

    // A state change reads the sensor only when it becomes ready, and never evaluates.
    Store(9.0f, 8.0f, 7.0f, FALSE);
    platform_.Device("a").x = -1.0;
    EXPECT_EQ(sink->OnStateChanged(sensor, SENSOR_STATE_NO_DATA), S_OK);
    EXPECT_EQ(Stored(), "9 8 7 valid=0");
    EXPECT_EQ(sink->OnStateChanged(sensor, SENSOR_STATE_READY), S_OK);
    EXPECT_EQ(Stored(), "-1 0 -1 valid=1");
    platform_.Device("a").getIdResult = GONE;
    EXPECT_EQ(sink->OnStateChanged(sensor, SENSOR_STATE_READY), GONE);
    platform_.Device("a").getIdResult = S_OK;

    // A subscription holds one reference, which OnLeave gives back.
    const ULONG before = platform_.SensorReferences(machine_.SystemProcess(), "a");
    EXPECT_EQ(SubscribeSensor(sensor, owner), S_OK);
    EXPECT_TRUE(platform_.HasEventSink(machine_.SystemProcess(), "a"));
    EXPECT_EQ(platform_.SensorReferences(machine_.SystemProcess(), "a"), before + 1);
    EXPECT_EQ(SubscribeSensor(sensor, owner), S_OK);
    EXPECT_EQ(platform_.SensorReferences(machine_.SystemProcess(), "a"), before + 1);
    EXPECT_EQ(sink->OnLeave(SensorId(1)), S_OK);
    EXPECT_EQ(platform_.SensorReferences(machine_.SystemProcess(), "a"), before);
    EXPECT_EQ(owner->subscribedSensors, nullptr);
    // OnLeave leaves the sink on the departing sensor; withdrawing it is the platform's business.
    sensor->SetEventSink(nullptr);
    sensor->Release();
    // Lifetimes follow the references: the owner gives up its data sink, which takes its
    // reference on the owner along, and the agent's reference is the last.
    owner->dataSink = nullptr;
    EXPECT_EQ(sink->Release(), 0u);
    EXPECT_EQ(RefCount(owner), 1u);
    EXPECT_EQ(owner->Release(), 0u);
}

TEST_F(SensorReports, TheSensorManagerStartsOnceAndStopsWhateverItsState)
{
    agent.mainWindow = nullptr;
    EXPECT_EQ(StopSensorManager(), 1);
    EXPECT_EQ(StartSensorManager(), 1);
    CGSensorManagerEvents* events = agent.sensorManagerEvents;
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(StartSensorManager(), 0);
    EXPECT_EQ(agent.sensorManagerEvents, events);
    EXPECT_EQ(platform_.SensorReferences(machine_.SystemProcess(), "a"), 1u);
    EXPECT_EQ(machine_.journal.Texts({"sensor subscribe"}), std::vector<std::string>{"sensor subscribe id=a"});
    EXPECT_EQ(StopSensorManager(), 1);
    EXPECT_EQ(agent.sensorManagerEvents, nullptr);
    EXPECT_EQ(platform_.SensorReferences(machine_.SystemProcess(), "a"), 0u);
    EXPECT_EQ(StopSensorManager(), 1);
    // Asleep or stopped, the watch's operations find nothing to do.
    EXPECT_EQ(SubscribeAccelerometers(nullptr, nullptr), S_OK);
    EXPECT_EQ(UnsubscribeAccelerometers(nullptr), S_OK);
}

}  // namespace
