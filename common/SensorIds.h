// Identifiers of the Sensor API that the programs use, from their published values. They are
// defined here because the cross toolchain's import libraries lack some of them.
#pragma once
#include <windows.h>
#include <sensorsapi.h>

#include "common/WmiIds.h"  // ids::IID_IUnknown

namespace ids {

inline constexpr GUID CLSID_SensorManager = {
    0x77A1C827, 0xFCD2, 0x4689, {0x89, 0x15, 0x9D, 0x61, 0x3C, 0xC5, 0xFA, 0x3E}};
inline constexpr GUID IID_ISensorManager = {
    0xBD77DB67, 0x45A8, 0x42DC, {0x8D, 0x00, 0x6D, 0xCF, 0x15, 0xF8, 0x37, 0x7A}};
inline constexpr GUID IID_ISensorManagerEvents = {
    0x9B3B0B86, 0x266A, 0x4AAD, {0xB2, 0x1F, 0xFD, 0xE5, 0x50, 0x10, 0x01, 0xB7}};
inline constexpr GUID IID_ISensorEvents = {
    0x5D8DCC91, 0x4641, 0x47E7, {0xB7, 0xC3, 0xB7, 0x4F, 0x48, 0xA6, 0xC3, 0x91}};
inline constexpr GUID SENSOR_TYPE_ACCELEROMETER_3D = {
    0xC2FB0F5F, 0xE2D2, 0x4C78, {0xBC, 0xD0, 0x35, 0x2A, 0x95, 0x82, 0x81, 0x9D}};

// The acceleration data fields, in g.
inline constexpr GUID SENSOR_DATA_TYPE_ACCELERATION = {
    0x3F8A69A2, 0x07C5, 0x4E48, {0xA9, 0x65, 0xCD, 0x79, 0x7A, 0xAB, 0x56, 0xD5}};
inline constexpr PROPERTYKEY SENSOR_DATA_TYPE_ACCELERATION_X_G = {SENSOR_DATA_TYPE_ACCELERATION, 2};
inline constexpr PROPERTYKEY SENSOR_DATA_TYPE_ACCELERATION_Y_G = {SENSOR_DATA_TYPE_ACCELERATION, 3};
inline constexpr PROPERTYKEY SENSOR_DATA_TYPE_ACCELERATION_Z_G = {SENSOR_DATA_TYPE_ACCELERATION, 4};

}  // namespace ids
