// winsim: the sensor platform behind the Sensor API, and how tests drive it.
//
// Devices belong to the machine. A process meets a device through ISensor objects: by default
// every enumeration and every arrival hands out a new object, as the documentation allows, and
// each object with an event sink gets the device's events. An ISensor object holds a reference
// on the event sink set on it, and gives it up when the sink is withdrawn or the object goes.
// Events (arrival, departure, state changes, new data) are delivered on platform threads of the
// receiving process. The platform takes the sink when the event happens and holds its own
// reference on it, on the sensor and on the report until the call has returned, as COM callers
// do; SetEventSink(NULL) stops further events and returns at once, so an event that happened
// before it may still be delivered, and a call may still be running, after it has returned.
// `oneObjectPerDevice` and `setEventSinkWaits` bring back the kinder order (one object per device
// and process while it lives; events take the sink only when they are delivered, and
// SetEventSink waits for calls into the sink it replaces on other threads) for tests that need
// that interleaving.
//
// Journal: "sensor subscribe id=<name>" / "sensor unsubscribe id=<name>" (ISensor::SetEventSink
// with and without a sink), "sensor manager-sink set=<0|1>", "sensor permissions count=<n>",
// "sensor callback method=<name> id=<name> hr=<hex>" after each delivered call.
#pragma once
#include <windows.h>
#include <winsim/sensors.h>
#include <winsim/sim.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace winsim {

// Published identifiers of the Sensor API; winsim's own copies.
namespace sensorids {
extern const GUID CLSID_SensorManager;
extern const GUID TYPE_ACCELEROMETER_3D;
extern const GUID TYPE_AMBIENT_LIGHT;
extern const GUID CATEGORY_MOTION;
extern const GUID CATEGORY_LIGHT;
extern const PROPERTYKEY ACCELERATION_X_G;
extern const PROPERTYKEY ACCELERATION_Y_G;
extern const PROPERTYKEY ACCELERATION_Z_G;
}  // namespace sensorids

enum class SensorPrecision {
    Single,   // components as VT_R4, as accelerometer drivers deliver them
    Double,   // components as VT_R8
};

// One sensor device. Tests change the fields directly, e.g. to make a call fail.
struct SensorDevice {
    std::string name;   // label in the journal
    GUID id{};
    GUID type{};
    SensorState state = SENSOR_STATE_READY;
    SensorPrecision precision = SensorPrecision::Single;
    double x = 0.0;   // current reading, in g
    double y = 0.0;
    double z = 0.0;
    bool present = true;

    // Results of the device's calls; a failure code makes the call fail.
    HRESULT getIdResult = S_OK;
    HRESULT getTypeResult = S_OK;
    HRESULT getDataResult = S_OK;
    HRESULT setEventSinkResult = S_OK;   // only when a sink is set, never when it is withdrawn
    // Reports give X, Y and Z in this order; components from this count on cannot be read.
    int readableComponents = 3;

    // Reports handed out by ISensor::GetData, by every process.
    int dataReads = 0;
};

// A point at which a thread that makes a call of the platform stops, so that tests can
// interleave threads deterministically.
struct SensorPause {
    // "ISensor::GetID", "ISensor::GetType", "ISensor::GetData", "ISensor::SetEventSink",
    // "ISensorDataReport::GetSensorValue", "ISensorManager::GetSensorsByType",
    // "ISensorManager::SetEventSink", "ISensorManager::Release", or "deliver" (a platform thread
    // about to call a sink).
    std::string call;
    bool platformThreadsOnly = true;   // otherwise any thread of a program stops there
    int skip = 0;                      // matching calls that pass before the one that stops
    // The stopped thread goes on once this holds (checked by the scheduler). Without it, the
    // thread only lets every other runnable thread have its turn.
    std::function<bool()> until;
};

class SensorPlatform {
public:
    SensorPlatform();
    ~SensorPlatform();
    SensorPlatform(const SensorPlatform&) = delete;
    SensorPlatform& operator=(const SensorPlatform&) = delete;

    static SensorPlatform& Of(Machine& machine);

    // CLSID_SensorManager is registered on every machine. Without it CoCreateInstance fails with
    // REGDB_E_CLASSNOTREG, as on Wine.
    void RemoveManagerClass();

    // A device that is there from now on, without an arrival event (present at boot).
    SensorDevice& Add(SensorDevice device);
    // A device that arrives now: every sensor manager with an event sink gets OnSensorEnter.
    SensorDevice& Arrive(SensorDevice device);
    // A device that was there before and comes back.
    void Return(const std::string& name);
    // The device goes away: OnLeave to the sink of each process's object for it.
    void Leave(const std::string& name);
    // A new state: OnStateChanged to each sink.
    void ChangeState(const std::string& name, SensorState state);
    // A new reading: OnDataUpdated with a report of it to each sink.
    void Report(const std::string& name, double x, double y, double z);

    SensorDevice& Device(const std::string& name);

    // Result of ISensorManager::RequestPermissions.
    HRESULT permissionsResult = S_OK;

    // The kinder orders described above, for deterministic interleavings.
    bool oneObjectPerDevice = false;
    bool setEventSinkWaits = false;

    void PauseAt(SensorPause pause);
    // A thread waits at a pause point now.
    bool Paused() const;
    // Calls into sinks that are running now.
    int CallbacksInFlight() const;

    // What a process holds: references on its live ISensor objects of the device (0 when it
    // has none), and whether one of them has an event sink; objects of it with a sink.
    ULONG SensorReferences(Process& process, const std::string& name);
    bool HasEventSink(Process& process, const std::string& name);
    int ObjectsWithSink(Process& process, const std::string& name);
    // Sensor managers of the process that have an event sink.
    int ManagersWithSink(Process& process);

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

}  // namespace winsim
