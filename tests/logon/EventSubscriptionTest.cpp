// The firmware event subscription: its failure paths through the program, and its sink and
// start/stop rules on a window of a test program (with the product's functions linked in).
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/latency.h>

#include <optional>

#include "common/FirmwareInterface.h"
#include "common/WmiIds.h"

#include "logon/EventSubscription.h"
#include "logon/LogonState.h"
#include "support/Logon.h"

using namespace tavik::test;

namespace {

using Arrange = std::function<void(winsim::Machine&, winsim::Process&)>;

// Fails the calls of TavikLogon to `function` whose distinguishing argument is `detail` (a class
// id, a string's text; "" for an unnamed event), or all its calls to it without a detail.
void FailLogon(winsim::Machine& machine, const std::string& function, std::optional<std::string> detail = {})
{
    machine.faults[function] = [detail](const winsim::FaultCall& call) {
        return call.process.name == L"TavikLogon.exe" && (!detail || call.detail == *detail);
    };
}

const std::string NAMESPACE_TEXT = winsim::Narrow(FIRMWARE_NAMESPACE);
const std::string QUERY_TEXT = winsim::Narrow(FIRMWARE_EVENT_QUERY);
const std::string LOCATOR = winsim::GuidText(ids::CLSID_WbemLocator);
const std::string UNSECURED_APARTMENT = winsim::GuidText(ids::CLSID_UnsecuredApartment);
const std::string UNNAMED = "";

TEST(EventSubscription, FailuresLeaveTheProgramRunningWithoutFirmwareEvents)
{
    struct Case {
        const char* name;
        Arrange arrange;
        bool connected;   // got as far as the proxy blanket
    } cases[] = {
        {"no COM", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "CoInitializeEx"); }, false},
        {"security refused", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "CoInitializeSecurity"); },
         false},
        {"no locator", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "CoCreateInstance", LOCATOR); }, false},
        {"no connection", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "ConnectServer"); }, false},
        {"no namespace",
         [](winsim::Machine& m, winsim::Process&) { winsim::firmware::SettingsOf(m).namespacePresent = false; }, false},
        {"BSTR for the namespace", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "SysAllocString", NAMESPACE_TEXT); },
         false},
        {"proxy blanket refused", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "CoSetProxyBlanket"); },
         true},
        {"no unsecured apartment", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "CoCreateInstance", UNSECURED_APARTMENT); },
         true},
        {"no memory for the sink", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "HeapAlloc"); }, true},
        {"no stub", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "CreateObjectStub"); }, true},
        {"BSTR for the query", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "SysAllocString", QUERY_TEXT); },
         true},
        {"query refused", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "ExecNotificationQueryAsync"); },
         true},
        {"no event class",
         [](winsim::Machine& m, winsim::Process&) { winsim::firmware::SettingsOf(m).eventClassPresent = false; },
         true},
        {"no subscription thread", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "CreateThread"); },
         false},
        {"no events for the thread", [](winsim::Machine& m, winsim::Process&) { FailLogon(m, "CreateEventW", UNNAMED); },
         false},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        HoldHandoffEvent(machine);
        machine.FirstSession().Lock();
        winsim::Process& program = StartLogon(machine);
        c.arrange(machine, program);
        machine.RunUntilIdle();
        ASSERT_FALSE(program.ended) << c.name;
        // The start did not hang: the watch began at once.
        auto timers = machine.journal.Select({"SetTimer"});
        ASSERT_EQ(timers.size(), 1u) << c.name;
        EXPECT_EQ(timers[0].time, 0u) << c.name;
        EXPECT_EQ(program.liveThreads, 1) << c.name << ": the subscription thread has ended";
        EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine), 0) << c.name;
        EXPECT_EQ(machine.journal.Texts({"CoSetProxyBlanket"}).size(), c.connected ? 1u : 0u) << c.name;

        PressKeyboardKey(machine);
        machine.Run(2000);
        EXPECT_EQ(machine.journal.Texts({"launch"}), std::vector<std::string>{}) << c.name;
        const uint64_t unlocked = machine.Now();
        machine.FirstSession().Unlock();
        machine.RunUntilIdle();
        ASSERT_TRUE(program.ended) << c.name;
        EXPECT_EQ(machine.journal.Select({"ProcessExit"}).back().time, unlocked) << c.name;
        EXPECT_HELD_AT_EXIT(program, LogonLeaks(true, 0)) << c.name;
    }
}

// WMI that is slow to start, or never answers: the start-up waits 10 s at most, the program then
// runs and ends as usual, and a subscription that WMI takes late still brings the keyboard key.
TEST(EventSubscription, ASlowOrHungWmiHoldsTheStartForTenSecondsAtMost)
{
    struct Case {
        const char* name;
        const char* call;     // the slow one
        uint64_t connectMs;
        bool keyWorks;      // at 25 s
        uint64_t watchAt;   // when the watch began
        uint64_t endsAfter;   // ms from the unlock to the end of the process
        std::vector<std::string> stuckLeaks;   // what the thread inside the hung call holds
    } cases[] = {
        {"WMI answers after 20 s", "ConnectServer", 20000, true, 10000, 0, {}},
        // The stop waits its 5 s for the thread stuck in the call, then the process ends.
        {"WMI never answers", "ConnectServer", winsim::NEVER_RETURNS, false, 10000, 5000,
         {"BSTR x1", "COM IWbemLocator x1"}},
        // The thread inside the cancel holds the connection, the stub and the sink (a heap block).
        {"the cancel of the subscription never returns", "CancelAsyncCall", winsim::NEVER_RETURNS, true, 0, 5000,
         {"COM IUnsecuredApartment x1", "COM IWbemLocator x1", "COM IWbemObjectSink stub x1", "COM IWbemServices x1",
          "heap block x1"}},
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The subscription thread is still inside the hung call when the process ends, holding
        // the locator and a BSTR. Windows frees them with the process; winsim gives a killed
        // process's COM objects no such treatment, and LeakSanitizer would report them.
        if (c.connectMs == winsim::NEVER_RETURNS) {
            continue;
        }
#endif
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        if (std::string(c.call) == "ConnectServer") {
            winsim::LatenciesOf(machine)[c.call] = c.connectMs;
        }
        HoldHandoffEvent(machine);
        machine.FirstSession().Lock();
        winsim::Process& program = StartLogon(machine);
        machine.Run(25000);
        ASSERT_FALSE(program.ended) << c.name;
        // The watch began once the wait for the subscription gave up.
        auto timers = machine.journal.Select({"SetTimer"});
        ASSERT_FALSE(timers.empty()) << c.name;
        EXPECT_EQ(timers[0].time, c.watchAt) << c.name;
        EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine, &program), c.keyWorks ? 1 : 0) << c.name;
        PressKeyboardKey(machine);
        machine.Run(2000);
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), c.keyWorks ? 1u : 0u) << c.name;

        // Unlocked: the program ends, at the latest once the stuck thread's 5 s are over, and
        // frees its guard, so the next lock screen has its TavikLogon again.
        winsim::LatenciesOf(machine)[c.call] = c.connectMs;
        const uint64_t unlocked = machine.Now();
        machine.FirstSession().Unlock();
        ASSERT_TRUE(machine.RunUntil([&program] { return program.ended; }, 10000)) << c.name;
        EXPECT_EQ(program.exitCode, 0u) << c.name;
        EXPECT_EQ(machine.Now() - unlocked, c.endsAfter) << c.name;
        // What the process leaves to Windows: its keyboard and the hand-off event as always, and
        // for a thread still inside the hung call, the two events it may yet wait on or set
        // (never closed under it) and what its frames hold.
        std::vector<std::string> leaks = LogonLeaks(true, c.keyWorks ? 1 : 0);
        if (c.connectMs == winsim::NEVER_RETURNS) {
            leaks.insert(leaks.end(), {"handle Event (unnamed)", "handle Event (unnamed)"});
            leaks.insert(leaks.end(), c.stuckLeaks.begin(), c.stuckLeaks.end());
        }
        EXPECT_HELD_AT_EXIT(program, leaks) << c.name;
        winsim::LatenciesOf(machine).clear();
        winsim::Process& next = StartLogonAtLockScreen(machine);
        machine.Run(100);
        EXPECT_FALSE(next.ended) << c.name;
        EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine, &next), 1) << c.name;
    }
}

TEST(EventSubscription, SecuritySetEarlierByTheProcessIsNoObstacle)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    machine.FirstSession().Lock();
    winsim::Process& program = StartLogon(machine);
    program.comSecurityInitialized = true;   // CoInitializeSecurity then answers RPC_E_TOO_LATE
    machine.RunUntilIdle();
    EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine, &program), 1);
    PressKeyboardKey(machine);
    machine.Run(2000);
    EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u);
}

TEST(EventSubscription, OneMessagePerReadableObjectInArrayOrder)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    std::vector<LPARAM> codes;
    machine.messageObserver = [&codes](const winsim::Window& window, UINT message, WPARAM wParam, LPARAM lParam,
                                       bool sent) {
        if (message == WM_FIRMWARE_EVENT && window.className == LOGON_CLASS) {
            EXPECT_EQ(wParam, 0u);
            EXPECT_FALSE(sent);
            codes.push_back(lParam);
        }
    };
    winsim::Process& program = StartLogonAtLockScreen(machine);
    winsim::firmware::FireEvents(machine, {245, std::nullopt, 246, 245});
    machine.Run(100);
    EXPECT_EQ(codes, (std::vector<LPARAM>{245, 246, 245}));
    codes.clear();
    winsim::firmware::FireEvents(machine, {});
    machine.Run(100);
    EXPECT_EQ(codes, std::vector<LPARAM>{});
    EXPECT_EQ(machine.journal.Texts({"wmi deliver"}),
              (std::vector<std::string>{"wmi deliver count=4", "wmi deliver count=0"}));
    machine.FirstSession().Unlock();
    machine.RunUntilIdle();
    EXPECT_NO_LEAKS(program);
}

// A test program that drives the subscription functions on its own window, one step per
// posted message, and records what reaches that window.
struct Driver {
    static constexpr UINT START = WM_APP + 1;
    static constexpr UINT STOP = WM_APP + 2;
    std::vector<std::string> log;
    HWND window = nullptr;
    winsim::Process* process = nullptr;
    std::vector<std::string> leaksBeforeExit;
};
Driver* driver = nullptr;

LRESULT CALLBACK DriverProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case Driver::START:
        driver->log.push_back("start " + std::to_string(StartEventSubscription()));
        return 0;
    case Driver::STOP:
    {
        const int result = StopEventSubscription();
        driver->log.push_back("stop " + std::to_string(result) + " target " +
                              (logon.eventTargetWindow == nullptr ? "null" : "set"));
        return 0;
    }
    case WM_FIRMWARE_EVENT:
        driver->log.push_back("event " + std::to_string(lParam));
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void StartDriver(winsim::Machine& machine, Driver& state)
{
    driver = &state;
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\subscriber.exe";
    options.elevated = true;
    options.main = [] {
        logon = LogonState{};
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = DriverProcedure;
        windowClass.lpszClassName = L"SubscriptionDriver";
        RegisterClassExW(&windowClass);
        driver->window = CreateWindowExW(0, L"SubscriptionDriver", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                         nullptr);
        logon.mainWindow = driver->window;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            DispatchMessageW(&message);
        }
        driver->leaksBeforeExit = winsim::CurrentProcess().Leaks();
        return 0;
    };
    state.process = &machine.StartProcess(options);
    machine.RunUntilIdle();
}

void Step(winsim::Machine& machine, UINT message)
{
    machine.ActAs(nullptr);
    PostMessageW(driver->window, message, 0, 0);
    machine.RunUntilIdle();
}

TEST(EventSubscription, StartsOnceStopsSafelyAndIgnoresLateDeliveries)
{
    winsim::Machine machine;
    EndProgramsAtExit ending(machine);
    Driver state;
    StartDriver(machine, state);
    Step(machine, Driver::STOP);   // nothing started yet
    Step(machine, Driver::START);
    Step(machine, Driver::START);  // already started: nothing changes
    EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine, state.process), 1);
    winsim::firmware::FireEvent(machine, 243);
    machine.RunUntilIdle();
    // A delivery already under way when the subscription is stopped reaches the sink afterwards.
    winsim::firmware::HoldEvent(machine, 247);
    Step(machine, Driver::STOP);
    EXPECT_EQ(winsim::firmware::ActiveSubscriptions(machine, state.process), 0);
    winsim::firmware::ReleaseHeldEvents(machine);
    machine.RunUntilIdle();
    Step(machine, Driver::STOP);   // again: harmless
    Step(machine, WM_CLOSE);
    EXPECT_EQ(state.log, (std::vector<std::string>{"stop 1 target null", "start 1", "start 0", "event 243",
                                                   "stop 1 target null", "stop 1 target null"}));
    EXPECT_TRUE(state.process->ended);
    EXPECT_EQ(state.leaksBeforeExit, std::vector<std::string>{}) << "the stub and the sink were released";
    EXPECT_EQ(machine.journal.Texts({"wmi subscribe", "wmi cancel"}),
              (std::vector<std::string>{"wmi subscribe query=select * from VTWMIEvent stub=1 result=ok",
                                        "wmi cancel query=select * from VTWMIEvent"}));
}

}  // namespace
