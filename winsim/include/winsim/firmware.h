// winsim: the tablet firmware behind WMI, and how tests drive it.
//
// Namespace "\\.\root\wmi" holds the management class "VantorManagement" (one instance,
// InstanceName "ACPI\PNP0C14\VANTORWMI_0") with the methods
//     device_ctrl(device_id, ctrl_param)      -> no outputs; the device keeps ctrl_param
//     device_status(device_id)                -> ctrl_param, the device's value
// (all CIM_SINT32), and the event class "VTWMIEvent" with the property "EventID" (CIM_SINT32).
// Every executed method is journaled, its inputs in signature order (an input left null shows
// as "null"):
//     firmware method=device_ctrl device_id=327697 ctrl_param=0
//     firmware method=device_status device_id=524323
// Notification queries are journaled as "wmi subscribe query=<query> stub=<1 when the sink is an
// unsecured-apartment stub, else 0>" and "wmi cancel query=<query>"; each delivery as
// "wmi deliver count=<objects>" (by the subscribing process).
//
// Faults (machine.faults[name], for the calling process): "ConnectServer", "GetObject",
// "GetMethod", "SpawnInstance", "Put", "Get", "ExecMethod", "ExecNotificationQueryAsync",
// "CancelAsyncCall", "CreateObjectStub", besides the core's "CoCreateInstance" and
// "CoSetProxyBlanket".
//
// Deliveries: each active subscription gets its Indicate call on a new platform thread of the
// subscribing process (StartPlatformThread), which runs once the controller lets the machine run
// (machine.Run / RunUntilIdle). The event objects are released after Indicate returns, as WMI
// does; a sink that wants to keep one must AddRef it. CancelAsyncCall calls the sink's
// SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED) on the cancelling thread and drops the
// subscription's reference to the sink.
#pragma once
#include <windows.h>
#include <winsim/sim.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace winsim::firmware {

constexpr LONG DEVICE_ROTATION_GUARD = 0x00050011;
constexpr LONG DEVICE_ROTATION_LOCK = 0x00080023;

// Lock words of DEVICE_ROTATION_LOCK: rotation is locked when the low 16 bits are not all zero.
constexpr LONG LOCK_FREE = 0;

// What the machine's WMI holds. Changes take effect with the next call that looks at them.
struct Settings {
    bool namespacePresent = true;    // "\\.\root\wmi" itself
    bool classPresent = true;        // "VantorManagement" and its instance
    bool eventClassPresent = true;   // "VTWMIEvent"
    std::set<std::wstring> absentMethods;                          // e.g. L"device_status"
    std::set<std::pair<std::wstring, std::wstring>> absentInputs;   // {method, parameter}
    std::set<std::pair<std::wstring, std::wstring>> absentOutputs;  // {method, parameter}
    // Outputs that the firmware leaves unset: they are in the signature, and WMI hands them
    // back as VT_NULL.
    std::set<std::pair<std::wstring, std::wstring>> unsetOutputs;   // {method, parameter}
    // The class's methods run for elevated callers; others get WBEM_E_ACCESS_DENIED from
    // ExecMethod, as the namespace's default security has it, unless the firmware's maker
    // lets users call them.
    bool methodsForUsers = false;
};

Settings& SettingsOf(Machine& machine);

// As on a desktop PC or under Wine: "\\.\root\wmi" answers, but the firmware's management and
// event classes are absent.
void RemoveFirmware(Machine& machine);

// Device values, as device_ctrl leaves them and device_status reports them. A new machine's
// rotation lock reads LOCK_FREE and its rotation guard 1.
void SetDeviceValue(Machine& machine, LONG device, LONG value);
LONG DeviceValue(Machine& machine, LONG device);
inline void SetRotationLock(Machine& machine, LONG word) { SetDeviceValue(machine, DEVICE_ROTATION_LOCK, word); }

// Event deliveries. Each returns the number of subscriptions reached.
//
// One VTWMIEvent per hotkey press, one Indicate(1, ...) per active subscription.
int FireEvent(Machine& machine, LONG eventId);
// Several objects in a single Indicate(count, objects) per subscription, in this order; an
// empty list makes Indicate(0, nullptr); std::nullopt stands for an object whose "EventID"
// cannot be read (Get fails with WBEM_E_NOT_FOUND).
int FireEvents(Machine& machine, const std::vector<std::optional<LONG>>& eventIds);
// An event object as a firmware whose event class declares "EventID" otherwise would make it:
// the property read back as a number (VT_I4), as a text (CIM_STRING, VT_BSTR), declared but
// left unset (VT_NULL), read back as VT_EMPTY, or not declared at all (Get fails with
// WBEM_E_NOT_FOUND).
struct EventObject {
    enum class Kind { Number, Text, Null, Empty, Missing };
    Kind kind = Kind::Missing;
    LONG number = 0;
    std::wstring text;

    static EventObject Of(LONG number) { return {Kind::Number, number, {}}; }
    static EventObject OfText(std::wstring text) { return {Kind::Text, 0, std::move(text)}; }
    static EventObject Null() { return {Kind::Null, 0, {}}; }
    static EventObject Empty() { return {Kind::Empty, 0, {}}; }
    static EventObject Missing() { return {Kind::Missing, 0, {}}; }
};
// Like FireEvents, with objects of any of these kinds.
int FireEventObjects(Machine& machine, const std::vector<EventObject>& objects);
// A delivery already under way: takes a reference on every active subscription's sink now, as
// WMI does while a call is in flight, and calls Indicate only at ReleaseHeldEvents, even when the
// subscription was cancelled in between. Held deliveries to a process that has ended by then are
// dropped (their references too, as that process's memory is gone).
int HoldEvent(Machine& machine, LONG eventId);
int ReleaseHeldEvents(Machine& machine);

// Active notification subscriptions, of one process or of all.
int ActiveSubscriptions(Machine& machine, const Process* process = nullptr);

}  // namespace winsim::firmware
