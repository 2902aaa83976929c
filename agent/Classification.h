// Classification of accelerometer readings into display-orientation requests, and the data
// sink through which the Sensor API delivers the readings.
#pragma once
#include <windows.h>
#include <sensorsapi.h>

class CGSensorManagerEvents;

// Level -4..4 of one acceleration component in g.
int QuantizeAcceleration(float value);

// The decision on one reading, without the state gates and without the post: TRUE with the
// target (0..3) and the alternate (0..3 or -1) when the reading asks for an orientation.
BOOL ClassifyAcceleration(float x, float y, float z, LONG* target, LONG* alternate);

// Posts WM_ORIENTATION_REQUEST to mainWindow for the stored reading, when the session is
// active, rotation is free, a reading exists and no window holds the default orientation.
// Safe on any thread: it writes nothing shared and its only call into the window system is
// the post.
void EvaluateOrientation();

// Copies X, Y and Z of one report into the stored reading; a failed read keeps what the earlier
// components stored. Takes no lock and allocates nothing.
HRESULT StoreAccelerationReport(ISensor* sensor, ISensorDataReport* report);
// Stores the sensor's current reading without evaluating it.
HRESULT ReadCurrentData(ISensor* sensor);

// The data sink set on every subscribed accelerometer. Its lifetime follows its references (the
// sensors', the platform's during a call, its owner's until the stop); it holds one on its owner.
// A call that comes after the stop finds the watch stopped and does nothing.
class CGSensorEvents : public ISensorEvents {
public:
    explicit CGSensorEvents(CGSensorManagerEvents* sinkOwner);
    virtual ~CGSensorEvents();
    CGSensorEvents(const CGSensorEvents&) = delete;
    CGSensorEvents& operator=(const CGSensorEvents&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnStateChanged(ISensor* sensor, SensorState state) override;
    HRESULT STDMETHODCALLTYPE OnDataUpdated(ISensor* sensor, ISensorDataReport* newData) override;
    HRESULT STDMETHODCALLTYPE OnEvent(ISensor* sensor, REFGUID eventId, IPortableDeviceValues* eventData) override;
    HRESULT STDMETHODCALLTYPE OnLeave(REFSENSOR_ID id) override;

    // On the process heap, without the C++ runtime's allocator; null when the heap is full.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* memory) noexcept;

    LONG refCount;
    CGSensorManagerEvents* owner;   // counted
};
