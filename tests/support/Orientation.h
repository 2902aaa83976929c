// The agent's orientation on a simulated machine: accelerometers, the requests the agent posts
// to its own window and the display.
#pragma once
#include "agent/AgentState.h"
#include "support/Programs.h"

#include <winsim/sensorplatform.h>

namespace tavik::test {

constexpr wchar_t DEFAULT_ORIENTATION_MESSAGE[] = L"Default Screen Orientation Request To Tavik";

// A distinct sensor id for each number.
GUID SensorId(int number);

// A device of the machine; `name` labels it in the journal ("sensor subscribe id=<name>").
winsim::SensorDevice Accelerometer(const std::string& name, int number, double x = 0.0, double y = 0.0,
                                   double z = -1.0);
winsim::SensorDevice LightSensor(const std::string& name, int number);

// Records what the agent posts to its own window: "<ms> request <target> <alternate>" and
// "<ms> resume", with times relative to `origin` (set with Restart).
class OrientationMessages {
public:
    explicit OrientationMessages(winsim::Machine& machine);
    ~OrientationMessages();
    OrientationMessages(const OrientationMessages&) = delete;
    OrientationMessages& operator=(const OrientationMessages&) = delete;

    void Restart();
    const std::vector<std::string>& Texts() const { return texts_; }
    // The same without the times.
    std::vector<std::string> Untimed() const;

private:
    winsim::Machine& machine_;
    uint64_t origin_ = 0;
    std::vector<std::string> texts_;
};

// Sets the primary display's mode.
void SetDisplay(winsim::Machine& machine, DWORD orientation);

}  // namespace tavik::test
