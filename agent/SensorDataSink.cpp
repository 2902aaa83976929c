// The data sink that the Sensor API calls with the accelerometer's reports, and the store of a
// reading. The report path (OnDataUpdated, StoreAccelerationReport, then EvaluateOrientation)
// runs on the Sensor API's threads: it takes no lock, allocates nothing and waits for nothing.
#include "agent/SensorDataSink.h"

#include "agent/AgentState.h"
#include "agent/Classification.h"
#include "common/SensorIds.h"
#include "agent/Sensors.h"
#include "common/AccelerationReport.h"
#include "common/Atomic.h"

HRESULT StoreAccelerationReport(ISensor* sensor, ISensorDataReport* report)
{
    if (sensor == nullptr || report == nullptr) {
        return E_INVALIDARG;
    }
    SENSOR_ID id = {};
    HRESULT result = sensor->GetID(&id);
    if (FAILED(result)) {
        return result;
    }
    for (int axis = 0; axis < 3; ++axis) {
        float component = 0.0f;
        result = ReadAccelerationComponent(report, axis, &component, nullptr);
        if (FAILED(result)) {
            break;
        }
        if (axis == 0) {
            AtomicStore(agent.accelX, component);
        } else if (axis == 1) {
            AtomicStore(agent.accelY, component);
        } else {
            AtomicStore(agent.accelValid, TRUE);
            AtomicStore(agent.accelZ, component);
        }
    }
    return result;
}

HRESULT ReadCurrentData(ISensor* sensor)
{
    if (sensor == nullptr) {
        return E_POINTER;
    }
    ISensorDataReport* report = nullptr;
    HRESULT result = sensor->GetData(&report);
    if (SUCCEEDED(result)) {
        result = StoreAccelerationReport(sensor, report);
    } else {
        // A sensor that still answers GetID reports success: its data simply is not there yet.
        SENSOR_ID id = {};
        result = sensor->GetID(&id);
    }
    if (report != nullptr) {
        report->Release();
    }
    return result;
}

CGSensorEvents* CGSensorEvents::Create(CGSensorManagerEvents* owner) { return New(owner); }

CGSensorEvents::CGSensorEvents(CGSensorManagerEvents* sinkOwner) : owner(sinkOwner)
{
    owner->AddRef();
}

CGSensorEvents::~CGSensorEvents() { owner->Release(); }

HRESULT STDMETHODCALLTYPE CGSensorEvents::OnStateChanged(ISensor* sensor, SensorState state)
{
    if (sensor == nullptr) {
        return E_POINTER;
    }
    if (AtomicLoad(owner->stopped)) {
        return S_OK;
    }
    SENSOR_ID id = {};
    HRESULT result = sensor->GetID(&id);
    if (FAILED(result)) {
        return result;
    }
    if (state == SENSOR_STATE_READY) {
        return ReadCurrentData(sensor);
    }
    return result;
}

HRESULT STDMETHODCALLTYPE CGSensorEvents::OnDataUpdated(ISensor* sensor, ISensorDataReport* newData)
{
    if (sensor == nullptr || newData == nullptr) {
        return E_UNEXPECTED;
    }
    if (AtomicLoad(owner->stopped)) {
        return S_OK;
    }
    HRESULT result = StoreAccelerationReport(sensor, newData);
    if (SUCCEEDED(result) && !AtomicLoad(owner->stopped)) {
        EvaluateOrientation();
    }
    return result;
}

HRESULT STDMETHODCALLTYPE CGSensorEvents::OnEvent(ISensor*, REFGUID, IPortableDeviceValues*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CGSensorEvents::OnLeave(REFSENSOR_ID id)
{
    // The departing sensor keeps this sink until its last reference goes; only the entry's
    // reference is dropped here, after the map's lock has been let go.
    ISensor* departed = TakeSubscribedSensor(owner, id);
    if (departed != nullptr) {
        departed->Release();
    }
    return S_OK;
}
