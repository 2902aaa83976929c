// Sensor discovery, subscription and idle sleep.
#pragma once
#include <windows.h>
#include <sensorsapi.h>

#include "common/SensorIds.h"
#include "common/ComObject.h"

class CGSensorEvents;

// One entry of the subscribed-sensor map: the sensor's id and the reference the entry holds.
struct SubscribedSensor {
    SENSOR_ID id;
    ISensor* sensor;
    SubscribedSensor* next;
};

// The sensor manager's event sink, the keeper of the data sink and of the subscribed-sensor map.
// Its lifetime follows its references: the agent's own (agent.sensorManagerEvents, given up by
// StopSensorManager), the platform's, and the data sink's, since a call into the data sink may
// still run after the stop. The map's lock is held for one map operation at a time and never
// across a call into the Sensor API.
class CGSensorManagerEvents final
    : public ComObject<CGSensorManagerEvents, ISensorManagerEvents, ids::IID_ISensorManagerEvents> {
public:
    // On the process heap, with one reference for the caller and its data sink made (dataSink is
    // null when the heap had no room for it); null when the heap is full.
    static CGSensorManagerEvents* Create();

    HRESULT STDMETHODCALLTYPE OnSensorEnter(ISensor* sensor, SensorState state) override;

    CGSensorEvents* dataSink;              // a counted reference until the stop; under sensorLock
    ISensorManager* sensorManager;         // main thread only
    SubscribedSensor* subscribedSensors;   // in order of subscription; under sensorLock
    BOOL stopped;                          // set once, under sensorLock; read anywhere
    CRITICAL_SECTION sensorLock;

private:
    friend ComObject;
    CGSensorManagerEvents();
    ~CGSensorManagerEvents();
};

int StartSensorManager();
// Withdraws the data sink from every sensor and the manager's sink from the manager, each on a
// thread of its own, and waits for both together SENSOR_STOP_WAIT_MS at most (half of it at most
// for the sensors); a platform that takes longer keeps those threads, not the agent's end.
int StopSensorManager();
// The same, waiting `milliseconds` at most.
int StopSensorManagerWithin(DWORD milliseconds);
constexpr DWORD SENSOR_STOP_WAIT_MS = 3000;
int ResumeSensorWatch();
int SensorIdleTick();
// Sets the sensor watch's idle timer; sensorIdleTimerMissing tells whether that failed.
void StartSensorIdleTimer();

// Enumerates the accelerometers present and subscribes and reads each, on a thread of its own
// that the main thread waits for SENSOR_ENUMERATION_WAIT_MS at most, answering sent messages.
// A platform that takes longer leaves the thread to finish alone (with its own references; after
// the stop it subscribes nothing); no second enumeration starts while it is out.
void EnumerateAccelerometers(CGSensorManagerEvents* owner);
constexpr DWORD SENSOR_ENUMERATION_WAIT_MS = 5000;

// The enumeration itself, on the calling thread.
HRESULT SubscribeAccelerometers(ISensorManager* manager, CGSensorManagerEvents* owner);
HRESULT UnsubscribeAccelerometers(CGSensorManagerEvents* owner);
// Also runs on the Sensor API's threads, for arrivals. After the stop it subscribes nothing: a
// sensor that got the data sink while the watch stopped has it withdrawn again.
HRESULT SubscribeSensor(ISensor* sensor, CGSensorManagerEvents* owner);
// For a sensor whose entry has already been taken out of the map: withdraws the data sink and
// drops the entry's reference.
HRESULT UnsubscribeSensor(ISensor* sensor);

// Takes the entry of `id` out of the owner's map; the caller releases the sensor it returns
// (null when there was none).
ISensor* TakeSubscribedSensor(CGSensorManagerEvents* owner, REFSENSOR_ID id);
