// Classifying one stored reading (quantising the three components and deciding, without the
// post), and beside it the whole report path of the data sink through a simulated sensor report:
// the store, the gates, the decision and the post. Goal of the first: 25 ns or less, no allocation.
#include <benchmark/benchmark.h>

#include <winsim/sensorplatform.h>

#include "agent/AgentState.h"
#include "agent/Classification.h"
#include "agent/SensorDataSink.h"
#include "common/SensorIds.h"
#include "agent/Sensors.h"

namespace {

// Readings across the grid: every branch of the decision is taken in turn.
const float READINGS[][3] = {
    {0.0f, -1.0f, 0.2f}, {0.7f, -0.45f, 0.5f}, {-0.5f, 0.5f, 0.0f}, {-1.0f, 0.0f, 0.85f},
    {0.6f, 0.6f, -0.5f}, {0.0f, 0.0f, 1.0f},   {1.2f, 0.3f, 0.1f},  {-0.2f, 1.5f, 0.0f},
};
constexpr size_t READING_COUNT = sizeof(READINGS) / sizeof(READINGS[0]);

void ClassifyOneStoredReading(benchmark::State& state)
{
    size_t next = 0;
    for (auto _ : state) {
        const float* reading = READINGS[next];
        next = (next + 1) % READING_COUNT;
        LONG target = -1;
        LONG alternate = -1;
        BOOL classified = ClassifyAcceleration(reading[0], reading[1], reading[2], &target, &alternate);
        benchmark::DoNotOptimize(classified);
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(alternate);
    }
    state.SetLabel("goal <= 25 ns, no allocation");
}
BENCHMARK(ClassifyOneStoredReading);

void QuantizeOneComponent(benchmark::State& state)
{
    size_t next = 0;
    for (auto _ : state) {
        int level = QuantizeAcceleration(READINGS[next][0]);
        next = (next + 1) % READING_COUNT;
        benchmark::DoNotOptimize(level);
    }
}
BENCHMARK(QuantizeOneComponent);

LRESULT CALLBACK IgnoreMessages(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

// OnDataUpdated of the agent's data sink on the test's thread, with a report of the simulated
// platform: GetID, three GetSensorValue and PropVariantClear, the gates, the decision and the
// post to a window of the thread. The platform's own bookkeeping is part of the figure.
void WholeReportPathThroughTheSimulatedPlatform(benchmark::State& state)
{
    winsim::Machine machine;
    auto& platform = winsim::SensorPlatform::Of(machine);
    platform.Add({"a", {0x5E450001, 0, 0, {0}}, winsim::sensorids::TYPE_ACCELEROMETER_3D, SENSOR_STATE_READY,
                  winsim::SensorPrecision::Single, 0.0, -1.0, 0.2});
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = IgnoreMessages;
    windowClass.lpszClassName = L"BenchWindow";
    RegisterClassExW(&windowClass);
    agent = AgentState{};
    agent.mainWindow = CreateWindowExW(0, L"BenchWindow", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    agent.rotationLocked = FALSE;

    ISensorManager* manager = nullptr;
    CoCreateInstance(ids::CLSID_SensorManager, nullptr, CLSCTX_ALL, ids::IID_ISensorManager,
                     reinterpret_cast<void**>(&manager));
    ISensorCollection* sensors = nullptr;
    manager->GetSensorsByType(ids::SENSOR_TYPE_ACCELEROMETER_3D, &sensors);
    ISensor* sensor = nullptr;
    sensors->GetAt(0, &sensor);
    ISensorDataReport* report = nullptr;
    sensor->GetData(&report);
    CGSensorManagerEvents* owner = CGSensorManagerEvents::Create();

    // Every HeapAlloc of the product passes the fault check; none is expected on this path.
    long heapAllocations = 0;
    machine.faults["HeapAlloc"] = [&heapAllocations](winsim::Process&) {
        ++heapAllocations;
        return false;
    };
    long reports = 0;
    for (auto _ : state) {
        HRESULT result = owner->dataSink->OnDataUpdated(sensor, report);
        benchmark::DoNotOptimize(result);
        if (++reports % 4096 == 0) {
            state.PauseTiming();
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            }
            state.ResumeTiming();
        }
    }
    machine.faults.clear();
    state.counters["product_heap_allocations"] = static_cast<double>(heapAllocations);

    // The data sink holds a reference on its owner: the sink goes first.
    owner->dataSink->Release();
    owner->dataSink = nullptr;
    owner->Release();
    report->Release();
    sensor->Release();
    sensors->Release();
    manager->Release();
    CoUninitialize();
    agent = AgentState{};
}
BENCHMARK(WholeReportPathThroughTheSimulatedPlatform);

}  // namespace
