#include "common/AccelerationReport.h"

#include "common/SensorIds.h"

HRESULT ReadAccelerationComponent(ISensorDataReport* report, int axis, float* component, BOOL* floating)
{
    const PROPERTYKEY* const keys[] = {&ids::SENSOR_DATA_TYPE_ACCELERATION_X_G, &ids::SENSOR_DATA_TYPE_ACCELERATION_Y_G,
                                       &ids::SENSOR_DATA_TYPE_ACCELERATION_Z_G};
    if (report == nullptr || axis < 0 || axis > 2) {
        return E_INVALIDARG;
    }
    PROPVARIANT value;
    PropVariantInit(&value);
    const HRESULT result = report->GetSensorValue(*keys[axis], &value);
    if (SUCCEEDED(result)) {
        *component = value.vt == VT_R8 ? static_cast<float>(value.dblVal) : value.fltVal;
        if (floating != nullptr) {
            *floating = value.vt == VT_R4 || value.vt == VT_R8;
        }
    }
    PropVariantClear(&value);
    return result;
}
