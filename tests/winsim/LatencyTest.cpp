// Calls into system services that take their time, or never return (winsim/latency.h): the call
// takes the virtual time that is set for it and then does its work, or blocks its thread for good
// while the other threads of its process run on.
#include <gtest/gtest.h>

#include <taskschd.h>
#include <wbemidl.h>
#include <windows.h>
#include <winsim/latency.h>
#include <winsim/sensorplatform.h>
#include <winsim/sim.h>
#include <winsim/sim_shell.h>

#include <functional>
#include <optional>
#include <string>

#include "support/TaskClient.h"

namespace {

const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_ISensorManager = {0xBD77DB67, 0x45A8, 0x42DC, {0x8D, 0x00, 0x6D, 0xCF, 0x15, 0xF8, 0x37, 0x7A}};
constexpr GUID CLSID_TaskScheduler = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
constexpr GUID IID_ITaskService = {0x2faba4c7, 0x4da9, 0x4013, {0x96, 0x97, 0x20, 0xcc, 0x3f, 0xd4, 0x0f, 0x85}};

const std::wstring OSK = L"C:\\Windows\\system32\\osk.exe";
const std::wstring EXPLORER = L"C:\\Windows\\explorer.exe";

// When the timed call began and returned, in virtual time.
struct Span {
    winsim::Machine* machine = nullptr;
    std::optional<uint64_t> began;
    std::optional<uint64_t> returned;
    bool succeeded = false;

    template <typename Call>
    void Time(Call call)
    {
        began = machine->Now();
        succeeded = call();
        returned = machine->Now();
    }
};

template <typename T>
void Release(T*& object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

bool ConnectServer(Span& span)
{
    IWbemLocator* locator = nullptr;
    CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                     reinterpret_cast<void**>(&locator));
    BSTR resource = SysAllocString(L"ROOT\\WMI");
    IWbemServices* services = nullptr;
    span.Time([&] {
        return SUCCEEDED(locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services));
    });
    Release(services);
    SysFreeString(resource);
    Release(locator);
    return true;
}

// A sink that does nothing, for a subscription that is cancelled; static, since the subscription
// may outlive a thread that hangs in the cancel.
class IdleSink : public IWbemObjectSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Indicate(long, IWbemClassObject**) override { return WBEM_S_NO_ERROR; }
    HRESULT STDMETHODCALLTYPE SetStatus(long, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
};
IdleSink idleSink;

bool CancelAsyncCall(Span& span)
{
    IWbemLocator* locator = nullptr;
    CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                     reinterpret_cast<void**>(&locator));
    BSTR resource = SysAllocString(L"ROOT\\WMI");
    BSTR language = SysAllocString(L"WQL");
    BSTR query = SysAllocString(L"select * from VTWMIEvent");
    IWbemServices* services = nullptr;
    locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    services->ExecNotificationQueryAsync(language, query, 0, nullptr, &idleSink);
    span.Time([&] { return services->CancelAsyncCall(&idleSink) == WBEM_S_NO_ERROR; });
    Release(services);
    SysFreeString(query);
    SysFreeString(language);
    SysFreeString(resource);
    Release(locator);
    return true;
}

bool ChangeDisplaySettings(Span& span)
{
    DEVMODEW mode = {};
    mode.dmSize = sizeof(mode);
    EnumDisplaySettingsExW(nullptr, ENUM_CURRENT_SETTINGS, &mode, 0);
    mode.dmDisplayOrientation = DMDO_90;
    std::swap(mode.dmPelsWidth, mode.dmPelsHeight);
    mode.dmFields = DM_DISPLAYORIENTATION | DM_PELSWIDTH | DM_PELSHEIGHT;
    span.Time([&] {
        return ChangeDisplaySettingsExW(nullptr, &mode, nullptr, CDS_UPDATEREGISTRY | CDS_GLOBAL, nullptr) ==
               DISP_CHANGE_SUCCESSFUL;
    });
    return true;
}

// The sensor calls: `step` 0 GetSensorsByType, 1 RequestPermissions, 2 GetData, 3 the sensor's
// SetEventSink, 4 the manager's (each the withdrawal of a sink, which is what the programs wait
// for).
bool SensorCall(Span& span, int step)
{
    ISensorManager* manager = nullptr;
    CoCreateInstance(winsim::sensorids::CLSID_SensorManager, nullptr, CLSCTX_ALL, IID_ISensorManager,
                     reinterpret_cast<void**>(&manager));
    ISensorCollection* collection = nullptr;
    auto enumerate = [&] {
        return SUCCEEDED(manager->GetSensorsByType(winsim::sensorids::TYPE_ACCELEROMETER_3D, &collection));
    };
    if (step == 0) {
        span.Time(enumerate);
    } else {
        enumerate();
    }
    ISensor* sensor = nullptr;
    if (collection != nullptr) {
        collection->GetAt(0, &sensor);
    }
    if (step == 1) {
        span.Time([&] { return SUCCEEDED(manager->RequestPermissions(nullptr, collection, FALSE)); });
    }
    if (step == 2) {
        ISensorDataReport* report = nullptr;
        span.Time([&] { return SUCCEEDED(sensor->GetData(&report)); });
        Release(report);
    }
    if (step == 3) {
        span.Time([&] { return SUCCEEDED(sensor->SetEventSink(nullptr)); });
    }
    if (step == 4) {
        span.Time([&] { return SUCCEEDED(manager->SetEventSink(nullptr)); });
    }
    Release(sensor);
    Release(collection);
    Release(manager);
    return true;
}

// The Task Scheduler calls: `step` 0 Connect, 1 RegisterTaskDefinition (of a one-shot task that
// starts osk.exe).
bool TaskCall(Span& span, int step)
{
    ITaskService* service = nullptr;
    CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                     reinterpret_cast<void**>(&service));
    VARIANT empty;
    VariantInit(&empty);
    auto connect = [&] { return SUCCEEDED(service->Connect(empty, empty, empty, empty)); };
    if (step == 0) {
        span.Time(connect);
        Release(service);
        return true;
    }
    connect();
    ITaskFolder* folder = nullptr;
    tavik::test::GetRootFolder(service, &folder);
    ITaskDefinition* definition = nullptr;
    service->NewTask(0, &definition);
    Release(service);
    tavik::test::AddExecAction(definition, OSK);
    BSTR name = SysAllocString(L"Tool");
    IRegisteredTask* task = nullptr;
    span.Time([&] {
        return SUCCEEDED(folder->RegisterTaskDefinition(name, definition, TASK_CREATE_OR_UPDATE, empty, empty,
                                                        TASK_LOGON_INTERACTIVE_TOKEN, empty, &task));
    });
    SysFreeString(name);
    Release(task);
    Release(definition);
    Release(folder);
    return true;
}

bool ShellExecuteCall(Span& span, bool extended)
{
    if (!extended) {
        span.Time([] {
            return reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, L"open", EXPLORER.c_str(), OSK.c_str(),
                                                             nullptr, SW_SHOW)) > 32;
        });
        return true;
    }
    // osk.exe itself, through the Sysnative alias of this 32-bit program's system directory.
    const std::wstring nativeKeyboard = L"C:\\Windows\\Sysnative\\osk.exe";
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = nativeKeyboard.c_str();
    info.nShow = SW_SHOW;
    span.Time([&info] { return ShellExecuteExW(&info) != FALSE; });
    if (info.hProcess != nullptr) {
        CloseHandle(info.hProcess);
    }
    return true;
}

struct CallCase {
    const char* call;   // the name in LatenciesOf
    std::function<bool(Span&)> make;
    // The thread holds COM objects of the service while it is inside the call. When its process
    // ends with it there, Windows frees them with the process; winsim does not free a killed
    // thread's COM objects, and LeakSanitizer would report them.
    bool holdsComObjects;
};

const CallCase CALLS[] = {
    {"ConnectServer", ConnectServer, true},
    {"CancelAsyncCall", CancelAsyncCall, true},
    {"ChangeDisplaySettingsExW", ChangeDisplaySettings, false},
    // The sensor platform's objects go with the machine.
    {"ISensorManager::GetSensorsByType", [](Span& s) { return SensorCall(s, 0); }, false},
    {"ISensorManager::RequestPermissions", [](Span& s) { return SensorCall(s, 1); }, false},
    {"ISensor::GetData", [](Span& s) { return SensorCall(s, 2); }, false},
    {"ISensor::SetEventSink", [](Span& s) { return SensorCall(s, 3); }, false},
    {"ISensorManager::SetEventSink", [](Span& s) { return SensorCall(s, 4); }, false},
    {"ITaskService::Connect", [](Span& s) { return TaskCall(s, 0); }, true},
    {"ITaskFolder::RegisterTaskDefinition", [](Span& s) { return TaskCall(s, 1); }, true},
    {"ShellExecuteW", [](Span& s) { return ShellExecuteCall(s, false); }, false},
    {"ShellExecuteExW", [](Span& s) { return ShellExecuteCall(s, true); }, false},
};

constexpr int TICKS = 60;   // of one second each, on the program's main thread

// Runs the call on a second thread of an elevated program while the main thread ticks once a
// second until the call's thread has ended, or 60 times; then the program ends.
struct Outcome {
    Span span;
    int ticks = 0;
    bool programEnded = false;
    uint64_t programEndedAt = 0;
};

Outcome RunCall(const CallCase& c, uint64_t latency)
{
    winsim::Machine machine;
    winsim::SensorDevice accelerometer;
    accelerometer.name = "accelerometer";
    accelerometer.id = GUID{1, 0, 0, {0}};
    accelerometer.type = winsim::sensorids::TYPE_ACCELEROMETER_3D;
    winsim::SensorPlatform::Of(machine).Add(accelerometer);
    if (latency != 0) {
        winsim::LatenciesOf(machine)[c.call] = latency;
    }
    Outcome outcome;
    outcome.span.machine = &machine;
    struct Context {
        const CallCase* call;
        Span* span;
    } context{&c, &outcome.span};
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\App\\app.exe";
    options.elevated = true;
    options.main = [&outcome, &context] {
        HANDLE caller = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                auto* ctx = static_cast<Context*>(parameter);
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                ctx->call->make(*ctx->span);
                CoUninitialize();
                return 0;
            },
            &context, 0, nullptr);
        while (outcome.ticks < TICKS && WaitForSingleObject(caller, 1000) == WAIT_TIMEOUT) {
            ++outcome.ticks;
        }
        CloseHandle(caller);
        return 0;
    };
    winsim::Process& program = machine.StartProcess(options);
    machine.Run(100000);
    outcome.programEnded = program.ended;
    if (program.ended) {
        for (const auto& entry : machine.journal.Select({"ProcessExit"})) {
            if (entry.Field("image") == "app.exe") {
                outcome.programEndedAt = entry.time;
            }
        }
    }
    return outcome;
}

TEST(Latency, ACallTakesTheTimeSetForItOrBlocksItsThreadForGoodWhileTheOthersRunOn)
{
    for (const auto& c : CALLS) {
        // Without a setting the call takes no time.
        Outcome quick = RunCall(c, 0);
        ASSERT_TRUE(quick.span.returned.has_value()) << c.call;
        EXPECT_EQ(*quick.span.returned - *quick.span.began, 0u) << c.call;
        EXPECT_TRUE(quick.span.succeeded) << c.call;

        // 20 s: the call returns after them, having done its work; the main thread ticked
        // meanwhile, at 1 s to 19 s (its wait that ends at 20 s finds the call's thread ended).
        Outcome slow = RunCall(c, 20000);
        ASSERT_TRUE(slow.span.returned.has_value()) << c.call;
        EXPECT_EQ(*slow.span.returned - *slow.span.began, 20000u) << c.call;
        EXPECT_TRUE(slow.span.succeeded) << c.call;
        EXPECT_EQ(slow.ticks, 19) << c.call;
        EXPECT_TRUE(slow.programEnded) << c.call;

#if defined(__SANITIZE_ADDRESS__)
        if (c.holdsComObjects) {
            continue;
        }
#endif
        // Never: the call's thread stays inside it; the main thread ticks on and ends the
        // program, which ends the stuck thread with it.
        Outcome hung = RunCall(c, winsim::NEVER_RETURNS);
        EXPECT_TRUE(hung.span.began.has_value()) << c.call;
        EXPECT_FALSE(hung.span.returned.has_value()) << c.call;
        EXPECT_EQ(hung.ticks, TICKS) << c.call;
        EXPECT_TRUE(hung.programEnded) << c.call;
        EXPECT_EQ(hung.programEndedAt, TICKS * 1000u) << c.call;
    }
}

}  // namespace
