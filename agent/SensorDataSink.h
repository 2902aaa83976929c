// The data sink through which the Sensor API delivers the accelerometer's readings, and the
// store of one reading.
#pragma once
#include <windows.h>
#include <sensorsapi.h>

#include "common/SensorIds.h"
#include "common/ComObject.h"

class CGSensorManagerEvents;

// Copies X, Y and Z of one report into the stored reading; a failed read keeps what the earlier
// components stored. Takes no lock and allocates nothing.
HRESULT StoreAccelerationReport(ISensor* sensor, ISensorDataReport* report);
// Stores the sensor's current reading without evaluating it.
HRESULT ReadCurrentData(ISensor* sensor);

// The data sink set on every subscribed accelerometer. Its lifetime follows its references (the
// sensors', the platform's during a call, its owner's until the stop); it holds one on its owner.
// A call that comes after the stop finds the watch stopped and does nothing.
class CGSensorEvents final : public ComObject<CGSensorEvents, ISensorEvents, ids::IID_ISensorEvents> {
public:
    // On the process heap, with one reference for the caller and one on `owner`; null when the
    // heap is full.
    static CGSensorEvents* Create(CGSensorManagerEvents* owner);

    HRESULT STDMETHODCALLTYPE OnStateChanged(ISensor* sensor, SensorState state) override;
    HRESULT STDMETHODCALLTYPE OnDataUpdated(ISensor* sensor, ISensorDataReport* newData) override;
    HRESULT STDMETHODCALLTYPE OnEvent(ISensor* sensor, REFGUID eventId, IPortableDeviceValues* eventData) override;
    HRESULT STDMETHODCALLTYPE OnLeave(REFSENSOR_ID id) override;

    CGSensorManagerEvents* const owner;   // counted

private:
    friend ComObject;
    explicit CGSensorEvents(CGSensorManagerEvents* sinkOwner);
    ~CGSensorEvents();
};
