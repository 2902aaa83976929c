// Firmware method calls: the general call with its failures and partial outputs, the rotation
// guard write, the rotation lock read, and the agent reading the lock when it should.
#include <gtest/gtest.h>

#include <winsim/firmware.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/AgentState.h"
#include "agent/Firmware.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

namespace fw = winsim::firmware;

const std::string GUARD_OFF = "firmware method=device_ctrl device_id=327697 ctrl_param=0";
const std::string GUARD_ON = "firmware method=device_ctrl device_id=327697 ctrl_param=1";
const std::string LOCK_READ = "firmware method=device_status device_id=524323";

void Copy(WCHAR* target, const WCHAR* text)
{
    while ((*target++ = *text++) != 0) {
    }
}

FirmwareMethodCall StatusCall(const WCHAR* firstOutput, const WCHAR* secondOutput)
{
    FirmwareMethodCall call = {};
    Copy(call.methodName, L"device_status");
    Copy(call.inNames[0], L"device_id");
    call.inValues[0] = DEVICE_ROTATION_LOCK;
    Copy(call.outNames[0], firstOutput);
    Copy(call.outNames[1], secondOutput);
    call.outValues[0] = 0x5A5A;
    call.outValues[1] = 0x5A5A;
    call.inCount = 1;
    call.outCount = 2;
    return call;
}

FirmwareMethodCall ControlCall(LONG value)
{
    FirmwareMethodCall call = {};
    Copy(call.methodName, L"device_ctrl");
    Copy(call.inNames[0], L"device_id");
    Copy(call.inNames[1], L"ctrl_param");
    call.inValues[0] = DEVICE_ROTATION_GUARD;
    call.inValues[1] = value;
    call.inCount = 2;
    return call;
}

// The product functions run on the controller thread, which acts as the System process and
// joins the multithreaded apartment like the agent's main thread. EvaluateOrientation is seen
// through what it posts to mainWindow: a reading that asks for the default orientation is
// stored, so every call while rotation is free posts one request.
class FirmwareCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        winsim::ProgramWindowOptions options;
        options.className = L"AgentStandIn";
        options.visible = false;
        agent.mainWindow = winsim::CreateProgramWindow(options);
        agent.sessionActive = TRUE;
        agent.rotationLocked = TRUE;
        agent.lastDeviceControl = 1;
        agent.accelValid = TRUE;
        agent.accelX = -1.0f;
        agent.accelY = 0.0f;
        agent.accelZ = 0.0f;
        agent.defaultOrientationHeld = FALSE;
        machine.messageObserver = [this](const winsim::Window& window, UINT message, WPARAM, LPARAM, bool) {
            if (window.handle == agent.mainWindow && message == WM_ORIENTATION_REQUEST) {
                ++evaluations;
            }
        };
        machine.RunUntilIdle();
    }

    void TearDown() override
    {
        machine.messageObserver = nullptr;
        CoUninitialize();
        agent.mainWindow = nullptr;
        agent.rotationLocked = TRUE;
        agent.lastDeviceControl = 1;
        agent.accelValid = FALSE;
        agent.accelX = 0.0f;
        const winsim::Process& system = machine.SystemProcess();
        EXPECT_EQ(system.liveBstrs, 0);
        for (const auto& [name, count] : system.liveComObjects) {
            EXPECT_EQ(count, 0) << name;
        }
    }

    std::vector<std::string> Firmware() const { return machine.journal.Texts({"firmware"}); }

    winsim::Machine machine;
    int evaluations = 0;
};

TEST_F(FirmwareCalls, GuardWritesSendOnlyChanges)
{
    struct Step {
        LONG value;
        std::vector<std::string> sent;
    };
    const Step steps[] = {
        {1, {}},   // right after start-up the guard counts as on
        {0, {GUARD_OFF}},
        {0, {}},
        {1, {GUARD_ON}},
        {1, {}},
    };
    for (const auto& step : steps) {
        machine.journal.Clear();
        EXPECT_EQ(SetDeviceControl(step.value), 1);
        EXPECT_SEQUENCE(step.sent, Firmware());
        EXPECT_EQ(agent.lastDeviceControl, step.value);
        EXPECT_EQ(fw::DeviceValue(machine, fw::DEVICE_ROTATION_GUARD), step.value);
    }
}

TEST_F(FirmwareCalls, WithoutTheFirmwareRotationStaysLockedAndWritesAreStillRecorded)
{
    struct Case {
        const char* label;
        std::function<void(winsim::Machine&)> remove;
    };
    const Case cases[] = {
        {"no namespace", [](winsim::Machine& m) { fw::SettingsOf(m).namespacePresent = false; }},
        {"no firmware", [](winsim::Machine& m) { fw::RemoveFirmware(m); }},
        {"no status method", [](winsim::Machine& m) { fw::SettingsOf(m).absentMethods.insert(L"device_status"); }},
        {"no status output",
         [](winsim::Machine& m) { fw::SettingsOf(m).absentOutputs.insert({L"device_status", L"ctrl_param"}); }},
        // Handed back as VT_NULL, which is no lock word at all.
        {"status output left unset",
         [](winsim::Machine& m) { fw::SettingsOf(m).unsetOutputs.insert({L"device_status", L"ctrl_param"}); }},
    };
    for (const auto& c : cases) {
        fw::SettingsOf(machine) = fw::Settings{};
        c.remove(machine);
        for (BOOL before : {TRUE, FALSE}) {
            agent.rotationLocked = before;
            EXPECT_EQ(RefreshRotationLock(), 1);
            EXPECT_EQ(agent.rotationLocked, TRUE) << c.label;
        }
        agent.lastDeviceControl = 1;
        EXPECT_EQ(SetDeviceControl(0), 1);
        EXPECT_EQ(agent.lastDeviceControl, 0) << c.label;
    }
    machine.RunUntilIdle();
    EXPECT_EQ(evaluations, 0);
}

TEST_F(FirmwareCalls, LockWordsAndTransitions)
{
    struct Case {
        BOOL before;
        LONG word;
        BOOL after;
        int evaluations;
    };
    const Case cases[] = {
        {TRUE, 0x00010000, FALSE, 1},   // the upper word does not count
        {TRUE, 0x00000000, FALSE, 1},
        {TRUE, 0x00000001, TRUE, 0},
        {TRUE, 0x0000FFFF, TRUE, 0},
        {TRUE, static_cast<LONG>(0xFFFF0001), TRUE, 0},
        {FALSE, 0x00000001, TRUE, 0},   // turning locked only stores
        {FALSE, 0x00010000, FALSE, 0},  // unchanged: nothing
    };
    for (const auto& c : cases) {
        agent.rotationLocked = c.before;
        fw::SetRotationLock(machine, c.word);
        evaluations = 0;
        machine.journal.Clear();
        EXPECT_EQ(RefreshRotationLock(), 1);
        machine.RunUntilIdle();
        EXPECT_EQ(agent.rotationLocked, c.after) << std::hex << c.word;
        EXPECT_EQ(evaluations, c.evaluations) << std::hex << c.word;
        EXPECT_SEQUENCE(std::vector<std::string>{LOCK_READ}, Firmware());
    }
}

TEST_F(FirmwareCalls, AnyReadableOutputMakesTheCallAndUnreadOnesKeepTheirValues)
{
    struct Case {
        const WCHAR* first;
        const WCHAR* second;
        int result;
        LONG values[2];
    };
    const Case cases[] = {
        {L"nonexistent", L"ctrl_param", 1, {0x5A5A, 0x00010001}},
        {L"ctrl_param", L"nonexistent", 1, {0x00010001, 0x5A5A}},
        {L"nonexistent", L"missing", 0, {0x5A5A, 0x5A5A}},
    };
    fw::SetRotationLock(machine, 0x00010001);
    for (const auto& c : cases) {
        FirmwareMethodCall call = StatusCall(c.first, c.second);
        EXPECT_EQ(InvokeFirmwareMethod(call), c.result);
        EXPECT_EQ(call.outValues[0], c.values[0]);
        EXPECT_EQ(call.outValues[1], c.values[1]);
    }
    // An output the firmware left unset comes back as VT_NULL: not read, so the call failed.
    fw::SettingsOf(machine).unsetOutputs.insert({L"device_status", L"ctrl_param"});
    for (const auto& c : cases) {
        FirmwareMethodCall call = StatusCall(c.first, c.second);
        EXPECT_EQ(InvokeFirmwareMethod(call), 0);
        EXPECT_EQ(call.outValues[0], 0x5A5A);
        EXPECT_EQ(call.outValues[1], 0x5A5A);
    }
}

TEST_F(FirmwareCalls, TheLastInputDecidesWhetherTheMethodRuns)
{
    struct Case {
        const char* label;
        const char* failingPut;   // the input whose Put fails
        int result;
        std::vector<std::string> executed;
    };
    const Case cases[] = {
        {"first fails", "device_id", 1, {"firmware method=device_ctrl device_id=null ctrl_param=0"}},
        {"last fails", "ctrl_param", 0, {}},
    };
    for (const auto& c : cases) {
        int puts = 0;
        machine.faults["Put"] = [&puts, &c](const winsim::FaultCall& call) {
            ++puts;
            return call.detail == c.failingPut;
        };
        machine.journal.Clear();
        FirmwareMethodCall call = ControlCall(0);
        EXPECT_EQ(InvokeFirmwareMethod(call), c.result) << c.label;
        EXPECT_EQ(puts, 2) << c.label;
        EXPECT_SEQUENCE(c.executed, Firmware());
    }
}

TEST_F(FirmwareCalls, CountsBeyondTheRecordAreHeldToIt)
{
    FirmwareMethodCall call = ControlCall(0);
    call.inCount = 7;
    call.outCount = -3;
    EXPECT_EQ(InvokeFirmwareMethod(call), 1);
    EXPECT_SEQUENCE(std::vector<std::string>{GUARD_OFF}, Firmware());
}

// Each step fails in turn; the call reports 0 and gives back every interface and string it had
// obtained (checked in TearDown, and after each case here).
TEST_F(FirmwareCalls, EveryFailingStepIsReportedAsZeroWithEverythingReleased)
{
    const char* steps[] = {"CoCreateInstance", "SysAllocString", "ConnectServer", "CoSetProxyBlanket", "GetObject",
                           "GetMethod",        "SpawnInstance",  "Put",           "ExecMethod",        "Get"};
    fw::SetRotationLock(machine, 0);
    for (const char* step : steps) {
        machine.faults.clear();
        machine.faults[step] = [](winsim::Process&) { return true; };
        machine.journal.Clear();
        FirmwareMethodCall call = StatusCall(L"ctrl_param", L"ctrl_param");
        EXPECT_EQ(InvokeFirmwareMethod(call), 0) << step;
        EXPECT_EQ(call.outValues[0], 0x5A5A) << step;
        const bool executed = std::string(step) == "Get";
        EXPECT_EQ(Firmware().size(), executed ? 1u : 0u) << step;
        const winsim::Process& system = machine.SystemProcess();
        EXPECT_EQ(system.liveBstrs, 0) << step;
        for (const auto& [name, count] : system.liveComObjects) {
            EXPECT_EQ(count, 0) << step << ": " << name;
        }
        // Through RefreshRotationLock the same failure reads as locked.
        agent.rotationLocked = TRUE;
        RefreshRotationLock();
        EXPECT_EQ(agent.rotationLocked, TRUE) << step;
    }
    machine.faults.clear();
    machine.RunUntilIdle();
    EXPECT_EQ(evaluations, 0);
}

TEST_F(FirmwareCalls, TheConnectionAsksForCallLevelImpersonation)
{
    FirmwareMethodCall call = ControlCall(0);
    EXPECT_EQ(InvokeFirmwareMethod(call), 1);
    EXPECT_SEQUENCE(std::vector<std::string>{"CoSetProxyBlanket authnService=10 authn=3 imp=3"},
                    machine.journal.Texts({"CoSetProxyBlanket"}));
}

// --- The agent ----------------------------------------------------------------------------------

std::vector<std::string> LockReads(const winsim::Machine& machine)
{
    return JournalOf(machine)
        .Of({"firmware"})
        .Where([](const winsim::JournalEntry& entry) { return entry.process == L"TavikCtrl.exe"; })
        .Texts();
}

TEST(FirmwareInTheAgent, TheLockIsReadAtStartUpOnTheKeyOnResumeAndOnUnlock)
{
    winsim::Machine machine;
    winsim::Process& process = StartAgent(machine);
    machine.Run(1000);
    ASSERT_NE(AgentWindow(machine), nullptr);
    EXPECT_SEQUENCE(std::vector<std::string>{LOCK_READ}, LockReads(machine));

    struct Step {
        const char* label;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"rotation lock key", [&] { BroadcastHotkey(machine, 245); }},
        {"resume", [&] {
             // Posted by the agent to itself, e.g. when the last default-orientation hold ends.
             machine.ActAs(&process);
             PostMessageW(AgentWindow(machine), WM_ORIENTATION_RESUME, 0, 0);
             machine.ActAs(nullptr);
         }},
        {"unlock", [&] {
             machine.FirstSession().Lock();
             machine.Run(100);
             machine.FirstSession().Unlock();
         }},
    };
    for (const auto& step : steps) {
        machine.journal.Clear();
        step.act();
        machine.Run(100);
        EXPECT_SEQUENCE(std::vector<std::string>{LOCK_READ}, LockReads(machine)) << step.label;
    }
    // Other keys leave the firmware alone.
    machine.journal.Clear();
    BroadcastHotkey(machine, 247);
    BroadcastHotkey(machine, 250);
    machine.Run(100);
    EXPECT_TRUE(LockReads(machine).empty());
    ASSERT_TRUE(EndProgram(machine, process));
    EXPECT_NO_LEAKS(process);
}

TEST(FirmwareInTheAgent, WithoutFirmwareTheAgentRunsAndEndsCleanly)
{
    winsim::Machine machine;
    fw::RemoveFirmware(machine);
    winsim::Process& process = StartAgent(machine);
    machine.Run(1000);
    ASSERT_NE(AgentWindow(machine), nullptr);
    BroadcastHotkey(machine, 245);
    machine.Run(100);
    EXPECT_TRUE(LockReads(machine).empty());
    ASSERT_TRUE(EndProgram(machine, process));
    EXPECT_NO_LEAKS(process);
}

}  // namespace
