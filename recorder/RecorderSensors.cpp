#include "recorder/RecorderSensors.h"

#include <objbase.h>
#include <sensorsapi.h>

#include "common/SensorIds.h"
#include "common/AccelerationReport.h"
#include "common/ComApartment.h"
#include "common/WorkerThread.h"
#include "recorder/Recorder.h"
#include "recorder/SessionLog.h"

namespace {

constexpr int MAX_SENSORS = 8;

struct WatchedSensor {
    SENSOR_ID id;
    ISensor* sensor;   // a reference of its own; null when the slot is free
};

// The map of watched sensors; its lock is never held across a call into the Sensor API. Once
// `watchStopped` is set (under the lock) nothing is added to it.
CRITICAL_SECTION watchLock;
WatchedSensor watched[MAX_SENSORS];
BOOL watchStopped = FALSE;
ISensorManager* sensorManager = nullptr;   // window thread only
HANDLE enumerationThread = nullptr;        // window thread only; the thread may outlive the stop

// The accelerometer's lines of the start, under the lock. The replay's tablet starts with an
// accelerometer, so a tablet without one says so at the start: an enumeration that answers in time
// writes "sensor,leave" itself when it finds none; one that takes longer would write it after the
// lines that came meanwhile, so the window thread writes it when it stops waiting (`leftAtStart`),
// and an accelerometer that the enumeration finds after that arrives (`arrivalOwed` until its
// "sensor,arrive" is written, before its first report).
BOOL startOpen = TRUE;      // neither the enumeration nor the window thread has settled the start
BOOL leftAtStart = FALSE;
BOOL arrivalOwed = FALSE;

// Reads X, Y and Z of a report as the agent does (common/AccelerationReport.h). FALSE when a
// component cannot be read or is not a floating-point number.
BOOL ReadComponents(ISensorDataReport* report, float (&components)[3])
{
    for (int axis = 0; axis < 3; ++axis) {
        BOOL floating = FALSE;
        if (FAILED(ReadAccelerationComponent(report, axis, &components[axis], &floating)) || !floating) {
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

// The "sensor,arrive" owed for an accelerometer found late, once.
void LogOwedArrival()
{
    EnterCriticalSection(&watchLock);
    if (arrivalOwed) {
        arrivalOwed = FALSE;
        LogEvent("sensor,arrive");
    }
    LeaveCriticalSection(&watchLock);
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
        LogOwedArrival();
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

// Sets the data sink and keeps the sensor in the map; FALSE when it could not be watched. Runs on
// the enumeration thread and on the Sensor API's threads, and may meet the stop's sweep.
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
    for (int i = 0; i < MAX_SENSORS && slot < 0 && !known && !watchStopped; ++i) {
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
    const BOOL subscribed = SUCCEEDED(sensor->SetEventSink(&dataSink));
    // The stop's sweep (or the sensor's departure) may have taken the slot meanwhile, and with it
    // the reference: only what the slot still holds is given back here.
    BOOL held = FALSE;
    EnterCriticalSection(&watchLock);
    if (watched[slot].sensor == sensor && IsEqualGUID(watched[slot].id, id)) {
        held = TRUE;
        if (!subscribed) {
            watched[slot].sensor = nullptr;
        }
    }
    LeaveCriticalSection(&watchLock);
    if (!subscribed) {
        if (held) {
            sensor->Release();
        }
        return FALSE;
    }
    if (!held) {
        // Swept while the sink was being set: withdrawn again, as the sweep withdrew the rest.
        sensor->SetEventSink(nullptr);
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
        // This line serves an arrival owed meanwhile as well.
        EnterCriticalSection(&watchLock);
        arrivalOwed = FALSE;
        LogEvent("sensor,arrive");
        LeaveCriticalSection(&watchLock);
    }
    return S_OK;
}

}  // namespace

namespace {

// Watches the accelerometers present and writes what it finds at the start.
void WatchAccelerometers(ISensorManager* manager)
{
    int count = 0;
    ISensorCollection* sensors = nullptr;
    if (SUCCEEDED(manager->GetSensorsByType(ids::SENSOR_TYPE_ACCELEROMETER_3D, &sensors)) && sensors != nullptr) {
        ULONG total = 0;
        if (SUCCEEDED(sensors->GetCount(&total))) {
            for (ULONG index = 0; index < total; ++index) {
                ISensor* sensor = nullptr;
                if (SUCCEEDED(sensors->GetAt(index, &sensor)) && sensor != nullptr) {
                    // Settled here: the window thread writes no leave from now on; after its
                    // leave, the first accelerometer watched arrives.
                    EnterCriticalSection(&watchLock);
                    startOpen = FALSE;
                    const BOOL late = leftAtStart;
                    arrivalOwed = count == 0 && late;
                    LeaveCriticalSection(&watchLock);
                    if (Watch(sensor)) {
                        LogOwedArrival();
                        if (count == 0 && !late) {
                            LogStartReading(sensor);
                        }
                        ++count;
                    } else {
                        EnterCriticalSection(&watchLock);
                        arrivalOwed = FALSE;
                        LeaveCriticalSection(&watchLock);
                    }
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
    EnterCriticalSection(&watchLock);
    if (count == 0 && !leftAtStart && !watchStopped) {
        // The replay's tablet starts with its accelerometer; this one had none (or none to read).
        LogStartEvent("sensor,leave");
    }
    startOpen = FALSE;
    LeaveCriticalSection(&watchLock);
}

// The enumeration's thread, with a reference of its own to the manager.
DWORD WINAPI EnumerationThread(LPVOID parameter)
{
    auto* manager = static_cast<ISensorManager*>(parameter);
    {
        // The manager is released while the thread is still in the apartment.
        ComApartment com;
        if (com.Joined()) {
            WatchAccelerometers(manager);
        }
        manager->Release();
    }
    return 0;
}

}  // namespace

void StartRecorderSensors()
{
    InitializeCriticalSection(&watchLock);
    if (FAILED(CoCreateInstance(ids::CLSID_SensorManager, nullptr, CLSCTX_ALL, ids::IID_ISensorManager,
                                reinterpret_cast<void**>(&sensorManager))) ||
        sensorManager == nullptr) {
        sensorManager = nullptr;
        LogComment("no Sensor API here: accelerometer reports are not recorded");
        return;
    }
    sensorManager->SetEventSink(&managerSink);
    // A slow sensor stack holds up only the lines of what it finds: the window thread waits for
    // the enumeration a short while, then goes on and leaves the thread to finish alone.
    sensorManager->AddRef();
    const DWORD waited = RunOnWorkerThread(EnumerationThread, sensorManager, PLATFORM_WAIT_MS, &enumerationThread);
    if (enumerationThread == nullptr) {
        // Without a thread the enumeration runs here, however long it takes.
        sensorManager->Release();
        WatchAccelerometers(sensorManager);
    } else if (waited != WAIT_OBJECT_0) {
        EnterCriticalSection(&watchLock);
        if (startOpen) {
            startOpen = FALSE;
            leftAtStart = TRUE;
            LogStartEvent("sensor,leave");
        }
        LeaveCriticalSection(&watchLock);
    }
}

namespace {

// Withdraws the manager's sink and every data sink, and gives back the manager. Calls into either
// sink may still come, or still run, after the withdrawal returns: the sinks live as long as the
// process, and the log, closed by then, takes no more lines.
void WithdrawSinks(ISensorManager* manager)
{
    manager->SetEventSink(nullptr);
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
    manager->Release();
}

// The exit code of a withdrawal thread that could not join the apartment and withdrew nothing.
constexpr DWORD WITHDRAWAL_NOT_STARTED = 1;

DWORD WINAPI WithdrawalThread(LPVOID parameter)
{
    ComApartment com;
    if (!com.Joined()) {
        return WITHDRAWAL_NOT_STARTED;
    }
    WithdrawSinks(static_cast<ISensorManager*>(parameter));
    return 0;
}

}  // namespace

void StopRecorderSensors()
{
    if (sensorManager == nullptr) {
        return;
    }
    // Nothing is added to the map after this, so the sweep leaves nothing behind; an enumeration
    // still out ends alone.
    EnterCriticalSection(&watchLock);
    watchStopped = TRUE;
    LeaveCriticalSection(&watchLock);
    if (enumerationThread != nullptr) {
        CloseHandle(enumerationThread);
        enumerationThread = nullptr;
    }
    ISensorManager* manager = sensorManager;
    sensorManager = nullptr;
    // On a thread of its own, waited for SENSOR_STOP_WAIT_MS at most: a sensor stack that never
    // returns from a withdrawal keeps that thread, not the end of the program. Without a thread
    // (or an apartment for it) the withdrawal runs here.
    HANDLE thread = nullptr;
    const DWORD waited = RunOnWorkerThread(WithdrawalThread, manager, SENSOR_STOP_WAIT_MS, &thread);
    DWORD code = 0;
    if (thread == nullptr ||
        (waited == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code) && code == WITHDRAWAL_NOT_STARTED)) {
        WithdrawSinks(manager);
    }
    if (thread != nullptr) {
        CloseHandle(thread);
    }
}
