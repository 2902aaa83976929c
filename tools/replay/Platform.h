// The replay's hands on the simulated platform: the parts of winsim that stand for the tablet's
// sensor, its firmware and the registry.
#pragma once
#include <winsim/sim.h>

#include <cstdint>
#include <optional>

namespace replay::platform {

// Puts one accelerometer on the machine, lying flat (0, 0, -1 g), before the agent starts.
void AddAccelerometer(winsim::Machine& machine);
// One report of the accelerometer, which keeps it as its current reading; returns whether
// `receiver` has a sink on the sensor to take it (1 or 0), or REPORT_SENSOR_ABSENT while the
// sensor is gone.
constexpr int REPORT_SENSOR_ABSENT = -2;
int Report(winsim::Machine& machine, winsim::Process& receiver, float x, float y, float z);
void SensorArrives(winsim::Machine& machine);
void SensorLeaves(winsim::Machine& machine);

// The firmware's rotation-lock state, as "device_status" reports it; answers held until now are
// given.
void SetRotationLock(winsim::Machine& machine, bool locked);
// The lock not known yet: the firmware's methods answer nobody until SetRotationLock (or the
// release at the end, which answers locked).
void HoldRotationLockAnswers(winsim::Machine& machine);
void ReleaseRotationLockAnswers(winsim::Machine& machine);
// One VTWMIEvent to every subscription.
void FireFirmwareEvent(winsim::Machine& machine, uint32_t code);

// HKLM\Software\Vantor\Tavik\HomeKeyType; no value removes it.
void SetHomeKeyType(winsim::Machine& machine, std::optional<uint32_t> value);

}  // namespace replay::platform
