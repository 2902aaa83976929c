// The sensor platform as programs meet it: managers, collections, a new object of a device for
// each enumeration (or one per device and process, in the kinder order), event sinks and their
// references, deliveries on platform threads that hold the sink, values that must be cleared,
// and SetEventSink returning at once (or, in the kinder order, waiting for calls into the sink
// it replaces).
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sensorplatform.h>
#include <winsim/sim.h>

#include <algorithm>
#include <atomic>

#include "support/ExactTime.h"

namespace {

// Drives simulated sensors from outside a simulated program and checks what reaches that program.
// The program's main thread collects the accelerometers, runs a body supplied by the test, then
// withdraws the sinks and releases everything. The test advances simulated time with Run and,
// between runs, makes devices report, leave or arrive, then reads what the counting sink wrote
// down. Bodies and tests talk through flags captured by reference, so a body that polls a flag
// keeps its subscriptions until the test sets it. Platform options such as the object order are
// set before the program starts.
const IID IID_ISensorManager = {0xBD77DB67, 0x45A8, 0x42DC, {0x8D, 0x00, 0x6D, 0xCF, 0x15, 0xF8, 0x37, 0x7A}};

winsim::SensorDevice Device(const std::string& name, unsigned number, const GUID& type)
{
    winsim::SensorDevice device;
    device.name = name;
    // The number goes into the first field of the id and the rest stays zero. The sink and the
    // tests print that field, so device 5 shows up as "enter 5".
    device.id = GUID{number, 0, 0, {0}};
    device.type = type;
    device.x = -1.0;
    device.y = 0.25;
    device.z = 0.5;
    return device;
}

// A sink of the test program: counts its references and notes each call with its thread.
class NotingSink : public ISensorEvents, public ISensorManagerEvents {
public:
    // Hands out no interface at all, not even IUnknown, and clears the out pointer as COM requires
    // of a refusal. Whoever holds the sink has to work with the pointer it was given.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // One pair of counting methods overrides those of both base interfaces, so references taken by
    // a sensor and by the manager add up in the same counter.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Reaching zero deletes nothing, because the sink is a local variable of the test. The count
    // can therefore still be read after the last release.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE OnStateChanged(ISensor*, SensorState state) override
    {
        Note("state " + std::to_string(state));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDataUpdated(ISensor*, ISensorDataReport* report) override
    {
        // The value is read before the call is noted. A call held inside GetSensorValue has thus
        // left no entry in the list yet.
        PROPVARIANT x;
        PropVariantInit(&x);
        report->GetSensorValue(winsim::sensorids::ACCELERATION_X_G, &x);
        // The type tag decides which union member is valid: VT_R8 (5) is read as a double,
        // otherwise the float is taken. A double report of 0.4 gives "data vt=5 x=0.400000", a
        // float report of 0.5 gives "data vt=4 x=0.500000".
        Note("data vt=" + std::to_string(x.vt) + " x=" + std::to_string(x.vt == VT_R8 ? x.dblVal : x.fltVal));
        // Skipping this clear is how a test provokes the leak entry for an uncleared value.
        if (clearValues) {
            PropVariantClear(&x);
        }
        // The sleep comes after the note, so the list counts calls that have begun, not calls that
        // have returned. The duration is read before sleeping; changing it later does not shorten
        // a call already under way.
        if (busyFor > 0) {
            Sleep(busyFor);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnEvent(ISensor*, REFGUID, IPortableDeviceValues*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLeave(REFSENSOR_ID id) override
    {
        Note("leave " + std::to_string(id.Data1));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnSensorEnter(ISensor* sensor, SensorState) override
    {
        SENSOR_ID id = {};
        sensor->GetID(&id);
        Note("enter " + std::to_string(id.Data1));
        return S_OK;
    }

    void Note(const std::string& text)
    {
        // Platform threads call side by side: the record is the test's, not the sink's.
        winsim::AsTestCode([&] {
            calls.push_back(text + (GetCurrentThreadId() == mainThread ? " on main" : " on platform"));
            threads.push_back(GetCurrentThreadId());
        });
    }

    std::atomic<ULONG> references{0};
    std::vector<std::string> calls;
    std::vector<DWORD> threads;   // of each call
    DWORD mainThread = 0;
    // Milliseconds that a data call stays inside the sink; 0 lets it return at once.
    DWORD busyFor = 0;
    bool clearValues = true;
};

// A program that takes the manager and the accelerometers and then runs `body` on its main
// thread; the sensors it holds are released when the body returns.
struct Program {
    // Filled from what StartProcess returns. A body that dereferences it needs the main function
    // to get there only after that return.
    winsim::Process* process = nullptr;
    ISensorManager* manager = nullptr;
    // Each entry carries the reference that GetAt handed out, which the program's main function
    // gives back at the end.
    std::vector<ISensor*> sensors;
    bool done = false;
};

// Starts the program and returns its process. The program and sink are captured by reference and
// have to outlive the run, while the body is copied into the main function.
winsim::Process& Start(winsim::Machine& machine, Program& program, NotingSink& sink,
                       std::function<void(Program&)> body)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\sensing.exe";
    options.main = [&program, &sink, body] {
        // The multithreaded apartment needs no message loop for incoming calls, so the sink can be
        // called on other threads while the main thread sleeps in its body.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        sink.mainThread = GetCurrentThreadId();
        CoCreateInstance(winsim::sensorids::CLSID_SensorManager, nullptr, CLSCTX_ALL, IID_ISensorManager,
                         reinterpret_cast<void**>(&program.manager));
        ISensorCollection* collection = nullptr;
        program.manager->GetSensorsByType(winsim::sensorids::TYPE_ACCELEROMETER_3D, &collection);
        ULONG count = 0;
        collection->GetCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            ISensor* sensor = nullptr;
            collection->GetAt(i, &sensor);
            program.sensors.push_back(sensor);
        }
        // The sensors stay usable after this, since each pointer from GetAt has a reference of its
        // own.
        collection->Release();
        body(program);
        for (ISensor* sensor : program.sensors) {
            // Withdraws the sink before letting go of the sensor, so that the sensor's reference
            // on it is dropped. A body may have done this already; the call is then simply
            // repeated.
            sensor->SetEventSink(nullptr);
            sensor->Release();
        }
        program.manager->SetEventSink(nullptr);
        program.manager->Release();
        CoUninitialize();
        // Set last, so a test that finds it true knows that the body returned and the whole
        // release sequence ran.
        program.done = true;
        return 0;
    };
    program.process = &machine.StartProcess(options);
    return *program.process;
}

// Checks in both object orders that enumeration filters by type, who holds references on a
// device's objects, how an unknown type fails, and what creating the manager gives once its class
// is removed.
TEST(SensorPlatform, CollectionsObjectsAndTheManagerClass)
{
  for (bool oneObject : {false, true}) {
    SCOPED_TRACE(oneObject ? "one object per device" : "a new object for each enumeration");
    winsim::Machine machine;
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.oneObjectPerDevice = oneObject;
    platform.Add(Device("a", 1, winsim::sensorids::TYPE_ACCELEROMETER_3D));
    // Stands between the two accelerometers, so the expected ids "1" and "3" show that the type
    // filter skips it and keeps the order of adding.
    platform.Add(Device("light", 2, winsim::sensorids::TYPE_AMBIENT_LIGHT));
    platform.Add(Device("b", 3, winsim::sensorids::TYPE_ACCELEROMETER_3D));
    Program program;
    NotingSink sink;
    std::vector<std::string> seen;
    // Inside this lambda the name process means the Program, not the winsim::Process that the same
    // statement declares.
    winsim::Process& process = Start(machine, program, sink, [&seen, &platform, &process = program](Program&) {
        for (ISensor* sensor : process.sensors) {
            SENSOR_ID id = {};
            sensor->GetID(&id);
            seen.push_back(std::to_string(id.Data1));
        }
        // A later enumeration may hand out another object of the same device.
        ISensorCollection* again = nullptr;
        process.manager->GetSensorsByType(winsim::sensorids::TYPE_ACCELEROMETER_3D, &again);
        ISensor* first = nullptr;
        again->GetAt(0, &first);
        seen.push_back(first == process.sensors[0] ? "same object" : "another object");
        // Three references in either order: one held by the program's sensor list, one by the
        // second collection and one by the pointer just fetched. The count covers the device, so
        // it is the same whether these are one object or two.
        seen.push_back("references " + std::to_string(platform.SensorReferences(*process.process, "a")));
        first->Release();
        again->Release();
        // Starts as a non-null value, so that finding null afterwards proves the failing call
        // wrote the out pointer.
        ISensorCollection* none = reinterpret_cast<ISensorCollection*>(1);
        HRESULT result = process.manager->GetSensorsByType(GUID{9, 9, 9, {0}}, &none);
        seen.push_back(std::to_string(result == HRESULT_FROM_WIN32(1168)) + " " + std::to_string(none == nullptr));
    });
    machine.Run(10);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "3", oneObject ? "same object" : "another object", "references 3",
                                              "1 1"}));
    EXPECT_TRUE(program.done);
    EXPECT_EQ(process.leaksAtExit, std::vector<std::string>{});
    // The process has ended by now, so its teardown must have given back every reference on the
    // device.
    EXPECT_EQ(platform.SensorReferences(process, "a"), 0u);

    // Without the class, as on Wine.
    platform.RemoveManagerClass();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    void* manager = nullptr;
    EXPECT_EQ(CoCreateInstance(winsim::sensorids::CLSID_SensorManager, nullptr, CLSCTX_ALL, IID_ISensorManager, &manager),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
  }
}

// Follows one subscription through data, state change, departure, return and arrival. Sensor
// events come through the sink on the sensor, enter events through the sink on the manager.
TEST(SensorPlatform, EventsArriveOnPlatformThreadsAndSinksAreCounted)
{
    winsim::Machine machine;
    auto& platform = winsim::SensorPlatform::Of(machine);
    winsim::SensorDevice a = Device("a", 1, winsim::sensorids::TYPE_ACCELEROMETER_3D);
    // Makes the platform deliver doubles, hence vt=5 below; the tests that leave the precision
    // alone see vt=4.
    a.precision = winsim::SensorPrecision::Double;
    platform.Add(a);
    Program program;
    NotingSink sink;
    bool finish = false;
    winsim::Process& process = Start(machine, program, sink, [&](Program& p) {
        p.manager->SetEventSink(&sink);
        p.sensors[0]->SetEventSink(&sink);
        // Keeps the main thread in the body, and with it both subscriptions, until the test is
        // done. Sleeping lets simulated time move on.
        while (!finish) {
            Sleep(10);
        }
    });
    machine.Run(10);
    // The sensor and the manager each hold the sink.
    EXPECT_EQ(sink.references, 2u);
    platform.Report("a", 0.4, 0.0, 0.0);
    machine.Run(10);
    platform.ChangeState("a", SENSOR_STATE_NO_DATA);
    machine.Run(10);
    platform.Leave("a");
    machine.Run(10);
    // The departed object stays the program's until it lets go; a return is a new object.
    platform.Return("a");
    machine.Run(10);
    platform.Arrive(Device("c", 5, winsim::sensorids::TYPE_ACCELEROMETER_3D));
    machine.Run(10);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"data vt=5 x=0.400000 on platform", "state 2 on platform",
                                                    "leave 1 on platform", "enter 1 on platform",
                                                    "enter 5 on platform"}));
    // Read before finish is set, so nothing from the teardown can be in the list. The manager's
    // entry comes first because the body sets that sink first.
    EXPECT_EQ(machine.journal.Texts({"sensor subscribe", "sensor manager-sink"}),
              (std::vector<std::string>{"sensor manager-sink set=1", "sensor subscribe id=a"}));
    finish = true;
    // The body polls every 10 ms, so 20 ms are enough for it to see the flag and for the teardown
    // to run.
    machine.Run(20);
    EXPECT_TRUE(program.done);
    EXPECT_EQ(sink.references, 0u);
    EXPECT_EQ(process.leaksAtExit, std::vector<std::string>{});
}

// A floating-point PROPVARIANT owns no memory, yet the simulation still expects it to be cleared:
// one report without a clear gives one entry, "x1".
TEST(SensorPlatform, AValueNotClearedIsALeakOfItsProcess)
{
    winsim::Machine machine;
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.Add(Device("a", 1, winsim::sensorids::TYPE_ACCELEROMETER_3D));
    Program program;
    NotingSink sink;
    sink.clearValues = false;
    bool finish = false;
    winsim::Process& process = Start(machine, program, sink, [&](Program& p) {
        p.sensors[0]->SetEventSink(&sink);
        while (!finish) {
            Sleep(10);
        }
    });
    machine.Run(10);
    platform.Report("a", 0.5, 0.0, 0.0);
    machine.Run(10);
    finish = true;
    machine.Run(20);
    EXPECT_EQ(process.leaksAtExit, std::vector<std::string>{"COM PROPVARIANT (not cleared) x1"});
}

TEST(SensorPlatform, InTheKinderOrderSetEventSinkWaitsForCallsIntoTheOldSinkOnOtherThreads)
{
    // How long SetEventSink waits for the calls on other threads is pinned in exact time.
    winsim::Machine machine(tavik::test::ExactTime());
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.setEventSinkWaits = true;
    platform.Add(Device("a", 1, winsim::sensorids::TYPE_ACCELEROMETER_3D));
    Program program;
    NotingSink sink;
    sink.busyFor = 100;
    bool withdraw = false;
    DWORD waited = 0;
    Start(machine, program, sink, [&](Program& p) {
        p.sensors[0]->SetEventSink(&sink);
        while (!withdraw) {
            Sleep(1);
        }
        DWORD before = GetTickCount();
        p.sensors[0]->SetEventSink(nullptr);
        waited = GetTickCount() - before;
    });
    machine.Run(10);
    platform.Report("a", 0.5, 0.0, 0.0);
    machine.Run(10);
    EXPECT_EQ(platform.CallbacksInFlight(), 1);
    withdraw = true;
    machine.Run(200);
    EXPECT_TRUE(program.done);
    // The call began at 10 and slept 100 ms; the withdrawal asked at 20 returned when it ended.
    EXPECT_EQ(waited, 90u);
    EXPECT_EQ(platform.CallbacksInFlight(), 0);
}

TEST(SensorPlatform, PausePointsHoldAThreadUntilTheTestLetsItGo)
{
    winsim::Machine machine;
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.Add(Device("a", 1, winsim::sensorids::TYPE_ACCELEROMETER_3D));
    Program program;
    NotingSink sink;
    bool finish = false;
    bool letGo = false;
    Start(machine, program, sink, [&](Program& p) {
        p.sensors[0]->SetEventSink(&sink);
        while (!finish) {
            Sleep(10);
        }
    });
    machine.Run(10);
    // Set before the report, so the delivery runs into it. The sink calls GetSensorValue ahead of
    // its note, which is why the list stays empty while the thread is held.
    platform.PauseAt({"ISensorDataReport::GetSensorValue", true, 0, [&letGo] { return letGo; }});
    platform.Report("a", 0.5, 0.0, 0.0);
    // A long stretch of simulated time shows that only the condition frees the thread, not the
    // passing of time.
    machine.Run(1000);
    EXPECT_TRUE(platform.Paused());
    EXPECT_EQ(sink.calls, std::vector<std::string>{});
    letGo = true;
    machine.Run(10);
    EXPECT_FALSE(platform.Paused());
    EXPECT_EQ(sink.calls, std::vector<std::string>{"data vt=4 x=0.500000 on platform"});
    finish = true;
    machine.Run(20);
    EXPECT_TRUE(program.done);
}

// Call by call: indexes 0 to 49 are the quick reports, 50 is the slow one, 51 arrives while 50
// still runs, and 52 comes after it has ended. All but 51 are expected on the first platform
// thread.
TEST(SensorPlatform, CallsGoToAWaitingPlatformThreadAndRunSideBySideWhenOneIsBusy)
{
    winsim::Machine machine;
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.Add(Device("a", 1, winsim::sensorids::TYPE_ACCELEROMETER_3D));
    Program program;
    NotingSink sink;
    bool finish = false;
    winsim::Process& process = Start(machine, program, sink, [&](Program& p) {
        p.sensors[0]->SetEventSink(&sink);
        while (!finish) {
            Sleep(10);
        }
    });
    machine.Run(10);
    for (int i = 0; i < 50; ++i) {
        platform.Report("a", 0.5, 0.0, 0.0);
        machine.Run(10);
    }
    sink.busyFor = 100;
    platform.Report("a", 0.5, 0.0, 0.0);
    machine.Run(10);
    // The slow call has already read its 100 ms, so this affects just the calls that follow.
    sink.busyFor = 0;
    platform.Report("a", 0.5, 0.0, 0.0);
    machine.Run(10);
    // The second call returned while the first one still runs.
    EXPECT_EQ(sink.calls.size(), 52u);
    EXPECT_EQ(platform.CallbacksInFlight(), 1);
    // The slow call has used 20 of its 100 ms, so it ends within this run and its thread is
    // waiting again.
    machine.Run(100);
    platform.Report("a", 0.5, 0.0, 0.0);
    machine.Run(10);

    ASSERT_EQ(sink.threads.size(), 53u);
    const DWORD platformThread = sink.threads[0];
    EXPECT_NE(platformThread, sink.mainThread);
    // The first 51 entries are the 50 quick calls and the slow one, each made when the thread had
    // returned from the call before.
    EXPECT_EQ(std::count(sink.threads.begin(), sink.threads.begin() + 51, platformThread), 51);
    EXPECT_NE(sink.threads[51], platformThread);
    EXPECT_NE(sink.threads[51], sink.mainThread);
    // With both threads idle, the next call goes to the first one again.
    EXPECT_EQ(sink.threads[52], platformThread);
    EXPECT_EQ(process.liveThreads, 3) << "the main thread and two platform threads";
    finish = true;
    machine.Run(20);
    EXPECT_TRUE(program.done);
    EXPECT_EQ(process.leaksAtExit, std::vector<std::string>{});
}

// SetEventSink(NULL) only stops further events: it returns at once while a call runs on a
// platform thread, which holds its own reference on the sink until it returns, and an event that
// happened before the withdrawal is still delivered after it.
TEST(SensorPlatform, WithdrawingASinkReturnsAtOnceWhileThePlatformStillHoldsAndCallsIt)
{
    // The withdrawal's timing against the platform's running and pending calls is pinned in exact time.
    winsim::Machine machine(tavik::test::ExactTime());
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.Add(Device("a", 1, winsim::sensorids::TYPE_ACCELEROMETER_3D));
    Program program;
    NotingSink sink;
    sink.busyFor = 100;
    bool withdraw = false;
    DWORD waited = 1;
    ULONG referencesAfterWithdrawal = 0;
    Start(machine, program, sink, [&](Program& p) {
        p.sensors[0]->SetEventSink(&sink);
        while (!withdraw) {
            Sleep(1);
        }
        DWORD before = GetTickCount();
        p.sensors[0]->SetEventSink(nullptr);
        waited = GetTickCount() - before;
        referencesAfterWithdrawal = sink.references;
        Sleep(500);
    });
    machine.Run(10);
    platform.Report("a", 0.5, 0.0, 0.0);
    machine.Run(10);
    EXPECT_EQ(platform.CallbacksInFlight(), 1);
    // A second report happens before the withdrawal; its call is made after it.
    platform.PauseAt({"deliver", true, 0, [&machine] { return !machine.journal.Texts({"sensor unsubscribe"}).empty(); }});
    platform.Report("a", 0.25, 0.0, 0.0);
    withdraw = true;
    machine.Run(5);
    EXPECT_EQ(waited, 0u);
    EXPECT_EQ(referencesAfterWithdrawal, 2u) << "the running call's and the pending call's";
    EXPECT_EQ(platform.CallbacksInFlight(), 2);
    EXPECT_FALSE(platform.HasEventSink(*program.process, "a"));
    machine.Run(300);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"data vt=4 x=0.500000 on platform",
                                                    "data vt=4 x=0.250000 on platform"}));
    EXPECT_EQ(platform.CallbacksInFlight(), 0);
    EXPECT_EQ(sink.references, 0u);
    // A report after the withdrawal reaches nobody.
    platform.Report("a", 0.75, 0.0, 0.0);
    machine.Run(300);
    EXPECT_EQ(sink.calls.size(), 2u);
    machine.Run(500);
    EXPECT_TRUE(program.done);
}

// Two objects of one device, each with a sink, both get its events; the kinder order hands out
// one object.
TEST(SensorPlatform, EveryObjectOfADeviceWithASinkGetsItsEvents)
{
    for (bool oneObject : {false, true}) {
        winsim::Machine machine;
        auto& platform = winsim::SensorPlatform::Of(machine);
        platform.oneObjectPerDevice = oneObject;
        platform.Add(Device("a", 1, winsim::sensorids::TYPE_ACCELEROMETER_3D));
        Program program;
        NotingSink sink;
        bool finish = false;
        Start(machine, program, sink, [&](Program& p) {
            ISensor* again = nullptr;
            p.manager->GetSensorByID(GUID{1, 0, 0, {0}}, &again);
            p.sensors[0]->SetEventSink(&sink);
            // The same sink goes on a second pointer. If both pointers are one object, this
            // replaces the sink with itself and one event still makes one call.
            again->SetEventSink(&sink);
            while (!finish) {
                Sleep(10);
            }
            // This pointer is not in the program's sensor list, so the body has to withdraw its
            // sink and release it itself.
            again->SetEventSink(nullptr);
            again->Release();
        });
        machine.Run(10);
        EXPECT_EQ(platform.ObjectsWithSink(*program.process, "a"), 1 + (oneObject ? 0 : 1));
        platform.Report("a", 0.5, 0.0, 0.0);
        machine.Run(10);
        EXPECT_EQ(sink.calls.size(), oneObject ? 1u : 2u);
        finish = true;
        machine.Run(20);
        EXPECT_TRUE(program.done);
        EXPECT_EQ(sink.references, 0u);
    }
}

}  // namespace
