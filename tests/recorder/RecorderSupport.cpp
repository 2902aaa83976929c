/*
 * Prepares a simulated tablet, runs the recorder on it and sorts what it wrote into lines that
 * tests can compare. A test sets up the machine before it starts the recorder, lets simulated time
 * run, closes the recorder and then reads its file from the machine. The line readers share one
 * splitter, and those for events and clock marks filter its result further.
 */
#include "recorder/RecorderSupport.h"

#include <winsim/firmware.h>
#include <winsim/sensorplatform.h>
#include <winsim/sim_files.h>

#include <sstream>

#include "BuildPaths.h"
#include "support/Programs.h"

namespace tavik::test {

// The arguments go in as one string, so a path with spaces needs its own quotes.
winsim::Process& StartRecorder(winsim::Machine& machine, const std::wstring& arguments, bool elevated)
{
    winsim::ProcessOptions options;
    options.elevated = elevated;
    options.image = RECORDER_IMAGE;
    options.modulePath = tavik::build::RECORDER_MODULE;
    options.session = &machine.FirstSession();
    options.arguments = arguments;
    return machine.StartProcess(options);
}

HWND RecorderWindow(winsim::Machine& machine)
{
    winsim::Window* window = machine.FindWindowByClass(RECORDER_CLASS, machine.FirstSession().userDesktop.get());
    return window != nullptr ? window->handle : nullptr;
}

DWORD CloseRecorder(winsim::Machine& machine, winsim::Process& recorder)
{
    HWND window = RecorderWindow(machine);
    // This check does not stop the test, so the null case still has to be skipped below.
    EXPECT_NE(window, nullptr);
    if (window != nullptr) {
        PostAsUser(machine, window, WM_CLOSE, 0, 0);
    }
    EXPECT_TRUE(machine.RunUntil([&recorder] { return recorder.ended; }, 10000));
    return recorder.exitCode;
}

void SetUpTablet(winsim::Machine& machine, bool firmwareForUsers)
{
    winsim::SensorDevice device;
    device.name = ACCELEROMETER;
    device.id = {0x31c4a0d2, 0x6b7e, 0x4f19, {0x8a, 0x02, 0x5c, 0x3d, 0x11, 0x9e, 0x47, 0x60}};
    device.type = winsim::sensorids::TYPE_ACCELEROMETER_3D;
    // At rest the recorder notes this reading as 0,0,-1 in its starting comment.
    device.z = -1.0;
    winsim::SensorPlatform::Of(machine).Add(device);
    winsim::firmware::SetRotationLock(machine, winsim::firmware::LOCK_FREE);
    winsim::firmware::SettingsOf(machine).methodsForUsers = firmwareForUsers;
}

std::string FileText(winsim::Machine& machine, const std::wstring& path)
{
    // A missing file and an empty one look alike here.
    return winsim::files::Contents(machine, path).value_or(std::string());
}

namespace {

std::vector<std::string> LinesOf(const std::string& text, bool comments)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        // Without this skip a blank line would count as an event, as it has no leading #.
        if (line.empty()) {
            continue;
        }
        if ((line[0] == '#') == comments) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

std::vector<std::string> AllEventLines(const std::string& text) { return LinesOf(text, false); }

std::vector<std::string> EventLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& line : LinesOf(text, false)) {
        // The kind follows the time, so "0,format,tavik-session,2" is dropped and
        // "0,display,1280,800,0" stays.
        if (line.find(",format,") == std::string::npos && line.find(",clock,") == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> ClockLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& line : LinesOf(text, false)) {
        if (line.find(",clock,") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> CommentLines(const std::string& text) { return LinesOf(text, true); }

}  // namespace tavik::test
