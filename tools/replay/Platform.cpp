#include "replay/Platform.h"

#include <winsim/firmware.h>
#include <winsim/latency.h>
#include <winsim/sensorplatform.h>
#include <winsim/sim_registry.h>

namespace replay::platform {

namespace {

constexpr char ACCELEROMETER[] = "accelerometer";
// The firmware's methods, held while the rotation lock is not known: the recorder's read had no
// answer yet, and the agent's read waits as long.
constexpr char FIRMWARE_CALL[] = "ExecMethod";
// The device's id; any fixed value serves.
constexpr GUID ACCELEROMETER_ID = {0x7a4c2f10, 0x5e1b, 0x4c3d, {0x9a, 0x61, 0x2b, 0x8e, 0x41, 0x0d, 0x73, 0x55}};

}  // namespace

void AddAccelerometer(winsim::Machine& machine)
{
    winsim::SensorDevice device;
    device.name = ACCELEROMETER;
    device.id = ACCELEROMETER_ID;
    device.type = winsim::sensorids::TYPE_ACCELEROMETER_3D;
    device.z = -1.0;
    winsim::SensorPlatform::Of(machine).Add(device);
}

int Report(winsim::Machine& machine, winsim::Process& receiver, float x, float y, float z)
{
    auto& platform = winsim::SensorPlatform::Of(machine);
    winsim::SensorDevice& device = platform.Device(ACCELEROMETER);
    int reached = !device.present ? REPORT_SENSOR_ABSENT
                  : !receiver.ended && platform.HasEventSink(receiver, ACCELEROMETER) ? 1
                                                                                   : 0;
    platform.Report(ACCELEROMETER, x, y, z);
    return reached;
}

void SensorArrives(winsim::Machine& machine)
{
    auto& platform = winsim::SensorPlatform::Of(machine);
    if (!platform.Device(ACCELEROMETER).present) {
        platform.Return(ACCELEROMETER);
    }
}

void SensorLeaves(winsim::Machine& machine)
{
    auto& platform = winsim::SensorPlatform::Of(machine);
    if (platform.Device(ACCELEROMETER).present) {
        platform.Leave(ACCELEROMETER);
    }
}
void SetRotationLock(winsim::Machine& machine, bool locked)
{
    winsim::firmware::SetRotationLock(machine, locked ? 1 : winsim::firmware::LOCK_FREE);
    winsim::HeldCallsOf(machine).erase(FIRMWARE_CALL);
}

void HoldRotationLockAnswers(winsim::Machine& machine)
{
    winsim::firmware::SetRotationLock(machine, 1);
    winsim::HeldCallsOf(machine).insert(FIRMWARE_CALL);
}

void ReleaseRotationLockAnswers(winsim::Machine& machine) { winsim::HeldCallsOf(machine).erase(FIRMWARE_CALL); }

void FireFirmwareEvent(winsim::Machine& machine, uint32_t code)
{
    winsim::firmware::FireEvent(machine, static_cast<LONG>(code));
}
void SetHomeKeyType(winsim::Machine& machine, std::optional<uint32_t> value)
{
    const wchar_t key[] = L"Software\\Vantor\\Tavik";
    if (value) {
        winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, key, L"HomeKeyType", *value);
    } else {
        winsim::DeleteRegistryValue(machine, HKEY_LOCAL_MACHINE, key, L"HomeKeyType");
    }
}

}  // namespace replay::platform
