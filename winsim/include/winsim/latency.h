// winsim: system calls that take their time, as on a tablet that has just booted or resumed.
//
// LatenciesOf(machine)["ConnectServer"] = 20000 makes every ConnectServer take 20 s of virtual
// time before it does its work; NEVER_RETURNS makes it block the calling thread for good, as a
// hung service does (the thread then ends only with its process). Calls that take time:
//     WMI: "ConnectServer", "GetObject", "GetMethod", "ExecMethod", "ExecNotificationQueryAsync",
//          "CancelAsyncCall"
//     Display: "ChangeDisplaySettingsExW"
//     Sensor API: "ISensorManager::GetSensorsByType", "ISensorManager::RequestPermissions",
//                 "ISensor::GetData", "ISensor::SetEventSink", "ISensorManager::SetEventSink"
//                 (both: setting a sink and withdrawing one)
//     Task Scheduler: "ITaskService::Connect", "ITaskFolder::RegisterTaskDefinition"
//     Shell: "ShellExecuteW", "ShellExecuteExW"
// A call's time passes before its fault (machine.faults) is looked at.
//
// HeldCallsOf(machine).insert("ExecMethod") holds every such call from then on until the name is
// taken out again: the calling thread waits (as on a service that answers only once it is ready),
// and goes on, after its latency, once the controller erases the name.
#pragma once
#include <winsim/sim.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace winsim {

constexpr uint64_t NEVER_RETURNS = UINT64_MAX;

struct Latencies {
    std::map<std::string, uint64_t> byCall;
    std::set<std::string> held;
};

inline std::map<std::string, uint64_t>& LatenciesOf(Machine& machine)
{
    return machine.extensions.Get<Latencies>().byCall;
}

inline std::set<std::string>& HeldCallsOf(Machine& machine) { return machine.extensions.Get<Latencies>().held; }

}  // namespace winsim
