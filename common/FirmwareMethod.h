// Firmware method calls over WMI, as the programs make them: one general call on the firmware's
// management object, and the read of the rotation lock built on it.
#pragma once
#include <windows.h>

#include "common/FirmwareInterface.h"

// The firmware's methods and their parameters, by name.
inline constexpr WCHAR FIRMWARE_DEVICE_CONTROL_METHOD[] = L"device_ctrl";   // in: device_id, ctrl_param
inline constexpr WCHAR FIRMWARE_DEVICE_STATUS_METHOD[] = L"device_status";  // in: device_id; out: ctrl_param
inline constexpr WCHAR FIRMWARE_DEVICE_ID_PARAMETER[] = L"device_id";
inline constexpr WCHAR FIRMWARE_CONTROL_PARAMETER[] = L"ctrl_param";

// Devices of the firmware as the programs use them.
constexpr LONG DEVICE_ROTATION_GUARD = 0x00050011;  // "device_ctrl" 0 before a rotation, 1 after
constexpr LONG DEVICE_ROTATION_LOCK = 0x00080023;   // "device_status": locked unless the low word is 0

// The one instance of the management class that the methods run on. WMI object-path escaping
// doubles each backslash of the instance name ACPI\PNP0C14\VANTORWMI_0.
inline constexpr WCHAR FIRMWARE_OBJECT_PATH[] = FIRMWARE_CLASS_NAME L".InstanceName=\"ACPI\\\\PNP0C14\\\\VANTORWMI_0\"";

constexpr int FIRMWARE_NAME_CHARS = 260;
constexpr int FIRMWARE_MAX_PARAMETERS = 2;

// Request and reply of one method call; the caller fills what it uses. outValues[i] is written
// only when output i was read.
struct FirmwareMethodCall {
    WCHAR methodName[FIRMWARE_NAME_CHARS];
    WCHAR inNames[FIRMWARE_MAX_PARAMETERS][FIRMWARE_NAME_CHARS];
    LONG inValues[FIRMWARE_MAX_PARAMETERS];
    WCHAR outNames[FIRMWARE_MAX_PARAMETERS][FIRMWARE_NAME_CHARS];
    LONG outValues[FIRMWARE_MAX_PARAMETERS];
    LONG inCount;   // 0 to 2
    LONG outCount;  // 0 to 2
};

// Bounded copy into one of the record's name fields.
void CopyFirmwareName(WCHAR (&target)[FIRMWARE_NAME_CHARS], const WCHAR* text);

// Executes one method of the firmware's management object over a connection of its own.
// 1 when the method ran and, if outputs were asked for, at least one was read; else 0. The
// calling thread must be in the multithreaded apartment with process security set.
int InvokeFirmwareMethod(FirmwareMethodCall& call);

// Reads the rotation lock: 1 with *locked set (locked unless the firmware's word has its low 16
// bits clear) when the firmware answered, else 0 with *locked untouched. Same thread
// requirements as InvokeFirmwareMethod.
int ReadRotationLock(BOOL* locked);
