// The primary display's settings: the current mode, and which changes the panel takes.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_display.h>

namespace {

DEVMODEW Current()
{
    DEVMODEW mode = {};
    mode.dmSize = sizeof(mode);
    EXPECT_TRUE(EnumDisplaySettingsExW(nullptr, ENUM_CURRENT_SETTINGS, &mode, 0));
    return mode;
}

struct ChangeCase {
    const char* name;
    DWORD orientation;
    DWORD width;
    DWORD height;
    DWORD flags;
    LONG result;
    const char* after;   // the display afterwards
};

TEST(DisplaySettings, TheCurrentModeAndTheChangesThePanelTakes)
{
    const ChangeCase cases[] = {
        {"quarter turn with width and height swapped", 1, 800, 1280, CDS_UPDATEREGISTRY | CDS_GLOBAL,
         DISP_CHANGE_SUCCESSFUL, "800x1280@1"},
        {"quarter turn without the swap", 3, 1280, 800, CDS_UPDATEREGISTRY, DISP_CHANGE_BADMODE, "1280x800@0"},
        {"half turn keeps them", 2, 1280, 800, 0, DISP_CHANGE_SUCCESSFUL, "1280x800@2"},
        {"an orientation that does not exist", 4, 1280, 800, 0, DISP_CHANGE_BADMODE, "1280x800@0"},
        {"only tested", 1, 800, 1280, CDS_TEST, DISP_CHANGE_SUCCESSFUL, "1280x800@0"},
        {"for all users needs the registry", 1, 800, 1280, CDS_GLOBAL, DISP_CHANGE_BADFLAGS, "1280x800@0"},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        DEVMODEW mode = Current();
        EXPECT_EQ(mode.dmPelsWidth, 1280u);
        EXPECT_EQ(mode.dmPelsHeight, 800u);
        EXPECT_EQ(mode.dmDisplayOrientation, static_cast<DWORD>(DMDO_DEFAULT));
        EXPECT_NE(mode.dmFields & DM_DISPLAYORIENTATION, 0u);
        mode.dmFields = DM_DISPLAYORIENTATION | DM_PELSWIDTH | DM_PELSHEIGHT;
        mode.dmDisplayOrientation = c.orientation;
        mode.dmPelsWidth = c.width;
        mode.dmPelsHeight = c.height;
        EXPECT_EQ(ChangeDisplaySettingsExW(nullptr, &mode, nullptr, c.flags, nullptr), c.result) << c.name;
        DEVMODEW after = Current();
        std::string shown = std::to_string(after.dmPelsWidth) + "x" + std::to_string(after.dmPelsHeight) + "@" +
                            std::to_string(after.dmDisplayOrientation);
        EXPECT_EQ(shown, c.after) << c.name;
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), static_cast<int>(after.dmPelsWidth)) << c.name;
        const auto applied = machine.journal.Texts({"display"});
        if (c.result == DISP_CHANGE_SUCCESSFUL && (c.flags & CDS_TEST) == 0) {
            EXPECT_EQ(applied, std::vector<std::string>{"display width=" + std::to_string(c.width) +
                                                        " height=" + std::to_string(c.height) + " orientation=" +
                                                        std::to_string(c.orientation) + " flags=" +
                                                        std::to_string(c.flags)})
                << c.name;
        } else {
            EXPECT_EQ(applied, std::vector<std::string>{}) << c.name;
        }
    }
}

TEST(DisplaySettings, RecordsAndDevicesThatAreRefused)
{
    winsim::Machine machine;
    DEVMODEW mode = {};
    mode.dmSize = 40;
    EXPECT_FALSE(EnumDisplaySettingsExW(nullptr, ENUM_CURRENT_SETTINGS, &mode, 0));
    EXPECT_EQ(ChangeDisplaySettingsExW(nullptr, &mode, nullptr, 0, nullptr), DISP_CHANGE_BADPARAM);
    mode.dmSize = sizeof(mode);
    EXPECT_FALSE(EnumDisplaySettingsExW(L"\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &mode, 0));
    EXPECT_TRUE(EnumDisplaySettingsExW(L"\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &mode, 0));
    EXPECT_EQ(ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY2", &mode, nullptr, 0, nullptr), DISP_CHANGE_BADPARAM);
    // The one listed mode is the panel's landscape one, whatever the display shows.
    machine.display = {800, 1280, DMDO_270, 32, 60};
    EXPECT_TRUE(EnumDisplaySettingsExW(nullptr, 0, &mode, 0));
    EXPECT_EQ(mode.dmPelsWidth, 1280u);
    EXPECT_EQ(mode.dmDisplayOrientation, static_cast<DWORD>(DMDO_DEFAULT));
    EXPECT_FALSE(EnumDisplaySettingsExW(nullptr, 1, &mode, 0));
    machine.faults["EnumDisplaySettingsExW"] = [](winsim::Process&) { return true; };
    EXPECT_FALSE(EnumDisplaySettingsExW(nullptr, ENUM_CURRENT_SETTINGS, &mode, 0));
}

}  // namespace

namespace {

// Every top-level window hears of a new mode, sent and answered, before the change returns: a
// window that takes 200 ms holds the caller that long, and a thread that waits answering only
// sent messages is reached too.
TEST(DisplaySettings, ANewModeIsSentToEveryTopLevelWindowBeforeTheChangeReturns)
{
    winsim::Machine machine;
    std::vector<std::string> heard;
    auto recorder = [&heard, &machine](const char* name, DWORD busyMs) {
        return [&heard, &machine, name, busyMs](HWND, UINT message, WPARAM wParam, LPARAM lParam,
                                                bool&) -> LRESULT {
            if (message == WM_DISPLAYCHANGE) {
                heard.push_back(std::string(name) + "@" + std::to_string(machine.Now()) + " bpp=" +
                                std::to_string(wParam) + " " + std::to_string(lParam & 0xFFFF) + "x" +
                                std::to_string((lParam >> 16) & 0xFFFF));
                if (busyMs != 0) {
                    Sleep(busyMs);
                }
            }
            return 0;
        };
    };
    winsim::ProgramWindowOptions quick;
    quick.className = L"Quick";
    quick.handler = recorder("quick", 0);
    HWND quickWindow = winsim::CreateProgramWindow(quick);
    winsim::ProgramWindowOptions slow;
    slow.className = L"Slow";
    slow.handler = recorder("slow", 200);
    winsim::CreateProgramWindow(slow);

    uint64_t returned = 0;
    // A second thread of the quick program changes the mode.
    winsim::StartPlatformThread(*machine.FindWindowRecord(quickWindow)->thread->process, [&] {
        DEVMODEW mode = {};
        mode.dmSize = sizeof(mode);
        EnumDisplaySettingsExW(nullptr, ENUM_CURRENT_SETTINGS, &mode, 0);
        mode.dmDisplayOrientation = DMDO_90;
        std::swap(mode.dmPelsWidth, mode.dmPelsHeight);
        mode.dmFields = DM_DISPLAYORIENTATION | DM_PELSWIDTH | DM_PELSHEIGHT;
        EXPECT_EQ(ChangeDisplaySettingsExW(nullptr, &mode, nullptr, CDS_UPDATEREGISTRY | CDS_GLOBAL, nullptr),
                  DISP_CHANGE_SUCCESSFUL);
        returned = machine.Now();
    });
    machine.Run(1000);
    // The window on top is asked first. The slow window's Sleep(200) ends at the 13th tick of
    // 15.625 ms (203.125 ms), taken at the end of its millisecond.
    EXPECT_EQ(heard, (std::vector<std::string>{"slow@0 bpp=32 800x1280", "quick@204 bpp=32 800x1280"}));
    EXPECT_EQ(returned, 204u);
}

// A driver that cannot store a mode now: the change to be stored answers so and changes nothing,
// and no window hears of a new mode; a change that is not to be stored, or only tested, is not
// affected.
TEST(DisplaySettings, AChangeToBeStoredMayAnswerRestartOrNotUpdatedAndLeaveTheDisplay)
{
    struct StoredCase {
        const char* name;
        LONG driverAnswer;
        DWORD flags;
        LONG result;
        const char* after;
        std::vector<std::string> journal;
    };
    const std::string rejected = " fields=1572992 width=800 height=1280 orientation=1";
    const StoredCase cases[] = {
        {"a restart is needed", DISP_CHANGE_RESTART, CDS_UPDATEREGISTRY | CDS_GLOBAL, DISP_CHANGE_RESTART,
         "1280x800@0", {"display rejected result=1" + rejected}},
        {"the registry cannot be written", DISP_CHANGE_NOTUPDATED, CDS_UPDATEREGISTRY, DISP_CHANGE_NOTUPDATED,
         "1280x800@0", {"display rejected result=-3" + rejected}},
        {"a change for now only", DISP_CHANGE_RESTART, 0, DISP_CHANGE_SUCCESSFUL, "800x1280@1",
         {"display width=800 height=1280 orientation=1 flags=0"}},
        {"only tested", DISP_CHANGE_NOTUPDATED, CDS_UPDATEREGISTRY | CDS_TEST, DISP_CHANGE_SUCCESSFUL, "1280x800@0",
         {}},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        winsim::StoredChangeAnswerOf(machine) = c.driverAnswer;
        int heard = 0;
        winsim::ProgramWindowOptions listener;
        listener.handler = [&heard](HWND, UINT message, WPARAM, LPARAM, bool&) -> LRESULT {
            heard += message == WM_DISPLAYCHANGE ? 1 : 0;
            return 0;
        };
        winsim::CreateProgramWindow(listener);
        LONG result = 0;
        winsim::StartPlatformThread(machine.SystemProcess(), [&result, &c] {
            DEVMODEW mode = Current();
            mode.dmFields = DM_DISPLAYORIENTATION | DM_PELSWIDTH | DM_PELSHEIGHT;
            mode.dmDisplayOrientation = DMDO_90;
            std::swap(mode.dmPelsWidth, mode.dmPelsHeight);
            result = ChangeDisplaySettingsExW(nullptr, &mode, nullptr, c.flags, nullptr);
        });
        machine.Run(100);
        EXPECT_EQ(result, c.result) << c.name;
        DEVMODEW after = Current();
        EXPECT_EQ(std::to_string(after.dmPelsWidth) + "x" + std::to_string(after.dmPelsHeight) + "@" +
                      std::to_string(after.dmDisplayOrientation),
                  c.after)
            << c.name;
        EXPECT_EQ(machine.journal.Texts({"display", "display rejected"}), c.journal) << c.name;
        EXPECT_EQ(heard, c.after == std::string("800x1280@1") ? 1 : 0) << c.name;
    }
}

}  // namespace
