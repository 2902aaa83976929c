/*
 * Supplies simulated sensors and a display mode, and records the orientation messages posted to
 * the agent's window. The recorder hooks the machine's messageObserver for its whole lifetime, so
 * the machine must outlive it.
 */
#include "support/Orientation.h"

namespace tavik::test {

GUID SensorId(int number)
{
    // The number only changes the first field: 3 gives 0x5E450003.
    return GUID{0x5E450000u + static_cast<unsigned>(number), 0x1234, 0x4321, {0x80, 0, 0, 0, 0, 0, 0, 1}};
}

winsim::SensorDevice Accelerometer(const std::string& name, int number, double x, double y, double z)
{
    winsim::SensorDevice device;
    device.name = name;
    device.id = SensorId(number);
    device.type = winsim::sensorids::TYPE_ACCELEROMETER_3D;
    device.x = x;
    device.y = y;
    device.z = z;
    return device;
}

winsim::SensorDevice LightSensor(const std::string& name, int number)
{
    winsim::SensorDevice device;
    device.name = name;
    device.id = SensorId(number);
    device.type = winsim::sensorids::TYPE_AMBIENT_LIGHT;
    return device;
}

OrientationMessages::OrientationMessages(winsim::Machine& machine) : machine_(machine)
{
    // The observer keeps a pointer to this recorder, which is why the class can't be copied and
    // the destructor clears it. Assigning replaces any observer set before, so use one recorder at
    // a time.
    machine.messageObserver = [this](const winsim::Window& window, UINT message, WPARAM wParam, LPARAM lParam,
                                     bool sent) {
        if (sent || window.className != AGENT_CLASS) {
            return;
        }
        std::string time = std::to_string(machine_.Now() - origin_);
        if (message == WM_ORIENTATION_REQUEST) {
            // The casts bring back the sign: a target of -1 would otherwise print as a huge
            // unsigned number.
            texts_.push_back(time + " request " + std::to_string(static_cast<LONG>(wParam)) + " " +
                             std::to_string(static_cast<LONG>(lParam)));
        } else if (message == WM_ORIENTATION_RESUME) {
            texts_.push_back(time + " resume");
        }
    };
}

OrientationMessages::~OrientationMessages() { machine_.messageObserver = nullptr; }

void OrientationMessages::Restart()
{
    origin_ = machine_.Now();
    texts_.clear();
}

std::vector<std::string> OrientationMessages::Untimed() const
{
    std::vector<std::string> result;
    for (const auto& text : texts_) {
        // Cuts through the first space: "300 request 1 0" becomes "request 1 0".
        result.push_back(text.substr(text.find(' ') + 1));
    }
    return result;
}

void SetDisplay(winsim::Machine& machine, DWORD orientation)
{
    // Orientations 1 and 3 are quarter turns and give 800 x 1280; 0 and 2 give 1280 x 800.
    bool quarterTurned = orientation % 2 != 0;
    machine.display.width = quarterTurned ? 800 : 1280;
    machine.display.height = quarterTurned ? 1280 : 800;
    machine.display.orientation = orientation;
}

}  // namespace tavik::test
