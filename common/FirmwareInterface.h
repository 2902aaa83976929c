// What both programs fix about the tablet firmware's WMI interface: where it lives, its
// management class and its event class. The method calls themselves are the agent's
// (agent/Firmware.h).
#pragma once
#include <windows.h>

inline constexpr WCHAR FIRMWARE_NAMESPACE[] = L"\\\\.\\root\\wmi";
#define FIRMWARE_CLASS_NAME L"VantorManagement"
inline constexpr WCHAR FIRMWARE_CLASS[] = FIRMWARE_CLASS_NAME;
inline constexpr WCHAR FIRMWARE_EVENT_QUERY_LANGUAGE[] = L"WQL";
inline constexpr WCHAR FIRMWARE_EVENT_QUERY[] = L"select * from VTWMIEvent";
inline constexpr WCHAR FIRMWARE_EVENT_ID_PROPERTY[] = L"EventID";
