// Sensor discovery and subscription: every 3-D accelerometer gets the data sink, arrivals are
// followed, and the subscriptions are dropped after about 31 s without a wake.
#include "agent/Sensors.h"

#include "agent/AgentState.h"
#include "agent/SensorDataSink.h"
#include "common/SensorIds.h"
#include "common/Atomic.h"
#include "common/ComApartment.h"
#include "common/PumpMessages.h"
#include "common/WorkerThread.h"

namespace {

constexpr UINT SENSOR_IDLE_LIMIT = 60;   // the tick that finds more ticks than this releases
// How long the idle release waits for the withdrawal of the data sink from the sensors.
constexpr DWORD SENSOR_RELEASE_WAIT_MS = 5000;

// Takes the first entry out of the map; null when it is empty.
SubscribedSensor* TakeFirst(CGSensorManagerEvents* owner)
{
    EnterCriticalSection(&owner->sensorLock);
    SubscribedSensor* entry = owner->subscribedSensors;
    if (entry != nullptr) {
        owner->subscribedSensors = entry->next;
    }
    LeaveCriticalSection(&owner->sensorLock);
    return entry;
}

void FreeEntry(SubscribedSensor* entry)
{
    if (entry != nullptr) {
        HeapFree(GetProcessHeap(), 0, entry);
    }
}

// Withdraws the data sink from each sensor of a list taken out of the map, and frees the list.
void ReleaseEntries(SubscribedSensor* entry)
{
    while (entry != nullptr) {
        SubscribedSensor* next = entry->next;
        ISensor* sensor = entry->sensor;
        FreeEntry(entry);
        UnsubscribeSensor(sensor);
        entry = next;
    }
}

// The exit code of a release thread that could not join the apartment and left its list alone.
constexpr DWORD RELEASE_NOT_STARTED = 1;

DWORD WINAPI ReleaseThread(LPVOID parameter)
{
    ComApartment com;
    if (!com.Joined()) {
        return RELEASE_NOT_STARTED;
    }
    ReleaseEntries(static_cast<SubscribedSensor*>(parameter));
    return 0;
}

// Takes every subscription out of the map and withdraws them on a thread of their own, which the
// main thread waits for `milliseconds` at most, answering sent messages: a sensor stack that never
// returns from SetEventSink(NULL) keeps that thread, not the window. Without a thread the
// withdrawal runs here.
void ReleaseAccelerometers(CGSensorManagerEvents* owner, DWORD milliseconds)
{
    if (owner == nullptr) {
        return;
    }
    EnterCriticalSection(&owner->sensorLock);
    SubscribedSensor* entries = owner->subscribedSensors;
    owner->subscribedSensors = nullptr;
    LeaveCriticalSection(&owner->sensorLock);
    if (entries == nullptr) {
        return;
    }
    HANDLE thread = nullptr;
    const DWORD waited = RunOnWorkerThread(ReleaseThread, entries, milliseconds, &thread);
    if (thread == nullptr) {
        ReleaseEntries(entries);
        return;
    }
    // A thread still inside a withdrawal after the wait keeps its list and finishes alone.
    DWORD code = 0;
    if (waited == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code) && code == RELEASE_NOT_STARTED) {
        ReleaseEntries(entries);
    }
    CloseHandle(thread);
}

// The exit code of a withdrawal thread that could not join the apartment and left the manager
// alone.
constexpr DWORD WITHDRAWAL_NOT_STARTED = 1;

// Withdraws the sink from the manager, whose reference it was given, and releases that.
DWORD WINAPI ManagerWithdrawalThread(LPVOID parameter)
{
    auto* manager = static_cast<ISensorManager*>(parameter);
    ComApartment com;
    if (!com.Joined()) {
        return WITHDRAWAL_NOT_STARTED;
    }
    manager->SetEventSink(nullptr);
    manager->Release();
    return 0;
}

// The manager's SetEventSink(NULL), on a thread of its own that the main thread waits for
// `milliseconds` at most, answering sent messages, as for the sensors' sinks; the thread holds a
// reference of its own, so a withdrawal that never returns keeps the manager alive with it.
// Without a thread the withdrawal runs here.
void WithdrawManagerSink(ISensorManager* manager, DWORD milliseconds)
{
    manager->AddRef();
    HANDLE thread = nullptr;
    const DWORD waited = RunOnWorkerThread(ManagerWithdrawalThread, manager, milliseconds, &thread);
    DWORD code = 0;
    if (thread == nullptr ||
        (waited == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code) && code == WITHDRAWAL_NOT_STARTED)) {
        manager->SetEventSink(nullptr);
        manager->Release();
    }
    if (thread != nullptr) {
        CloseHandle(thread);
    }
}

// What an enumeration thread holds: its own references to the manager and to the owner, so
// that a stop while it runs frees nothing under it.
struct Enumeration {
    ISensorManager* manager;
    CGSensorManagerEvents* owner;
};

DWORD WINAPI EnumerationThread(LPVOID parameter)
{
    auto* enumeration = static_cast<Enumeration*>(parameter);
    {
        // The manager is released while the thread is still in the apartment.
        ComApartment com;
        if (com.Joined()) {
            SubscribeAccelerometers(enumeration->manager, enumeration->owner);
        }
        enumeration->manager->Release();
    }
    enumeration->owner->Release();
    HeapFree(GetProcessHeap(), 0, enumeration);
    return 0;
}

}  // namespace

CGSensorManagerEvents* CGSensorManagerEvents::Create() { return New(); }

CGSensorManagerEvents::CGSensorManagerEvents()
    : dataSink(nullptr), sensorManager(nullptr), subscribedSensors(nullptr), stopped(FALSE)
{
    InitializeCriticalSection(&sensorLock);
    dataSink = CGSensorEvents::Create(this);
}

CGSensorManagerEvents::~CGSensorManagerEvents()
{
    // The last reference goes after the stop (the data sink, which holds one, is gone by then),
    // or when the start could not make the data sink: the map is empty either way.
    UnsubscribeAccelerometers(this);
    if (sensorManager != nullptr) {
        sensorManager->Release();
        sensorManager = nullptr;
    }
    DeleteCriticalSection(&sensorLock);
}

HRESULT STDMETHODCALLTYPE CGSensorManagerEvents::OnSensorEnter(ISensor* sensor, SensorState state)
{
    if (sensor == nullptr) {
        return E_POINTER;
    }
    if (AtomicLoad(stopped)) {
        return S_OK;
    }
    SENSOR_TYPE_ID type = {};
    HRESULT result = sensor->GetType(&type);
    if (FAILED(result) || !IsEqualGUID(type, ids::SENSOR_TYPE_ACCELEROMETER_3D)) {
        return result;
    }
    result = SubscribeSensor(sensor, this);
    if (result == E_ABORT) {
        return S_OK;   // the watch stopped meanwhile
    }
    if (FAILED(result)) {
        return result;
    }
    // Nothing is evaluated here: the next data update does that.
    if (state == SENSOR_STATE_READY) {
        return ReadCurrentData(sensor);
    }
    return result;
}

int StartSensorManager()
{
    if (agent.sensorManagerEvents != nullptr) {
        return 0;
    }
    CGSensorManagerEvents* events = CGSensorManagerEvents::Create();
    if (events == nullptr) {
        return 1;
    }
    if (events->dataSink == nullptr) {
        // Without its data sink the object could subscribe nothing; the watch stays stopped.
        events->Release();
        return 1;
    }
    agent.sensorManagerEvents = events;
    HRESULT result = CoCreateInstance(ids::CLSID_SensorManager, nullptr, CLSCTX_ALL, ids::IID_ISensorManager,
                                      reinterpret_cast<void**>(&events->sensorManager));
    if (FAILED(result)) {
        events->sensorManager = nullptr;
        return 1;
    }
    if (FAILED(events->sensorManager->SetEventSink(events))) {
        return 1;
    }
    EnumerateAccelerometers(events);
    return 1;
}

int StopSensorManager() { return StopSensorManagerWithin(SENSOR_STOP_WAIT_MS); }

int StopSensorManagerWithin(DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    CGSensorManagerEvents* events = agent.sensorManagerEvents;
    if (events == nullptr) {
        return 1;
    }
    agent.sensorManagerEvents = nullptr;
    // From here on no sensor is added to the map: an arrival or a wake that is being handled on
    // another thread withdraws the sink it has set, and the one sweep below takes every entry
    // made before. Calls into either sink may still come, or still run, after SetEventSink(NULL)
    // has returned; they find the watch stopped, and the objects live until they have returned.
    EnterCriticalSection(&events->sensorLock);
    AtomicStore(events->stopped, TRUE);
    CGSensorEvents* dataSink = events->dataSink;
    events->dataSink = nullptr;
    LeaveCriticalSection(&events->sensorLock);
    // Each withdrawal gets half of the time at most, so that a hung sensor stack leaves the
    // manager's its share.
    ReleaseAccelerometers(events, milliseconds / 2);
    // An enumeration still out ends alone; it finds the watch stopped.
    if (agent.sensorEnumerationThread != nullptr) {
        CloseHandle(agent.sensorEnumerationThread);
        agent.sensorEnumerationThread = nullptr;
    }
    if (events->sensorManager != nullptr) {
        const DWORD spent = GetTickCount() - start;
        WithdrawManagerSink(events->sensorManager, spent < milliseconds ? milliseconds - spent : 0);
        events->sensorManager->Release();
        events->sensorManager = nullptr;
    }
    if (dataSink != nullptr) {
        dataSink->Release();
    }
    events->Release();
    return 1;
}

int ResumeSensorWatch()
{
    agent.sensorIdleTicks = 0;
    if (agent.sensorsAsleep) {
        agent.sensorsAsleep = FALSE;
        StartSensorIdleTimer();
        EnumerateAccelerometers(agent.sensorManagerEvents);
    }
    return 1;
}

void StartSensorIdleTimer()
{
    // Without the timer the sensors stay awake; the next message to the window tries again.
    agent.sensorIdleTimerMissing =
        SetTimer(agent.mainWindow, TIMER_SENSOR_IDLE, SENSOR_IDLE_PERIOD_MS, nullptr) == 0 ? TRUE : FALSE;
}

int SensorIdleTick()
{
    // The watch's timer ends when the sensors go to sleep; a late tick counts for nothing.
    if (agent.sensorsAsleep) {
        return 1;
    }
    if (agent.sensorIdleTicks <= SENSOR_IDLE_LIMIT) {
        ++agent.sensorIdleTicks;
        return 1;
    }
    if (!agent.sensorsAsleep) {
        agent.sensorsAsleep = TRUE;
        KillTimer(agent.mainWindow, TIMER_SENSOR_IDLE);
        agent.sensorIdleTimerMissing = FALSE;
        ReleaseAccelerometers(agent.sensorManagerEvents, SENSOR_RELEASE_WAIT_MS);
    }
    return 1;
}

void EnumerateAccelerometers(CGSensorManagerEvents* owner)
{
    if (owner == nullptr || owner->sensorManager == nullptr) {
        return;
    }
    if (agent.sensorEnumerationThread != nullptr) {
        if (WaitForSingleObject(agent.sensorEnumerationThread, 0) == WAIT_TIMEOUT) {
            return;   // the one still out finds what there is; arrivals come on their own
        }
        CloseHandle(agent.sensorEnumerationThread);
        agent.sensorEnumerationThread = nullptr;
    }
    auto* enumeration = static_cast<Enumeration*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Enumeration)));
    HANDLE thread = nullptr;
    if (enumeration != nullptr) {
        enumeration->manager = owner->sensorManager;
        enumeration->owner = owner;
        enumeration->manager->AddRef();
        owner->AddRef();
        thread = CreateThread(nullptr, 0, EnumerationThread, enumeration, 0, nullptr);
        if (thread == nullptr) {
            enumeration->manager->Release();
            owner->Release();
            HeapFree(GetProcessHeap(), 0, enumeration);
        }
    }
    if (thread == nullptr) {
        // Without a thread the enumeration runs here, however long it takes.
        SubscribeAccelerometers(owner->sensorManager, owner);
        return;
    }
    agent.sensorEnumerationThread = thread;
    WaitAnsweringSentMessages(thread, SENSOR_ENUMERATION_WAIT_MS);
}

HRESULT SubscribeAccelerometers(ISensorManager* manager, CGSensorManagerEvents* owner)
{
    if (owner == nullptr || manager == nullptr) {
        return S_OK;
    }
    ISensorCollection* sensors = nullptr;
    HRESULT result = manager->GetSensorsByType(ids::SENSOR_TYPE_ACCELEROMETER_3D, &sensors);
    if (FAILED(result) || sensors == nullptr) {
        if (sensors != nullptr) {
            sensors->Release();
        }
        return S_OK;
    }
    // Lets the platform ask the user for any sensor not yet allowed; every sensor is tried
    // whatever the answer.
    manager->RequestPermissions(nullptr, sensors, FALSE);
    ULONG count = 0;
    if (SUCCEEDED(sensors->GetCount(&count))) {
        for (ULONG index = 0; index < count; ++index) {
            ISensor* sensor = nullptr;
            if (SUCCEEDED(sensors->GetAt(index, &sensor)) && SUCCEEDED(SubscribeSensor(sensor, owner))) {
                ReadCurrentData(sensor);
            }
            if (sensor != nullptr) {
                sensor->Release();
            }
        }
    }
    sensors->Release();
    return S_OK;
}

HRESULT UnsubscribeAccelerometers(CGSensorManagerEvents* owner)
{
    if (owner == nullptr) {
        return S_OK;
    }
    while (SubscribedSensor* entry = TakeFirst(owner)) {
        ISensor* sensor = entry->sensor;
        FreeEntry(entry);
        UnsubscribeSensor(sensor);
    }
    return S_OK;
}

HRESULT SubscribeSensor(ISensor* sensor, CGSensorManagerEvents* owner)
{
    if (sensor == nullptr || owner == nullptr) {
        return E_POINTER;
    }
    // The entry is made before anything happens to the sensor, so that the lock is never held
    // across an allocation and a full heap leaves the sensor untouched.
    auto* entry = static_cast<SubscribedSensor*>(HeapAlloc(GetProcessHeap(), 0, sizeof(SubscribedSensor)));
    if (entry == nullptr) {
        return E_OUTOFMEMORY;
    }
    EnterCriticalSection(&owner->sensorLock);
    CGSensorEvents* dataSink = AtomicLoad(owner->stopped) ? nullptr : owner->dataSink;
    if (dataSink != nullptr) {
        dataSink->AddRef();
    }
    LeaveCriticalSection(&owner->sensorLock);
    if (dataSink == nullptr) {
        FreeEntry(entry);
        return E_ABORT;
    }
    HRESULT result = sensor->SetEventSink(dataSink);
    if (FAILED(result)) {
        dataSink->Release();
        FreeEntry(entry);
        return result;
    }
    SENSOR_ID id = {};
    result = sensor->GetID(&id);
    if (FAILED(result)) {
        // The sink stays set on the sensor, which is not recorded; it goes with the sensor.
        dataSink->Release();
        FreeEntry(entry);
        return result;
    }
    sensor->AddRef();
    entry->id = id;
    entry->sensor = sensor;
    entry->next = nullptr;

    ISensor* replaced = nullptr;
    EnterCriticalSection(&owner->sensorLock);
    if (AtomicLoad(owner->stopped)) {
        // The stop's sweep may be over: this subscription is undone here.
        LeaveCriticalSection(&owner->sensorLock);
        FreeEntry(entry);
        UnsubscribeSensor(sensor);
        dataSink->Release();
        return E_ABORT;
    }
    SubscribedSensor** link = &owner->subscribedSensors;
    while (*link != nullptr && !IsEqualGUID((*link)->id, id)) {
        link = &(*link)->next;
    }
    if (*link != nullptr) {
        replaced = (*link)->sensor;
        (*link)->sensor = sensor;
    } else {
        *link = entry;
        entry = nullptr;
    }
    LeaveCriticalSection(&owner->sensorLock);

    FreeEntry(entry);
    if (replaced != nullptr) {
        // Another object of the same device (a later enumeration or arrival may hand one out)
        // would go on calling the sink for as long as anything holds it: the sink is withdrawn
        // from it first.
        if (replaced != sensor) {
            replaced->SetEventSink(nullptr);
        }
        replaced->Release();
    }
    dataSink->Release();
    return result;
}

HRESULT UnsubscribeSensor(ISensor* sensor)
{
    if (sensor == nullptr) {
        return E_POINTER;
    }
    sensor->SetEventSink(nullptr);
    sensor->Release();
    return S_OK;
}

ISensor* TakeSubscribedSensor(CGSensorManagerEvents* owner, REFSENSOR_ID id)
{
    if (owner == nullptr) {
        return nullptr;
    }
    SubscribedSensor* found = nullptr;
    EnterCriticalSection(&owner->sensorLock);
    SubscribedSensor** link = &owner->subscribedSensors;
    while (*link != nullptr && !IsEqualGUID((*link)->id, id)) {
        link = &(*link)->next;
    }
    if (*link != nullptr) {
        found = *link;
        *link = found->next;
    }
    LeaveCriticalSection(&owner->sensorLock);
    if (found == nullptr) {
        return nullptr;
    }
    ISensor* sensor = found->sensor;
    FreeEntry(found);
    return sensor;
}
