// From one accelerometer reading to an orientation request. The report path (OnDataUpdated,
// StoreAccelerationReport, EvaluateOrientation) runs on the Sensor API's threads: it takes no
// lock, allocates nothing and waits for nothing; its one call into the window system is the post.
#include "agent/Classification.h"

#include "agent/AgentState.h"
#include "agent/SensorIds.h"
#include "agent/Sensors.h"
#include "common/Atomic.h"

namespace {

constexpr int LEVEL_LIMIT = 4;   // 1.3 g or more, or not a number: never classified
constexpr LONG NO_ORIENTATION = -1;

int Magnitude(int level) { return level < 0 ? -level : level; }

float Magnitude(float value) { return value < 0.0f ? -value : value; }

// Drivers deliver single precision (VT_R4); a component in double precision is narrowed to the
// same single-precision value, so both classify alike.
float ComponentOf(const PROPVARIANT& value)
{
    if (value.vt == VT_R8) {
        return static_cast<float>(value.dblVal);
    }
    return value.fltVal;
}

// The axis that dominates gives the target; the other axis, when it leans far enough, gives the
// neighbouring orientation that also counts as reached.
void DecideFromY(int qx, int qy, LONG* target, LONG* alternate)
{
    if (qy == 2 || qy == 3 || (qy == 1 && qx == 0)) {
        *target = DMDO_270;
    } else if (qy == -2 || qy == -3 || (qy == -1 && qx == 0)) {
        *target = DMDO_90;
    }
    if (qx == 1 || qx == 2) {
        *alternate = DMDO_180;
    } else if (qx == -1 || qx == -2) {
        *alternate = DMDO_DEFAULT;
    }
}

void DecideFromX(int qx, int qy, LONG* target, LONG* alternate)
{
    if (qx == 2 || qx == 3 || (qx == 1 && qy == 0)) {
        *target = DMDO_180;
    } else if (qx == -2 || qx == -3 || (qx == -1 && qy == 0)) {
        *target = DMDO_DEFAULT;
    }
    if (qy == 1 || qy == 2) {
        *alternate = DMDO_270;
    } else if (qy == -1 || qy == -2) {
        *alternate = DMDO_90;
    }
}

}  // namespace

int QuantizeAcceleration(float value)
{
    // The single-precision magnitude, widened exactly, against double-precision bounds: 0.4f and
    // 0.6f lie above 0.4 and 0.6, 0.9f and 1.3f below 0.9 and 1.3. NaN fails every comparison.
    const double magnitude = Magnitude(value);
    int level = LEVEL_LIMIT;
    if (magnitude < 0.4) {
        return 0;
    } else if (magnitude < 0.6) {
        level = 1;
    } else if (magnitude < 0.9) {
        level = 2;
    } else if (magnitude < 1.3) {
        level = 3;
    }
    return value > 0.0f ? level : -level;
}

BOOL ClassifyAcceleration(float x, float y, float z, LONG* target, LONG* alternate)
{
    const int qx = QuantizeAcceleration(x);
    const int qy = QuantizeAcceleration(y);
    const int qz = QuantizeAcceleration(z);
    if (Magnitude(qx) == LEVEL_LIMIT || Magnitude(qy) == LEVEL_LIMIT || Magnitude(qz) == LEVEL_LIMIT) {
        return FALSE;
    }
    // Lying flat, face up or down: the screen's own axis must not outweigh both others.
    const bool zLeansLittle = qz == 0 || qz == 1 || qz == 2;
    if (!zLeansLittle && !(Magnitude(qy) > Magnitude(qz) && Magnitude(qx) > Magnitude(qz))) {
        return FALSE;
    }
    LONG chosen = NO_ORIENTATION;
    LONG neighbour = NO_ORIENTATION;
    // An exact tie of the stored magnitudes goes to X.
    if (Magnitude(y) > Magnitude(x)) {
        DecideFromY(qx, qy, &chosen, &neighbour);
    } else {
        DecideFromX(qx, qy, &chosen, &neighbour);
    }
    if (chosen == NO_ORIENTATION) {
        return FALSE;
    }
    *target = chosen;
    *alternate = neighbour;
    return TRUE;
}

void EvaluateOrientation()
{
    if (!AtomicLoad(agent.sessionActive) || AtomicLoad(agent.rotationLocked) || !AtomicLoad(agent.accelValid) ||
        AtomicLoad(agent.defaultOrientationHeld)) {
        return;
    }
    LONG target = NO_ORIENTATION;
    LONG alternate = NO_ORIENTATION;
    if (!ClassifyAcceleration(AtomicLoad(agent.accelX), AtomicLoad(agent.accelY), AtomicLoad(agent.accelZ), &target,
                              &alternate)) {
        return;
    }
    PostMessageW(AtomicLoad(agent.mainWindow), WM_ORIENTATION_REQUEST, static_cast<WPARAM>(target),
                 static_cast<LPARAM>(alternate));
}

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
    const PROPERTYKEY* const keys[] = {&ids::SENSOR_DATA_TYPE_ACCELERATION_X_G, &ids::SENSOR_DATA_TYPE_ACCELERATION_Y_G,
                                       &ids::SENSOR_DATA_TYPE_ACCELERATION_Z_G};
    PROPVARIANT values[3];
    int asked = 0;
    while (asked < 3) {
        PropVariantInit(&values[asked]);
        result = report->GetSensorValue(*keys[asked], &values[asked]);
        ++asked;
        if (FAILED(result)) {
            break;
        }
        const float component = ComponentOf(values[asked - 1]);
        if (asked == 1) {
            AtomicStore(agent.accelX, component);
        } else if (asked == 2) {
            AtomicStore(agent.accelY, component);
        } else {
            AtomicStore(agent.accelValid, TRUE);
            AtomicStore(agent.accelZ, component);
        }
    }
    while (asked > 0) {
        --asked;
        PropVariantClear(&values[asked]);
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

CGSensorEvents::CGSensorEvents(CGSensorManagerEvents* sinkOwner) : refCount(1), owner(sinkOwner)
{
    owner->AddRef();
}

CGSensorEvents::~CGSensorEvents() { owner->Release(); }

void* CGSensorEvents::operator new(size_t size) noexcept { return HeapAlloc(GetProcessHeap(), 0, size); }

void CGSensorEvents::operator delete(void* memory) noexcept { HeapFree(GetProcessHeap(), 0, memory); }

HRESULT STDMETHODCALLTYPE CGSensorEvents::QueryInterface(REFIID riid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualIID(riid, ids::IID_ISensorEvents) || IsEqualIID(riid, ids::IID_IUnknown)) {
        *object = static_cast<ISensorEvents*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CGSensorEvents::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

ULONG STDMETHODCALLTYPE CGSensorEvents::Release()
{
    LONG remaining = InterlockedDecrement(&refCount);
    if (remaining == 0) {
        delete this;
    }
    return static_cast<ULONG>(remaining);
}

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
