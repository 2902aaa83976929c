#include "recorder/RecorderSensors.h"

#include <objbase.h>
#include <sensorsapi.h>

#include "agent/SensorIds.h"
#include "recorder/SessionLog.h"

namespace {

constexpr int MAX_SENSORS = 8;

struct WatchedSensor {
    SENSOR_ID id;
    ISensor* sensor;   // a reference of its own; null when the slot is free
};

// The map of watched sensors; its lock is never held across a call into the Sensor API.
CRITICAL_SECTION watchLock;
WatchedSensor watched[MAX_SENSORS];
ISensorManager* sensorManager = nullptr;

// Reads X, Y and Z of a report as the agent does: single precision, a double-precision value
// narrowed to it. FALSE when a component cannot be read.
BOOL ReadComponents(ISensorDataReport* report, float (&components)[3])
{
    const PROPERTYKEY* const keys[] = {&ids::SENSOR_DATA_TYPE_ACCELERATION_X_G, &ids::SENSOR_DATA_TYPE_ACCELERATION_Y_G,
                                       &ids::SENSOR_DATA_TYPE_ACCELERATION_Z_G};
    for (int i = 0; i < 3; ++i) {
        PROPVARIANT value;
        PropVariantInit(&value);
        HRESULT result = report->GetSensorValue(*keys[i], &value);
        if (SUCCEEDED(result)) {
            components[i] = value.vt == VT_R8 ? static_cast<float>(value.dblVal) : value.fltVal;
        }
        const BOOL readable = SUCCEEDED(result) && (value.vt == VT_R4 || value.vt == VT_R8);
        PropVariantClear(&value);
        if (!readable) {
            return FALSE;
        }
    }
    return TRUE;
}

// "accel,X,Y,Z", or, before it, where a component was out of the format's range, a note.
void LogReport(const float (&components)[3], const char* event)
{
    char line[LOG_LINE_CHARS];
    int length = 0;
    for (const char* p = event; *p != 0; ++p) {
        line[length++] = *p;
    }
    BOOL held = FALSE;
    for (float component : components) {
        line[length++] = ',';
        length += FormatAcceleration(component, line + length);
        const float magnitude = component < 0.0f ? -component : component;
        held = held || component != component || magnitude > 16.0f;
    }
    line[length] = 0;
    if (held) {
        LogComment("the next report had a component beyond 16 g or not a number, held to 16 g");
    }
    LogEvent(line);
}

// What an accelerometer reads when the recording starts, as a comment: the replay's tablet
// starts lying flat, and the agent takes a reading at its start without acting on it.
void LogStartReading(ISensor* sensor)
{
    ISensorDataReport* report = nullptr;
    float components[3] = {};
    if (SUCCEEDED(sensor->GetData(&report)) && report != nullptr && ReadComponents(report, components)) {
        char line[LOG_LINE_CHARS];
        int length = 0;
        for (const char* p = "at the start the accelerometer read "; *p != 0; ++p) {
            line[length++] = *p;
        }
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                line[length++] = ',';
            }
            length += FormatAcceleration(components[i], line + length);
        }
        line[length] = 0;
        LogComment(line);
    }
    if (report != nullptr) {
        report->Release();
    }
}

BOOL IsAccelerometer(ISensor* sensor)
{
    SENSOR_TYPE_ID type = {};
    return SUCCEEDED(sensor->GetType(&type)) && IsEqualGUID(type, ids::SENSOR_TYPE_ACCELEROMETER_3D);
}

class CRecorderSensorEvents : public ISensorEvents {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, ids::IID_ISensorEvents) || IsEqualIID(riid, ids::IID_IUnknown)) {
            *object = static_cast<ISensorEvents*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // One object for the life of the process: the counts mean nothing.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnStateChanged(ISensor*, SensorState) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE OnDataUpdated(ISensor* sensor, ISensorDataReport* report) override
    {
        if (sensor == nullptr || report == nullptr) {
            return E_UNEXPECTED;
        }
        float components[3] = {};
        if (!ReadComponents(report, components)) {
            return S_OK;
        }
        LogReport(components, "accel");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OnEvent(ISensor*, REFGUID, IPortableDeviceValues*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE OnLeave(REFSENSOR_ID id) override;
};

class CRecorderManagerEvents : public ISensorManagerEvents {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, ids::IID_ISensorManagerEvents) || IsEqualIID(riid, ids::IID_IUnknown)) {
            *object = static_cast<ISensorManagerEvents*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnSensorEnter(ISensor* sensor, SensorState) override;
};

CRecorderSensorEvents dataSink;
CRecorderManagerEvents managerSink;

// Sets the data sink and keeps the sensor in the map; FALSE when it could not be watched.
BOOL Watch(ISensor* sensor)
{
    SENSOR_ID id = {};
    if (FAILED(sensor->GetID(&id))) {
        return FALSE;
    }
    int slot = -1;
    BOOL known = FALSE;
    EnterCriticalSection(&watchLock);
    for (int i = 0; i < MAX_SENSORS; ++i) {
        known = known || (watched[i].sensor != nullptr && IsEqualGUID(watched[i].id, id));
    }
    for (int i = 0; i < MAX_SENSORS && slot < 0 && !known; ++i) {
        if (watched[i].sensor == nullptr) {
            slot = i;
            watched[i].id = id;
            // Taken now, so that a second arrival of the same sensor finds the slot in use.
            watched[i].sensor = sensor;
            sensor->AddRef();
        }
    }
    LeaveCriticalSection(&watchLock);
    if (slot < 0) {
        return FALSE;
    }
    if (FAILED(sensor->SetEventSink(&dataSink))) {
        EnterCriticalSection(&watchLock);
        watched[slot].sensor = nullptr;
        LeaveCriticalSection(&watchLock);
        sensor->Release();
        return FALSE;
    }
    return TRUE;
}

// Takes the sensor of `id` out of the map; the caller releases it (null when none).
ISensor* TakeWatched(REFSENSOR_ID id)
{
    ISensor* found = nullptr;
    EnterCriticalSection(&watchLock);
    for (int i = 0; i < MAX_SENSORS && found == nullptr; ++i) {
        if (watched[i].sensor != nullptr && IsEqualGUID(watched[i].id, id)) {
            found = watched[i].sensor;
            watched[i].sensor = nullptr;
        }
    }
    LeaveCriticalSection(&watchLock);
    return found;
}

HRESULT STDMETHODCALLTYPE CRecorderSensorEvents::OnLeave(REFSENSOR_ID id)
{
    // The departing sensor keeps its sink until its last reference goes; the map's is dropped.
    ISensor* departed = TakeWatched(id);
    if (departed != nullptr) {
        LogEvent("sensor,leave");
        departed->Release();
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CRecorderManagerEvents::OnSensorEnter(ISensor* sensor, SensorState)
{
    if (sensor == nullptr) {
        return E_POINTER;
    }
    if (IsAccelerometer(sensor) && Watch(sensor)) {
        LogEvent("sensor,arrive");
    }
    return S_OK;
}

}  // namespace

int StartRecorderSensors()
{
    InitializeCriticalSection(&watchLock);
    if (FAILED(CoCreateInstance(ids::CLSID_SensorManager, nullptr, CLSCTX_ALL, ids::IID_ISensorManager,
                                reinterpret_cast<void**>(&sensorManager))) ||
        sensorManager == nullptr) {
        sensorManager = nullptr;
        LogComment("no Sensor API here: accelerometer reports are not recorded");
        return -1;
    }
    sensorManager->SetEventSink(&managerSink);
    int count = 0;
    ISensorCollection* sensors = nullptr;
    if (SUCCEEDED(sensorManager->GetSensorsByType(ids::SENSOR_TYPE_ACCELEROMETER_3D, &sensors)) && sensors != nullptr) {
        ULONG total = 0;
        if (SUCCEEDED(sensors->GetCount(&total))) {
            for (ULONG index = 0; index < total; ++index) {
                ISensor* sensor = nullptr;
                if (SUCCEEDED(sensors->GetAt(index, &sensor)) && sensor != nullptr && Watch(sensor)) {
                    if (count == 0) {
                        LogStartReading(sensor);
                    }
                    ++count;
                }
                if (sensor != nullptr) {
                    sensor->Release();
                }
            }
        }
    }
    if (sensors != nullptr) {
        sensors->Release();
    }
    if (count == 0) {
        // The replay's tablet starts with its accelerometer; this one had none (or none to read).
        LogStartEvent("sensor,leave");
    }
    return count;
}

void StopRecorderSensors()
{
    if (sensorManager == nullptr) {
        return;
    }
    // No arrival is reported after this, so the sweep below leaves nothing behind.
    sensorManager->SetEventSink(nullptr);
    for (;;) {
        ISensor* sensor = nullptr;
        EnterCriticalSection(&watchLock);
        for (int i = 0; i < MAX_SENSORS && sensor == nullptr; ++i) {
            if (watched[i].sensor != nullptr) {
                sensor = watched[i].sensor;
                watched[i].sensor = nullptr;
            }
        }
        LeaveCriticalSection(&watchLock);
        if (sensor == nullptr) {
            break;
        }
        sensor->SetEventSink(nullptr);
        sensor->Release();
    }
    sensorManager->Release();
    sensorManager = nullptr;
}
