// The Windows version gates what the system has: GetVersionExW reports it, the "Sysnative" alias
// and Task Scheduler 2.0 come with Windows Vista, the Sensor API with Windows 7.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <winsim/sim.h>

#include "common/SensorIds.h"
#include "common/TaskSchedulerIds.h"

namespace {

struct VersionCase {
    const char* name;
    DWORD major;
    DWORD minor;
    bool windows64;
    DWORD build;
    bool sysnative;
    bool taskScheduler;
    bool sensors;
};

TEST(WindowsVersion, TheVersionGatesSysnativeTaskSchedulerAndSensors)
{
    const VersionCase cases[] = {
        {"Windows XP", 5, 1, false, 2600, false, false, false},
        {"Windows XP x64", 5, 2, true, 3790, false, false, false},
        {"Windows Vista", 6, 0, true, 6002, true, true, false},
        {"Windows 7", 6, 1, true, 7601, true, true, true},
        {"Windows 8", 6, 2, true, 9200, true, true, true},
    };
    for (const VersionCase& c : cases) {
        winsim::MachineConfig config;
        config.windowsMajor = c.major;
        config.windowsMinor = c.minor;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        OSVERSIONINFOW version = {};
        HRESULT scheduler = E_FAIL;
        HRESULT sensors = E_FAIL;
        winsim::ProcessOptions options;
        options.image = L"C:\\Program Files\\App\\app.exe";
        options.main = [&] {
            version.dwOSVersionInfoSize = sizeof(version);
            GetVersionExW(&version);
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            IUnknown* object = nullptr;
            scheduler = CoCreateInstance(ids::CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, ids::IID_ITaskService,
                                         reinterpret_cast<void**>(&object));
            if (object != nullptr) {
                object->Release();
                object = nullptr;
            }
            sensors = CoCreateInstance(ids::CLSID_SensorManager, nullptr, CLSCTX_INPROC_SERVER, ids::IID_ISensorManager,
                                       reinterpret_cast<void**>(&object));
            if (object != nullptr) {
                object->Release();
            }
            CoUninitialize();
            // Under WOW64 the alias names the native system folder's osk.exe.
            ShellExecuteW(nullptr, L"open", L"C:\\Windows\\Sysnative\\osk.exe", nullptr, nullptr, SW_SHOW);
            return 0;
        };
        machine.StartProcess(options);
        machine.Run(1000);
        EXPECT_EQ(version.dwMajorVersion, c.major) << c.name;
        EXPECT_EQ(version.dwMinorVersion, c.minor) << c.name;
        EXPECT_EQ(version.dwBuildNumber, c.build) << c.name;
        EXPECT_EQ(scheduler, c.taskScheduler ? S_OK : REGDB_E_CLASSNOTREG) << c.name;
        EXPECT_EQ(sensors, c.sensors ? S_OK : REGDB_E_CLASSNOTREG) << c.name;
        const auto launches = machine.journal.Texts({"launch"});
        ASSERT_EQ(launches.size(), 1u) << c.name;
        EXPECT_EQ(launches[0], c.sysnative ? "launch program=C:\\Windows\\system32\\osk.exe desktop=Default"
                                           : "launch program=C:\\Windows\\Sysnative\\osk.exe desktop=Default error=2")
            << c.name;
    }
}

}  // namespace
