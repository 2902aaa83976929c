// The sensor platform: sensor managers, collections, sensors and data reports over the machine's
// devices, with events delivered on platform threads of each process.
#include <winsim/comobject.h>
#include <winsim/sensorplatform.h>

#include "state.h"
#include "tsan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace winsim {

namespace sensorids {
const GUID CLSID_SensorManager = {0x77A1C827, 0xFCD2, 0x4689, {0x89, 0x15, 0x9D, 0x61, 0x3C, 0xC5, 0xFA, 0x3E}};
const GUID TYPE_ACCELEROMETER_3D = {0xC2FB0F5F, 0xE2D2, 0x4C78, {0xBC, 0xD0, 0x35, 0x2A, 0x95, 0x82, 0x81, 0x9D}};
const GUID TYPE_AMBIENT_LIGHT = {0x97F115C8, 0x599A, 0x4153, {0x88, 0x94, 0xD2, 0xD1, 0x28, 0x99, 0x91, 0x8A}};
const GUID CATEGORY_MOTION = {0xCD09DAF1, 0x3B2E, 0x4C3D, {0xB5, 0x98, 0xB5, 0xE5, 0xFF, 0x93, 0xFD, 0x46}};
const GUID CATEGORY_LIGHT = {0x17A665C0, 0x9063, 0x4216, {0xB2, 0x02, 0x5C, 0x7A, 0x25, 0x5E, 0x18, 0xCE}};
// The three axes share one format identifier and differ only in the property number, 2 to 4, so
// both parts must be compared to tell them apart.
const PROPERTYKEY ACCELERATION_X_G = {{0x3F8A69A2, 0x07C5, 0x4E48, {0xA9, 0x65, 0xCD, 0x79, 0x7A, 0xAB, 0x56, 0xD5}}, 2};
const PROPERTYKEY ACCELERATION_Y_G = {{0x3F8A69A2, 0x07C5, 0x4E48, {0xA9, 0x65, 0xCD, 0x79, 0x7A, 0xAB, 0x56, 0xD5}}, 3};
const PROPERTYKEY ACCELERATION_Z_G = {{0x3F8A69A2, 0x07C5, 0x4E48, {0xA9, 0x65, 0xCD, 0x79, 0x7A, 0xAB, 0x56, 0xD5}}, 4};
}  // namespace sensorids

namespace {

const IID IID_ISensorManager = {0xBD77DB67, 0x45A8, 0x42DC, {0x8D, 0x00, 0x6D, 0xCF, 0x15, 0xF8, 0x37, 0x7A}};
const IID IID_ISensorCollection = {0x23571E11, 0xE545, 0x4DD8, {0xA3, 0x37, 0xB8, 0x9B, 0xF4, 0x4B, 0x10, 0xDF}};
const IID IID_ISensor = {0x5FA08F80, 0x2657, 0x458E, {0xAF, 0x75, 0x46, 0xF7, 0x3F, 0xA6, 0xAC, 0x5C}};
const IID IID_ISensorDataReport = {0x0AB9DF9B, 0xC4B5, 0x4796, {0x88, 0x98, 0x04, 0x70, 0x70, 0x6A, 0x2E, 0x1D}};

constexpr HRESULT E_ELEMENT_NOT_FOUND = HRESULT_FROM_WIN32(1168);        // ERROR_NOT_FOUND
constexpr HRESULT E_DEVICE_NOT_CONNECTED = HRESULT_FROM_WIN32(1167);     // ERROR_DEVICE_NOT_CONNECTED
constexpr HRESULT E_DEVICE_NOT_READY = HRESULT_FROM_WIN32(21);           // ERROR_NOT_READY

// Values that GetSensorValue hands out carry this mark, so that PropVariantClear can count them
// back and a value that was never cleared shows up among the leaks of its process.
constexpr WORD VALUE_MARK = 0x5753;
const char VALUE_LEAK_NAME[] = "PROPVARIANT (not cleared)";

class SimSensor;
class SimManager;

// What one process holds of the platform.
// Every object of the platform that a process holds. When the machine ends, the objects that
// its processes still hold go with them, without calls into the programs, whose modules are
// gone by then: a killed process cannot give back what it held.
class PlatformObject {
public:
    PlatformObject() = default;
    // Neighbours in the list point at the object's address, so a copy would carry links that
    // nobody maintains.
    PlatformObject(const PlatformObject&) = delete;
    PlatformObject& operator=(const PlatformObject&) = delete;
    // HeldObjects deletes objects through this base, so the destructor has to be virtual to reach
    // the real type.
    virtual ~PlatformObject() = default;

private:
    friend class HeldObjects;
    // Both links belong to HeldObjects and are null while the object is in no list.
    PlatformObject* previous_ = nullptr;
    PlatformObject* next_ = nullptr;
};

// The platform objects of one process, linked through the objects themselves: a report comes
// and goes a hundred times a second, and holding it costs no allocation.
class HeldObjects {
public:
    HeldObjects() = default;
    HeldObjects(const HeldObjects&) = delete;
    HeldObjects& operator=(const HeldObjects&) = delete;

    // Puts the object at the front in constant time. It must not be in a list already, or its old
    // neighbours would keep pointing at it.
    void insert(PlatformObject* object)
    {
        object->previous_ = nullptr;
        object->next_ = first_;
        if (first_ != nullptr) {
            first_->previous_ = object;
        }
        first_ = object;
    }
    void erase(PlatformObject* object)
    {
        if (object->previous_ != nullptr) {
            object->previous_->next_ = object->next_;
        } else if (first_ == object) {
            // An object without a predecessor is either the first or in no list. The test tells
            // them apart, so erasing one that is not linked changes nothing.
            first_ = object->next_;
        }
        if (object->next_ != nullptr) {
            object->next_->previous_ = object->previous_;
        }
        object->previous_ = object->next_ = nullptr;
    }
    // Deletes every object that is still held.
    void DeleteAll()
    {
        // The list moves on before the object is deleted, because its link goes with it. The
        // destructors must not call `erase` meanwhile; `abandoning` keeps them from it.
        while (first_ != nullptr) {
            PlatformObject* object = first_;
            first_ = object->next_;
            delete object;
        }
    }

private:
    PlatformObject* first_ = nullptr;
};

// True while ~ProcessSensors deletes what a process still held. The destructors of the platform's
// objects then skip unlinking themselves and releasing sinks and sensors: the sinks' code is gone,
// and a sensor may already have been deleted.
bool abandoning = false;

struct ProcessSensors {
    // These pointers hold no references. ObjectFor adds an object, its destructor removes it, and
    // SensorPlatform::Leave drops a device's whole list.
    std::map<SensorDevice*, std::vector<SimSensor*>> live;   // the live objects of each device
    // Holds no references either; a manager enters in its constructor and leaves in its
    // destructor.
    std::vector<SimManager*> managers;
    HeldObjects objects;

    ProcessSensors() = default;
    ProcessSensors(const ProcessSensors&) = delete;
    ProcessSensors& operator=(const ProcessSensors&) = delete;
    ~ProcessSensors()
    {
        // The flag must be set before the first deletion and reset afterwards, since objects of
        // other processes still need their normal clean-up.
        abandoning = true;
        objects.DeleteAll();
        abandoning = false;
    }
};

// Set on the threads that deliver events, so that a pause can be limited to them; other threads
// keep the default of false.
struct PlatformThreadTag {
    bool platform = false;
};

ProcessSensors& Held(Process& process) { return process.extensions.Get<ProcessSensors>(); }

// "0x%08X", written out by hand into `text`: every delivered report is journalled with its result.
struct HexText {
    explicit HexText(HRESULT value)
    {
        // Unsigned, so that the shift brings in zeros for a failure code, whose top bit is set.
        unsigned rest = static_cast<unsigned>(value);
        // Fills the eight digits from the right: for E_FAIL, 0x80004005, text[9] gets the last 5
        // and text[2] the 8.
        for (int i = 9; i >= 2; --i) {
            text[i] = "0123456789ABCDEF"[rest & 0xF];
            rest >>= 4;
        }
    }
    // The text has no terminating zero, hence the explicit length. The view points into this
    // object and must not outlive it.
    std::string_view View() const { return {text, sizeof(text)}; }
    char text[10] = {'0', 'x'};
};

}  // namespace

// The state behind SensorPlatform. Devices sit behind pointers so that their addresses survive
// growth of the list: sensor objects, the `live` maps and queued calls keep plain pointers to
// them.
struct SensorPlatform::State {
    std::vector<std::unique_ptr<SensorDevice>> devices;
    std::vector<SensorPause> pauses;
    int pausedThreads = 0;
    int callbacksInFlight = 0;
};

namespace {

SensorPlatform& Platform() { return SensorPlatform::Of(M()); }

// Stops the calling thread here if a pause point says so.
void PausePoint(const char* call)
{
    auto& state = Platform().state();
    if (state.pauses.empty()) {
        return;
    }
    Thread* self = Self();
    bool platformThread = self->extensions.Get<PlatformThreadTag>().platform;
    for (auto it = state.pauses.begin(); it != state.pauses.end(); ++it) {
        if (it->call != call || (it->platformThreadsOnly && !platformThread)) {
            continue;
        }
        // A pause with a skip of 2 lets two matching calls through and stops the third. A call
        // that is let through does not go on to later pauses.
        if (it->skip > 0) {
            --it->skip;
            return;
        }
        // The condition is copied out because the next line destroys the pause that holds it.
        std::function<bool()> until = it->until;
        // Removed before the thread blocks, so that other threads passing the same point meanwhile
        // are not stopped by it too, and so that the iterator is not used after the list may have
        // changed.
        state.pauses.erase(it);
        ++state.pausedThreads;
        if (until) {
            Block(self, until, UINT64_MAX);
        } else {
            // Without a condition the thread still goes through Block, but with a wait whose
            // condition already holds.
            Block(self, [] { return true; }, UINT64_MAX);
        }
        --state.pausedThreads;
        return;
    }
}

// Calls into one sink that run now, by thread, so that replacing the sink can wait for the
// calls on other threads.
struct InFlight {
    // One entry for each running call. Leave takes out a single entry, so a thread that entered
    // twice stays listed until it has left twice.
    std::vector<Thread*> threads;

    // The asking thread's own calls do not count: a sink that replaces itself from inside its
    // callback would otherwise wait for that callback to end, which it never could.
    bool OthersThan(Thread* self) const
    {
        return std::any_of(threads.begin(), threads.end(), [self](Thread* t) { return t != self; });
    }
    void Enter() { threads.push_back(Self()); }
    void Leave()
    {
        auto found = std::find(threads.begin(), threads.end(), Self());
        if (found != threads.end()) {
            threads.erase(found);
        }
    }
};

void WaitForCallsOnOtherThreads(const InFlight& inFlight)
{
    Thread* self = Self();
    if (inFlight.OthersThan(self)) {
        // The condition is worked out anew from the live list, which is captured by reference, so
        // the object that owns `inFlight` must exist until the wait is over.
        Block(self, [&inFlight, self] { return !inFlight.OthersThan(self); }, UINT64_MAX);
    }
}

// A snapshot: the values, their precision and the number of readable axes are copied from the
// device, so later changes to the device do not alter a report that a program kept.
class SimReport : public SimObject<ISensorDataReport>, public PlatformObject {
public:
    SimReport(const SensorDevice& device, double x, double y, double z)
        : SimObject("ISensorDataReport", IID_ISensorDataReport),
          precision_(device.precision),
          readable_(device.readableComponents)
    {
        values_[0] = x;
        values_[1] = y;
        values_[2] = z;
        Held(Owner()).objects.insert(this);
    }
    ~SimReport() override
    {
        // While the process's objects are being abandoned, the list is walked by DeleteAll and
        // must not be changed from here.
        if (!abandoning) {
            Held(Owner()).objects.erase(this);
        }
    }

    HRESULT STDMETHODCALLTYPE GetTimestamp(SYSTEMTIME*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetSensorValue(REFPROPERTYKEY key, PROPVARIANT* value) override
    {
        PausePoint("ISensorDataReport::GetSensorValue");
        if (value == nullptr) {
            return E_POINTER;
        }
        // Emptied before the first failure past the null check, so a caller may clear the value
        // whatever the result.
        PropVariantInit(value);
        int component = -1;
        const PROPERTYKEY* keys[] = {&sensorids::ACCELERATION_X_G, &sensorids::ACCELERATION_Y_G,
                                     &sensorids::ACCELERATION_Z_G};
        for (int i = 0; i < 3; ++i) {
            if (IsEqualPropertyKey(key, *keys[i])) {
                component = i;
                break;
            }
        }
        // Covers an unknown key, which leaves -1, and an axis that the device does not offer: with
        // two readable components x and y can be read and z is not found.
        if (component < 0 || component >= readable_) {
            return E_ELEMENT_NOT_FOUND;
        }
        // The axis letter goes along as the detail, so a failure can be aimed at one axis:
        // component 1 passes "y".
        if (M().ShouldFail("ISensorDataReport::GetSensorValue", std::string_view(&"xyz"[component], 1))) {
            return E_FAIL;
        }
        // The type of the value depends on the device, so a program has to look at `vt` before it
        // picks the field.
        if (precision_ == SensorPrecision::Double) {
            value->vt = VT_R8;
            value->dblVal = values_[component];
        } else {
            value->vt = VT_R4;
            value->fltVal = static_cast<float>(values_[component]);
        }
        // PropVariantInit has reset the value, so the mark goes in after it. Mark and count belong
        // together: PropVariantClear counts down only when it finds the mark.
        value->wReserved1 = VALUE_MARK;
        CountComObject(CurrentProcess(), VALUE_LEAK_NAME, +1);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetSensorValues(IPortableDeviceKeyCollection*, IPortableDeviceValues**) override
    {
        return E_NOTIMPL;
    }

private:
    SensorPrecision precision_;
    int readable_;
    double values_[3];
};

// One process's view of a device. It reads the device's current state and values directly, but has
// its own sink, its own connection and its own list of running calls.
class SimSensor : public SimObject<ISensor>, public PlatformObject {
public:
    SimSensor(SensorDevice& device, Process& process)
        : SimObject("ISensor", IID_ISensor), device_(&device), process_(&process)
    {
        // This covers the clean-up list only; ObjectFor enters the object in `live`.
        Held(process).objects.insert(this);
    }

    ~SimSensor() override
    {
        if (abandoning) {
            return;
        }
        Held(*process_).objects.erase(this);
        auto& live = Held(*process_).live;
        auto found = live.find(device_);
        // The device's list may be missing, because SensorPlatform::Leave drops it while programs
        // still hold the objects.
        if (found != live.end()) {
            auto& objects = found->second;
            objects.erase(std::remove(objects.begin(), objects.end(), this), objects.end());
            if (objects.empty()) {
                live.erase(found);
            }
        }
        if (sink_ != nullptr) {
            ISensorEvents* sink = sink_;
            // Cleared before the release, since releasing the last reference runs the program's
            // code.
            sink_ = nullptr;
            sink->Release();
        }
    }

    SensorDevice& Device() const { return *device_; }
    ISensorEvents* Sink() const { return sink_; }
    InFlight& Calls() { return calls_; }
    // Cannot be undone. When the device returns, ObjectFor finds no live object for it and makes a
    // new one, while this one stays disconnected.
    void Disconnect() { connected_ = false; }

    HRESULT STDMETHODCALLTYPE GetID(SENSOR_ID* id) override
    {
        PausePoint("ISensor::GetID");
        if (id == nullptr) {
            return E_POINTER;
        }
        // A failure set on the device comes first, before M().ShouldFail is asked, so such a call
        // does not reach the machine's failure rules.
        if (FAILED(device_->getIdResult)) {
            return device_->getIdResult;
        }
        if (M().ShouldFail("ISensor::GetID", device_->name)) {
            return E_FAIL;
        }
        *id = device_->id;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetCategory(SENSOR_CATEGORY_ID* category) override
    {
        if (category == nullptr) {
            return E_POINTER;
        }
        *category = device_->type == sensorids::TYPE_AMBIENT_LIGHT ? sensorids::CATEGORY_LIGHT
                                                                    : sensorids::CATEGORY_MOTION;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetType(SENSOR_TYPE_ID* type) override
    {
        PausePoint("ISensor::GetType");
        if (type == nullptr) {
            return E_POINTER;
        }
        if (FAILED(device_->getTypeResult)) {
            return device_->getTypeResult;
        }
        if (M().ShouldFail("ISensor::GetType", device_->name)) {
            return E_FAIL;
        }
        *type = device_->type;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetFriendlyName(BSTR* friendlyName) override
    {
        if (friendlyName == nullptr) {
            return E_POINTER;
        }
        *friendlyName = SysAllocString(Widen(device_->name).c_str());
        return *friendlyName != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE GetProperty(REFPROPERTYKEY, PROPVARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProperties(IPortableDeviceKeyCollection*, IPortableDeviceValues**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSupportedDataFields(IPortableDeviceKeyCollection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetProperties(IPortableDeviceValues*, IPortableDeviceValues**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SupportsDataField(REFPROPERTYKEY, VARIANT_BOOL*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetState(SensorState* state) override
    {
        if (state == nullptr) {
            return E_POINTER;
        }
        *state = connected_ ? device_->state : SENSOR_STATE_ERROR;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetData(ISensorDataReport** report) override
    {
        PausePoint("ISensor::GetData");
        if (report == nullptr) {
            return E_POINTER;
        }
        *report = nullptr;
        TakeTime("ISensor::GetData");
        // The connection belongs to this object, so the test comes before the device's own
        // results: after a departure the answer is the same whatever the device is set to return.
        if (!connected_) {
            return E_DEVICE_NOT_CONNECTED;
        }
        if (FAILED(device_->getDataResult)) {
            return device_->getDataResult;
        }
        if (device_->state != SENSOR_STATE_READY || M().ShouldFail("ISensor::GetData", device_->name)) {
            return E_DEVICE_NOT_READY;
        }
        *report = new SimReport(*device_, device_->x, device_->y, device_->z);
        // Counts successful reads only, over all processes, as the device is shared.
        ++device_->dataReads;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SupportsEvent(REFGUID, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEventInterest(GUID**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventInterest(GUID*, ULONG) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE SetEventSink(ISensorEvents* events) override
    {
        PausePoint("ISensor::SetEventSink");
        TakeTime("ISensor::SetEventSink");
        // The device's set result applies to setting a sink and not to removing one with null.
        // Removing can still fail through ShouldFail below, which then gets an empty detail in
        // place of the device's name.
        if (events != nullptr && FAILED(device_->setEventSinkResult)) {
            return device_->setEventSinkResult;
        }
        if (M().ShouldFail("ISensor::SetEventSink", events != nullptr ? std::string_view(device_->name) : std::string_view())) {
            return E_FAIL;
        }
        // In this mode no call to the old sink is still running on another thread when it is
        // replaced. Otherwise a delivery that took the old sink earlier may still call it after
        // this method has returned.
        if (Platform().setEventSinkWaits) {
            WaitForCallsOnOtherThreads(calls_);
        }
        // Read after the wait, as another thread may have replaced the sink in the meantime.
        ISensorEvents* previous = sink_;
        if (events != nullptr) {
            // What the program did before it set the sink is seen by the calls into the sink.
            tsan::Release(events);
            events->AddRef();
        }
        sink_ = events;
        if (events != nullptr) {
            M().journal.Add("sensor subscribe", {{"id", device_->name}});
        } else if (previous != nullptr) {
            M().journal.Add("sensor unsubscribe", {{"id", device_->name}});
        }
        // The old sink goes last. Setting the same sink again thus never drops its count to zero,
        // and code run by the release already finds the new sink in place.
        if (previous != nullptr) {
            previous->Release();
        }
        return S_OK;
    }

private:
    SensorDevice* device_;
    Process* process_;
    // Holds one reference, taken in SetEventSink and given back there or in the destructor.
    ISensorEvents* sink_ = nullptr;
    bool connected_ = true;
    InFlight calls_;
};

// An object of the device for the calling process: a new one each time, or, in the kinder order,
// the one the process still holds. The caller gets a reference of its own.
SimSensor* ObjectFor(SensorDevice& device)
{
    Process& process = CurrentProcess();
    auto& live = Held(process).live;
    auto found = live.find(&device);
    // The front object is the oldest the process still has for this device. The list holds no
    // references, so the caller's has to be added.
    if (found != live.end() && !found->second.empty() && Platform().oneObjectPerDevice) {
        found->second.front()->AddRef();
        return found->second.front();
    }
    // The first reference of the new object is the caller's. The list entry holds none, so the
    // object ends when the program lets go of it.
    auto* sensor = new SimSensor(device, process);
    live[&device].push_back(sensor);
    return sensor;
}

// Takes over one reference on each sensor it is given, as ObjectFor returned them, and gives them
// back in its destructor.
class SimCollection : public SimObject<ISensorCollection>, public PlatformObject {
public:
    explicit SimCollection(std::vector<SimSensor*> sensors)
        : SimObject("ISensorCollection", IID_ISensorCollection), sensors_(std::move(sensors))
    {
        Held(Owner()).objects.insert(this);
    }
    ~SimCollection() override
    {
        // When the process is abandoned, the sensors are deleted through the same list, perhaps
        // before this collection, so they must not be touched here.
        if (abandoning) {
            return;
        }
        Held(Owner()).objects.erase(this);
        for (SimSensor* sensor : sensors_) {
            sensor->Release();
        }
    }

    HRESULT STDMETHODCALLTYPE GetAt(ULONG index, ISensor** sensor) override
    {
        if (sensor == nullptr) {
            return E_POINTER;
        }
        *sensor = nullptr;
        if (index >= sensors_.size()) {
            return E_INVALIDARG;
        }
        if (M().ShouldFail("ISensorCollection::GetAt")) {
            return E_OUTOFMEMORY;
        }
        // The caller gets a reference of its own, so a sensor outlives the collection it came
        // from.
        sensors_[index]->AddRef();
        *sensor = sensors_[index];
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetCount(ULONG* count) override
    {
        if (count == nullptr) {
            return E_POINTER;
        }
        if (M().ShouldFail("ISensorCollection::GetCount")) {
            return E_FAIL;
        }
        *count = static_cast<ULONG>(sensors_.size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Add(ISensor*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Remove(ISensor*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveByID(REFSENSOR_ID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clear() override { return E_NOTIMPL; }

private:
    std::vector<SimSensor*> sensors_;
};

class SimManager : public SimObject<ISensorManager>, public PlatformObject {
public:
    SimManager() : SimObject("ISensorManager", IID_ISensorManager), process_(&CurrentProcess())
    {
        Held(*process_).managers.push_back(this);
        Held(*process_).objects.insert(this);
    }
    ~SimManager() override
    {
        if (abandoning) {
            return;
        }
        Held(*process_).objects.erase(this);
        auto& managers = Held(*process_).managers;
        managers.erase(std::remove(managers.begin(), managers.end(), this), managers.end());
        if (sink_ != nullptr) {
            ISensorManagerEvents* sink = sink_;
            sink_ = nullptr;
            sink->Release();
        }
    }

    ISensorManagerEvents* Sink() const { return sink_; }
    InFlight& Calls() { return calls_; }

    // Overridden to let a test stop a thread just before the reference is dropped, while the
    // manager still exists.
    ULONG STDMETHODCALLTYPE Release() override
    {
        PausePoint("ISensorManager::Release");
        return SimObject::Release();
    }

    HRESULT STDMETHODCALLTYPE GetSensorsByCategory(REFSENSOR_CATEGORY_ID, ISensorCollection** found) override
    {
        if (found != nullptr) {
            *found = nullptr;
        }
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetSensorsByType(REFSENSOR_TYPE_ID type, ISensorCollection** found) override
    {
        PausePoint("ISensorManager::GetSensorsByType");
        if (found == nullptr) {
            return E_POINTER;
        }
        *found = nullptr;
        TakeTime("ISensorManager::GetSensorsByType");
        if (M().ShouldFail("ISensorManager::GetSensorsByType")) {
            return E_FAIL;
        }
        std::vector<SimSensor*> sensors;
        // A device that is known but not present is passed over. Unless one object per device is
        // set, each search makes new objects, so two searches give two objects for the same
        // device.
        for (auto& device : Platform().state().devices) {
            if (device->present && device->type == type) {
                sensors.push_back(ObjectFor(*device));
            }
        }
        // No match is an error and not an empty collection, so a collection handed out here holds
        // at least one sensor.
        if (sensors.empty()) {
            return E_ELEMENT_NOT_FOUND;
        }
        *found = new SimCollection(std::move(sensors));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetSensorByID(REFSENSOR_ID id, ISensor** sensor) override
    {
        if (sensor == nullptr) {
            return E_POINTER;
        }
        *sensor = nullptr;
        for (auto& device : Platform().state().devices) {
            // The reference from ObjectFor passes straight to the caller.
            if (device->present && device->id == id) {
                *sensor = ObjectFor(*device);
                return S_OK;
            }
        }
        return E_ELEMENT_NOT_FOUND;
    }

    HRESULT STDMETHODCALLTYPE SetEventSink(ISensorManagerEvents* events) override
    {
        PausePoint("ISensorManager::SetEventSink");
        TakeTime("ISensorManager::SetEventSink");
        if (M().ShouldFail("ISensorManager::SetEventSink")) {
            return E_FAIL;
        }
        // Same order as in the sensor's SetEventSink: wait, read the old sink, reference the new
        // one, swap, then release the old one.
        if (Platform().setEventSinkWaits) {
            WaitForCallsOnOtherThreads(calls_);
        }
        ISensorManagerEvents* previous = sink_;
        if (events != nullptr) {
            tsan::Release(events);
            events->AddRef();
        }
        sink_ = events;
        // Journalled on each successful call, even when null is set and there was no sink; the
        // sensor's method stays silent in that case.
        M().journal.Add("sensor manager-sink", {{"set", events != nullptr ? "1" : "0"}});
        if (previous != nullptr) {
            previous->Release();
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RequestPermissions(HWND, ISensorCollection* sensors, BOOL modal) override
    {
        // Stays 0 without a collection, or when GetCount fails, so the journal always has a
        // number.
        ULONG count = 0;
        if (sensors != nullptr) {
            sensors->GetCount(&count);
        }
        M().journal.Add("sensor permissions", {{"count", std::to_string(count)}, {"modal", modal ? "1" : "0"}});
        TakeTime("ISensorManager::RequestPermissions");
        // No permission is changed here; the answer is whatever the platform was set to give.
        return Platform().permissionsResult;
    }

private:
    Process* process_;
    ISensorManagerEvents* sink_ = nullptr;
    InFlight calls_;
};

void NoteCallback(const char* method, const SensorDevice& device, HRESULT result)
{
    constexpr std::string_view EVENT = "sensor callback";
    // Asked first, so that an omitted event costs no formatting.
    if (M().journal.Omits(EVENT)) {
        return;
    }
    // The HexText is a temporary that lives until the end of this statement, so its view holds
    // during the call but must not be kept beyond it.
    M().journal.AddTexts(EVENT, {{"method", method}, {"id", device.name}, {"hr", HexText(result).View()}});
}

// Marks the calling thread, so it has to run on the delivering thread itself and before the first
// pause point there.
void MarkPlatformThread() { Self()->extensions.Get<PlatformThreadTag>().platform = true; }

// A call to the sink of a sensor, as plain data: a stream of reports goes through the workers
// without a heap allocation for each.
struct SensorCallArgs {
    double x = 0, y = 0, z = 0;
    SensorState state = SENSOR_STATE_NOT_AVAILABLE;
    SENSOR_ID id{};
};
using SensorCallFunction = HRESULT (*)(ISensorEvents* sink, SimSensor* sensor, const SensorCallArgs& args);

// Carries references without owning them in the C++ sense: DeliverToSensor adds one on the sensor
// and one on `taken`, and RunSensorCall gives them back. A copy adds none, so a call must be run
// exactly once.
struct SensorCall {
    SimSensor* sensor = nullptr;   // none: the worker's call is `call` instead
    const char* method = nullptr;
    // Null means that the sink is to be read from the sensor when the call runs.
    ISensorEvents* taken = nullptr;
    SensorCallFunction function = nullptr;
    SensorCallArgs args;
};

void RunSensorCall(const SensorCall& work);

// The platform threads of one process that deliver events. A call goes to a thread that waits
// for work when there is one and to a new thread otherwise, so calls still run side by side when
// one of them blocks, as on the platform's own pool, while a long stream of reports reuses a few
// threads instead of starting one each. Waiting threads end with their process.
struct DeliveryWorker {
    // True only between calls. Clearing it both claims the worker and fulfils the condition its
    // thread waits for.
    bool waiting = false;
    std::function<void()> call;
    SensorCall sensorCall;
};

struct DeliveryPool {
    std::vector<std::unique_ptr<DeliveryWorker>> workers;   // in the order they were started
};

// The oldest waiting thread of `process`: it comes first in the scheduling order, so calls made
// one after the other start in the order they were made, as they did on threads started one by
// one. Null when none waits.
DeliveryWorker* WaitingWorker(Process& process)
{
    for (auto& worker : process.extensions.Get<DeliveryPool>().workers) {
        if (worker->waiting) {
            // Cleared here and not by the worker, so that a second call made before the thread
            // runs does not pick the same slot and overwrite the first. The caller must fill the
            // slot before that thread gets its turn.
            worker->waiting = false;
            return worker.get();
        }
    }
    return nullptr;
}

DeliveryWorker* NewWorker(Process& process)
{
    auto& workers = process.extensions.Get<DeliveryPool>().workers;
    // A new worker does not count as waiting, so nobody else can claim it before its first call is
    // in place.
    workers.push_back(std::make_unique<DeliveryWorker>());
    return workers.back().get();
}

// Starts the thread of a new worker, once its first call is in place.
void StartWorker(Process& process, DeliveryWorker* worker)
{
    StartPlatformThread(process, [worker] {
        MarkPlatformThread();
        for (;;) {
            // A set sensor marks a sensor call; otherwise `call` holds the work.
            if (worker->sensorCall.sensor != nullptr) {
                SensorCall next = worker->sensorCall;
                // The slot is emptied before the call runs. A sensor left in it would make the
                // loop take the next general call for a sensor call.
                worker->sensorCall = SensorCall();
                RunSensorCall(next);
            } else {
                // Moved into a local, so that whatever the function holds is destroyed before the
                // thread waits again.
                std::function<void()> next = std::move(worker->call);
                worker->call = nullptr;
                next();
            }
            // Set only once the call has returned: a worker whose callback blocks is not offered,
            // and further calls go to other threads.
            worker->waiting = true;
            Block(Self(), [worker] { return !worker->waiting; }, UINT64_MAX);
        }
    });
}

// Hands a call to the oldest waiting worker of `process`, or to a new one whose thread starts once
// `place` has put the call in place.
template <typename Place>
void RunOnWorker(Process& process, Place place)
{
    if (DeliveryWorker* worker = WaitingWorker(process)) {
        place(*worker);
        return;
    }
    DeliveryWorker* worker = NewWorker(process);
    // The order matters: the thread looks at its slot as soon as it starts and would find no call
    // in it.
    place(*worker);
    StartWorker(process, worker);
}

void RunOnPlatformThread(Process& process, std::function<void()> call)
{
    // The capture by reference is enough, as RunOnWorker fills the slot before it returns.
    RunOnWorker(process, [&call](DeliveryWorker& worker) { worker.call = std::move(call); });
}

void RunOnPlatformThread(Process& process, const SensorCall& call)
{
    RunOnWorker(process, [&call](DeliveryWorker& worker) { worker.sensorCall = call; });
}

// Calls `call` on the sink of `sensor` on a platform thread of `process`. The platform keeps a
// reference on the sensor from now until the call has returned, and one on the sink the sensor
// has now (or, in the kinder order, has when the call is made).
void DeliverToSensor(Process& process, SimSensor* sensor, const char* method, SensorCallFunction function,
                     const SensorCallArgs& args)
{
    // Decides which sink gets the event when the program replaces it between now and the call: the
    // one set now, or in the other mode the one set when the worker runs.
    const bool takeSinkNow = !Platform().setEventSinkWaits;
    ISensorEvents* taken = takeSinkNow ? sensor->Sink() : nullptr;
    // Without a sink now there is nobody to call, so no worker is used. In the other mode the call
    // is queued all the same, since a sink may be set before it runs.
    if (takeSinkNow && taken == nullptr) {
        return;
    }
    if (taken != nullptr) {
        taken->AddRef();
    }
    // Keeps the sensor alive while the call is queued, even if the program lets go of it.
    // RunSensorCall gives the reference back.
    sensor->AddRef();
    SensorCall call;
    call.sensor = sensor;
    call.method = method;
    call.taken = taken;
    call.function = function;
    call.args = args;
    RunOnPlatformThread(process, call);
}

void RunSensorCall(const SensorCall& work)
{
    // Pauses before the sink is looked up, so a sink replaced or removed during the pause is
    // respected when none was taken in advance.
    PausePoint("deliver");
    SimSensor* sensor = work.sensor;
    ISensorEvents* sink = work.taken;
    if (sink == nullptr) {
        sink = sensor->Sink();
        if (sink != nullptr) {
            // Gives this path the same reference that DeliverToSensor adds to a sink taken early,
            // so the one Release below fits both.
            sink->AddRef();
        }
    }
    if (sink != nullptr) {
        auto& state = Platform().state();
        // No pause lies between reading the sink and entering, so a SetEventSink that waits either
        // sees this call or has already changed the sink.
        sensor->Calls().Enter();
        ++state.callbacksInFlight;
        // The counterpart of tsan::Release in SetEventSink: what the program wrote before it set
        // the sink counts as done before this callback.
        tsan::Acquire(sink);
        HRESULT result = work.function(sink, sensor, work.args);
        --state.callbacksInFlight;
        sensor->Calls().Leave();
        // Noted after the call has left, while the reference still keeps the sensor and so its
        // device pointer at hand.
        NoteCallback(work.method, sensor->Device(), result);
        sink->Release();
    }
    // Last, because this may be the final reference and destroy the sensor.
    sensor->Release();
}

// Calls `visit` for each process that runs, in the machine's order. Delivering events starts
// threads but no processes, so the list does not change while it is walked.
template <typename Visit>
void ForEachLiveProcess(Visit visit)
{
    auto& processes = M().state().processes;
    for (size_t i = 0; i < processes.size(); ++i) {
        Process* process = processes[i].get();
        // Passes over processes that have ended and those without a main thread.
        if (!process->ended && process->mainThread != nullptr) {
            visit(*process);
        }
    }
}

// A separate list, which stays valid whatever happens to the machine's own; it costs an
// allocation, which Report avoids by walking in place.
std::vector<Process*> LiveProcesses()
{
    std::vector<Process*> result;
    ForEachLiveProcess([&result](Process& process) { result.push_back(&process); });
    return result;
}

// OnLeave gets only the identifier, as the sensor's device is gone by then.
HRESULT CallOnLeave(ISensorEvents* sink, SimSensor*, const SensorCallArgs& args) { return sink->OnLeave(args.id); }

HRESULT CallOnStateChanged(ISensorEvents* sink, SimSensor* sensor, const SensorCallArgs& args)
{
    return sink->OnStateChanged(sensor, args.state);
}

HRESULT CallOnDataUpdated(ISensorEvents* sink, SimSensor* sensor, const SensorCallArgs& args)
{
    // Made from the values sent along with the call and not from the device, so reports that queue
    // up each keep their own numbers.
    auto* report = new SimReport(sensor->Device(), args.x, args.y, args.z);
    HRESULT result = sink->OnDataUpdated(sensor, report);
    // Gives up the platform's reference; the report lives on if the program added one in its
    // callback.
    report->Release();
    return result;
}

// Tells the managers of the running processes that a device is there. It only queues the calls:
// sensor objects are made later, on the platform threads.
void Announce(SensorDevice& device)
{
    const bool takeSinkNow = !Platform().setEventSinkWaits;
    for (Process* process : LiveProcesses()) {
        for (SimManager* manager : Held(*process).managers) {
            ISensorManagerEvents* taken = manager->Sink();
            // A manager without a sink now is skipped in both modes, so a sink set after the
            // arrival does not hear of it. This differs from DeliverToSensor, which queues in the
            // other mode.
            if (taken == nullptr) {
                continue;
            }
            if (takeSinkNow) {
                taken->AddRef();
            } else {
                // Null tells the queued call to read the sink when it runs.
                taken = nullptr;
            }
            // Keeps the manager alive until the queued call has run; the call's last line gives
            // this back.
            manager->AddRef();
            SensorDevice* target = &device;
            // The device pointer stays good while the call waits, because devices that leave are
            // only marked as absent and not removed from the platform's list.
            RunOnPlatformThread(*process, [manager, target, taken] {
                PausePoint("deliver");
                ISensorManagerEvents* sink = taken;
                if (sink == nullptr) {
                    sink = manager->Sink();
                    if (sink != nullptr) {
                        sink->AddRef();
                    }
                }
                // The device may have left again before this call ran. The sink is then released
                // without being called, so no sensor object is made for an absent device.
                if (sink != nullptr && !target->present) {
                    sink->Release();
                    sink = nullptr;
                }
                if (sink != nullptr) {
                    auto& state = Platform().state();
                    // Runs on a thread of the receiving process, so the object is made for that
                    // process and enters its `live` list.
                    SimSensor* sensor = ObjectFor(*target);
                    manager->Calls().Enter();
                    ++state.callbacksInFlight;
                    tsan::Acquire(sink);
                    HRESULT result = sink->OnSensorEnter(sensor, target->state);
                    --state.callbacksInFlight;
                    manager->Calls().Leave();
                    NoteCallback("OnSensorEnter", *target, result);
                    sink->Release();
                    // The platform's own reference; a program that wants to keep the sensor has to
                    // add one inside OnSensorEnter.
                    sensor->Release();
                }
                manager->Release();
            });
        }
    }
}

void InstallSensorPlatform(Machine& machine)
{
    // The Sensor API came with Windows 7: before, its class is not registered.
    if (!machine.config.WindowsAtLeast(6, 1)) {
        machine.RegisterComClass(sensorids::CLSID_SensorManager, [](REFIID, void**) { return REGDB_E_CLASSNOTREG; });
        return;
    }
    machine.RegisterComClass(sensorids::CLSID_SensorManager, [](REFIID riid, void** object) -> HRESULT {
        auto* manager = new SimManager();
        // On success the caller gets a reference from QueryInterface, and the release below drops
        // the one from creation. When the interface is not supported, that same release destroys
        // the manager.
        HRESULT result = manager->QueryInterface(riid, object);
        manager->Release();
        return result;
    });
}

MachineSetup sensorPlatformSetup(&InstallSensorPlatform);

}  // namespace

SensorPlatform::SensorPlatform() : state_(std::make_unique<State>()) {}
SensorPlatform::~SensorPlatform() = default;

SensorPlatform& SensorPlatform::Of(Machine& machine) { return machine.extensions.Get<SensorPlatform>(); }

void SensorPlatform::RemoveManagerClass()
{
    // Replaces the class's factory, so further creations fail. Managers that already exist go on
    // working.
    M().RegisterComClass(sensorids::CLSID_SensorManager, [](REFIID, void**) { return REGDB_E_CLASSNOTREG; });
}

// Adds the device without telling anyone, whether or not it is present; Arrive is the way that
// announces it. The returned reference stays valid as more devices are added.
SensorDevice& SensorPlatform::Add(SensorDevice device)
{
    state_->devices.push_back(std::make_unique<SensorDevice>(std::move(device)));
    return *state_->devices.back();
}

SensorDevice& SensorPlatform::Arrive(SensorDevice device)
{
    device.present = true;
    SensorDevice& added = Add(std::move(device));
    Announce(added);
    return added;
}

void SensorPlatform::Return(const std::string& name)
{
    SensorDevice& device = Device(name);
    // Set before the announcement, whose calls drop the event for an absent device. Objects from
    // before the departure stay disconnected, so programs get new ones.
    device.present = true;
    Announce(device);
}

void SensorPlatform::Leave(const std::string& name)
{
    SensorDevice& device = Device(name);
    // Marked absent first, so that an arrival still queued for this device is dropped and searches
    // no longer find it.
    device.present = false;
    for (Process* process : LiveProcesses()) {
        auto& live = Held(*process).live;
        auto found = live.find(&device);
        if (found == live.end()) {
            continue;
        }
        // The list is taken out before the events go off. From here on, reports and state changes
        // do not reach these objects, and a device that returns starts with an empty list.
        std::vector<SimSensor*> objects = std::move(found->second);
        live.erase(found);
        SensorCallArgs args;
        args.id = device.id;
        for (SimSensor* sensor : objects) {
            // Disconnected before OnLeave is queued, so a program that reads from the sensor in
            // that callback or earlier already gets the error for a missing device.
            sensor->Disconnect();
            DeliverToSensor(*process, sensor, "OnLeave", &CallOnLeave, args);
        }
    }
}

void SensorPlatform::ChangeState(const std::string& name, SensorState newState)
{
    SensorDevice& device = Device(name);
    // The new state shows in GetState at once, before the callbacks run. A state equal to the old
    // one is announced as well.
    device.state = newState;
    for (Process* process : LiveProcesses()) {
        auto& live = Held(*process).live;
        auto found = live.find(&device);
        if (found == live.end()) {
            continue;
        }
        SensorCallArgs args;
        args.state = newState;
        // Walks a copy, so the loop does not depend on the list staying as it is.
        for (SimSensor* sensor : std::vector<SimSensor*>(found->second)) {
            DeliverToSensor(*process, sensor, "OnStateChanged", &CallOnStateChanged, args);
        }
    }
}

void SensorPlatform::Report(const std::string& name, double x, double y, double z)
{
    SensorDevice& device = Device(name);
    // Stored for GetData, which reads the device, while the callbacks get their own copy in
    // `args`. With two quick reports, the first callback still delivers the first values, although
    // GetData already returns the second.
    device.x = x;
    device.y = y;
    device.z = z;
    SensorCallArgs args;
    args.x = x;
    args.y = y;
    args.z = z;
    // Walked in place: delivering only queues the calls, so the lists of live objects stay as
    // they are until the platform threads run.
    ForEachLiveProcess([&device, &args](Process& process) {
        auto& live = Held(process).live;
        auto found = live.find(&device);
        if (found == live.end()) {
            return;
        }
        for (SimSensor* sensor : found->second) {
            DeliverToSensor(process, sensor, "OnDataUpdated", &CallOnDataUpdated, args);
        }
    });
}

// Finds a device by name, present or not; of two with the same name, the one added first wins. An
// unknown name ends in Fatal, so callers need no check.
SensorDevice& SensorPlatform::Device(const std::string& name)
{
    for (auto& device : state_->devices) {
        if (device->name == name) {
            return *device;
        }
    }
    Fatal("no sensor device named " + name);
}

// A pause works once and is then gone; to stop two calls, add two.
void SensorPlatform::PauseAt(SensorPause pause) { state_->pauses.push_back(std::move(pause)); }
bool SensorPlatform::Paused() const { return state_->pausedThreads > 0; }
int SensorPlatform::CallbacksInFlight() const { return state_->callbacksInFlight; }

// Adds up the references on the process's objects for the device, including those of collections
// and queued calls. Objects dropped by Leave no longer count.
ULONG SensorPlatform::SensorReferences(Process& process, const std::string& name)
{
    auto& live = Held(process).live;
    auto found = live.find(&Device(name));
    ULONG references = 0;
    if (found != live.end()) {
        for (SimSensor* sensor : found->second) {
            references += sensor->References();
        }
    }
    return references;
}

bool SensorPlatform::HasEventSink(Process& process, const std::string& name)
{
    return ObjectsWithSink(process, name) > 0;
}

// Counts the objects, as a process may hold several for one device. After Leave the result is 0,
// even if an old object still has its sink.
int SensorPlatform::ObjectsWithSink(Process& process, const std::string& name)
{
    auto& live = Held(process).live;
    auto found = live.find(&Device(name));
    int count = 0;
    if (found != live.end()) {
        for (SimSensor* sensor : found->second) {
            count += sensor->Sink() != nullptr ? 1 : 0;
        }
    }
    return count;
}

int SensorPlatform::ManagersWithSink(Process& process)
{
    int count = 0;
    for (SimManager* manager : Held(process).managers) {
        count += manager->Sink() != nullptr ? 1 : 0;
    }
    return count;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

HRESULT WINAPI PropVariantClear(PROPVARIANT* value)
{
    if (value == nullptr) {
        return S_OK;
    }
    // Counts back a value that GetSensorValue marked. The type is tested too, so an empty value is
    // not counted whatever its reserved field holds.
    if (value->vt != VT_EMPTY && value->wReserved1 == VALUE_MARK) {
        CountComObject(CurrentProcess(), VALUE_LEAK_NAME, -1);
    }
    switch (value->vt) {
    case VT_BSTR:
        SysFreeString(value->bstrVal);
        break;
    // These three types hold a pointer to task memory in the same place of the union, so one field
    // serves to free them all.
    case VT_LPWSTR:
    case VT_LPSTR:
    case VT_CLSID:
        CoTaskMemFree(value->pwszVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (value->punkVal != nullptr) {
            value->punkVal->Release();
        }
        break;
    default:
        break;
    }
    // Leaves the value empty and without the mark, so clearing it a second time neither frees nor
    // counts anything again.
    PropVariantInit(value);
    return S_OK;
}

}  // extern "C"
