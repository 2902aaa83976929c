// The agent on each Windows version it may meet: without Task Scheduler 2.0 (before Windows
// Vista) the keyboard key starts no input panel, without the Sensor API (before Windows 7) the
// display does not follow the tablet; everything else works, and the agent ends clean.
#include <gtest/gtest.h>

#include <winsim/sensorplatform.h>

#include "support/Hotkeys.h"
#include "support/Orientation.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

struct VersionCase {
    const char* name;
    DWORD major;
    DWORD minor;
    bool windows64;
    std::vector<std::string> effects;   // tasks, launches and display changes, in order
};

TEST(WindowsVersions, TheAgentRunsOnEachVersionWithWhatItHas)
{
    const VersionCase cases[] = {
        {"Windows XP", 5, 1, false, {"handoff"}},
        {"Windows XP x64", 5, 2, true, {"handoff"}},
        {"Windows Vista", 6, 0, true, {"panel", "handoff"}},
        {"Windows 7", 6, 1, true, {"panel", "rotation", "handoff"}},
    };
    for (const VersionCase& c : cases) {
        winsim::MachineConfig config;
        config.windowsMajor = c.major;
        config.windowsMinor = c.minor;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.Add(Accelerometer("a", 1));
        winsim::Process& agent = StartAgent(machine);
        machine.Run(1000);
        std::vector<std::string> effects;
        const JournalMark start = MarkJournal(machine);
        BroadcastHotkey(machine, HOTKEY_KEYBOARD);
        machine.Run(3000);
        if (!JournalOf(machine).After(start).Of({"task"}).Texts().empty()) {
            effects.push_back("panel");
        }
        const JournalMark turn = MarkJournal(machine);
        for (int i = 0; i < 8; ++i) {
            platform.Report("a", 1.0, 0.0, 0.0);
            machine.Run(250);
        }
        machine.Run(3000);
        if (!JournalOf(machine).After(turn).Of({"display"}).Texts().empty()) {
            effects.push_back("rotation");
        }
        // The hand-off asks the native Explorer to open the system folder's osk.exe on each.
        const JournalMark handoff = MarkJournal(machine);
        SignalHandoff(machine);
        machine.Run(2000);
        const auto opened = JournalOf(machine).After(handoff).Of({"ProcessStart"}).Texts();
        if (std::any_of(opened.begin(), opened.end(),
                        [](const std::string& text) { return text.find("image=osk.exe") != std::string::npos; })) {
            effects.push_back("handoff");
        }
        EXPECT_EQ(effects, c.effects) << c.name;
        EXPECT_EQ(machine.display.orientation == 0, std::find(c.effects.begin(), c.effects.end(), "rotation") ==
                                                        c.effects.end())
            << c.name;
        ASSERT_TRUE(EndProgram(machine, agent)) << c.name;
        EXPECT_EQ(agent.exitCode, 0u) << c.name;
        EXPECT_NO_LEAKS(agent) << c.name;
    }
}

}  // namespace
