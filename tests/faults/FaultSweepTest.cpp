// The fault sweep: each scenario runs once to count the calls that the programs make to Windows
// functions that can fail (every call that winsim can fail, made from a program module, its static
// initialisers included), then once per call k, failing only the k-th with the error Windows
// documents for it. A call site that only a failure leads to (the clean-up or fallback of a
// failed call) is failed once more, in a run that fails the first call that led to it as well
// (the first such call of each new site). Every run must end with both programs having given
// back what they held, ended on request with exit code 0 within a bounded time, and the world
// sound: programs started only by their full path, the firmware's rotation guard back at 1 and no
// scheduled task left behind.
//
// Each scenario writes the calls it failed to <scenario>.sites in tavik::build::FAULT_SITES_DIR, which
// tools/fault_report.py turns into the per-file report of `make faults`.
#include <gtest/gtest.h>

#include <winsim/firmware.h>
#include <winsim/latency.h>
#include <winsim/sensorplatform.h>
#include <winsim/sim_programs.h>
#include <winsim/sim_registry.h>
#include <winsim/sim_shell.h>
#include <winsim/sim_taskschd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <regex>

#include "BuildPaths.h"
#include "agent/InteractiveLaunch.h"
#include "common/EventSecurity.h"
#include "support/Hotkeys.h"
#include "support/Logon.h"
#include "support/Orientation.h"

using namespace tavik::test;
namespace fw = winsim::firmware;

namespace {

// Program time that a program gets to end after WM_CLOSE: the longest wait of either program's
// shut-down (TavikLogon's 5 s for its subscription thread) and then some.
constexpr uint64_t END_LIMIT_MS = 30000;

struct CountedCall {
    std::string function;
    std::string detail;
    std::string site;
};

// A call that a run failed, and how long the journal was when it failed.
struct FailedCall {
    CountedCall call;
    size_t journalAtFault;
};
using FailedCalls = std::vector<FailedCall>;

bool AnyFailed(const FailedCalls& failed, const std::string& function)
{
    return std::any_of(failed.begin(), failed.end(), [&](const FailedCall& f) { return f.call.function == function; });
}

// Counts the calls of program code to fallible Windows functions and fails those whose numbers
// (from 1) are `targets` (none when it is empty).
class FaultCounter {
public:
    FaultCounter(winsim::Machine& machine, std::vector<size_t> targets) : targets_(std::move(targets))
    {
        machine.faultSites = true;
        machine.faultObserver = [this, &machine](const winsim::FaultCall& call) {
            if (call.site.empty()) {
                return false;   // the platform's own call, or a test's
            }
            calls_.push_back({call.function, call.detail, call.site});
            if (std::find(targets_.begin(), targets_.end(), calls_.size()) == targets_.end()) {
                return false;
            }
            failed_.push_back({calls_.back(), machine.journal.Entries().size()});
            return true;
        };
    }
    const std::vector<CountedCall>& Calls() const { return calls_; }
    // The failed calls, in their order.
    const FailedCalls& Failed() const { return failed_; }

private:
    std::vector<size_t> targets_;
    std::vector<CountedCall> calls_;
    FailedCalls failed_;
};

// Outcomes that the programs' design prescribes for a failed call, which the sweep lists
// instead of reporting them as faults:
// - SetDeviceControl does not retry a failed write: when the write that sets the rotation guard
//   back to 1 fails, the guard stays at 0 until the next rotation.
// - The launch worker ignores the result of its final DeleteTask: when it fails, the task stays
//   registered (it has run; it never runs again).
// - A subscription whose CancelAsyncCall fails stays with WMI, which keeps its reference on the
//   program's stub until it notices the process has gone.
// - The agent does not wait for a thread inside a slow call of the platform at its end: when its
//   message loop fails meanwhile, the process ends with that thread's objects.
const std::set<std::string> FIRMWARE_CALL = {"CoCreateInstance", "SysAllocString", "ConnectServer",
                                             "CoSetProxyBlanket", "GetObject", "GetMethod",
                                             "SpawnInstance", "Put", "ExecMethod"};
constexpr char GUARD_0[] = "firmware method=device_ctrl device_id=327697 ctrl_param=0";
constexpr char GUARD_1[] = "firmware method=device_ctrl device_id=327697 ctrl_param=1";

bool FailedGuardRestore(const winsim::Machine& machine, const FailedCalls& failed)
{
    for (const FailedCall& fault : failed) {
        if (FIRMWARE_CALL.count(fault.call.function) == 0) {
            continue;
        }
        std::string lastGuard;
        const auto& entries = machine.journal.Entries();
        for (size_t i = 0; i < fault.journalAtFault && i < entries.size(); ++i) {
            const std::string text = entries[i].Text();
            if (text == GUARD_0 || text == GUARD_1) {
                lastGuard = text;
            }
        }
        if (lastGuard == GUARD_0) {
            return true;
        }
    }
    return false;
}

using Body = std::function<void(winsim::Machine&)>;

struct Scenario {
    const char* name;
    Body body;
    bool windows32 = false;   // a 32-bit Windows, where the agent is no WOW64 process
    // What a thread of the agent holds while it is inside a slow call of the scenario: a process
    // that ends meanwhile (its message loop failed) leaves it to Windows, which frees it with
    // the process.
    std::vector<std::string> heldBySlowThread = {};
};

// Names the scenario in test listings.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// TavikLogon's message for a firmware key (logon/LogonState.h, whose names clash with the agent's).
constexpr UINT LOGON_FIRMWARE_EVENT = WM_USER + 200;
constexpr wchar_t RECORDER_CLASS[] = L"Vantor Tavik Recorder Class";
constexpr wchar_t INSTALLED_AGENT[] = L"C:\\Program Files (x86)\\Vantor\\Tavik\\TavikCtrl.exe";
constexpr wchar_t SETUP_IMAGE[] = L"C:\\Program Files (x86)\\Vantor\\Tavik\\TavikSetup.exe";
constexpr wchar_t RECORDER_IMAGE[] = L"C:\\Program Files (x86)\\Vantor\\Tavik\\TavikRecord.exe";
constexpr wchar_t SESSION_FILE[] = L"C:\\Users\\tablet\\session.txt";

bool IsProgram(const winsim::Process& process)
{
    return process.module != nullptr &&
           (process.name == L"TavikCtrl.exe" || process.name == L"TavikLogon.exe" ||
            process.name == L"TavikRecord.exe" || process.name == L"TavikSetup.exe");
}

// The exit codes that TavikRecord's and TavikSetup's designs give a failed call: TavikRecord
// exits 2 when its file cannot be created and 3 without its window; TavikSetup exits 1 (the
// installer then rolls back).
bool PrescribedExit(const winsim::Process& process, DWORD code, const FailedCalls& failed, std::string& reason)
{
    if (failed.empty()) {
        return false;
    }
    if (process.name == L"TavikRecord.exe") {
        if (code == 2 && AnyFailed(failed, "CreateFileW")) {
            reason = "TavikRecord exits 2 when its file cannot be created";
            return true;
        }
        if (code == 3 && (AnyFailed(failed, "CreateWindowExW") || AnyFailed(failed, "RegisterClassExW"))) {
            reason = "TavikRecord exits 3 without its window";
            return true;
        }
    }
    if (process.name == L"TavikSetup.exe" && code == 1) {
        reason = "TavikSetup exits 1 when a step fails";
        return true;
    }
    return false;
}

// A run of TavikSetup /unregister that failed: the task stays, and the installer rolls back.
bool FailedUnregistration(winsim::Machine& machine)
{
    for (winsim::Process* process : machine.Processes()) {
        if (process->name == L"TavikSetup.exe" && process->ended && process->exitCode == 1 &&
            process->commandLine.find(L"/unregister") != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

bool FullyQualified(const std::string& path)
{
    static const std::regex drivePath(R"(^[A-Za-z]:\\.*)");
    return std::regex_match(path, drivePath);
}

// What TavikLogon keeps until the system closes it with the process: the hand-off event and the
// keyboard processes it started.
bool KeptByLogonToTheEnd(const std::string& leak)
{
    return leak == std::string("handle Event '") + HANDOFF_EVENT_1 + "'" || leak == "handle Process osk.exe";
}

// Ends every program still running as a user would (WM_CLOSE to its window) and lists what is
// wrong with the run.
std::vector<std::string> EndAndCheck(winsim::Machine& machine, const Scenario& scenario, const FailedCalls& failed,
                                     std::vector<std::string>& prescribed)
{
    std::vector<std::string> problems;
    for (winsim::Process* process : machine.Processes()) {
        if (!IsProgram(*process) || process->ended) {
            continue;
        }
        const std::string name = winsim::Narrow(process->name);
        if (process->name == L"TavikSetup.exe") {
            continue;   // it ends by itself: the scenario waited for it
        }
        const std::wstring className = process->name == L"TavikLogon.exe"    ? LOGON_CLASS
                                       : process->name == L"TavikRecord.exe" ? RECORDER_CLASS
                                                                             : AGENT_CLASS;
        HWND window = nullptr;
        for (winsim::Window* candidate : machine.TopLevelWindows(process->desktop)) {
            if (candidate->process == process && candidate->className == L"#32770" && !candidate->destroyed) {
                // A message box that the user closes.
                machine.ActAs(nullptr);
                PostMessageW(candidate->handle, WM_CLOSE, 0, 0);
                machine.RunUntil([process] { return process->ended; }, 1000);
            }
        }
        if (process->ended) {
            continue;
        }
        for (winsim::Window* candidate : machine.TopLevelWindows(process->desktop)) {
            if (candidate->process == process && candidate->className == className && !candidate->destroyed) {
                window = candidate->handle;
            }
        }
        if (window == nullptr) {
            problems.push_back(name + " runs without its window");
            continue;
        }
        machine.ActAs(nullptr);
        PostMessageW(window, WM_CLOSE, 0, 0);
        if (!machine.RunUntil([process] { return process->ended; }, END_LIMIT_MS)) {
            problems.push_back(name + " did not end within " + std::to_string(END_LIMIT_MS) + " ms of WM_CLOSE");
        }
    }
    // Whatever the agent's stand-ins and the platform still have to do.
    machine.Run(2000);
    for (winsim::Process* process : machine.Processes()) {
        if (!IsProgram(*process)) {
            continue;
        }
        const std::string name = winsim::Narrow(process->name);
        if (!process->ended) {
            problems.push_back(name + " still runs");
            continue;
        }
        std::string reason;
        if (process->exitCode != 0 && PrescribedExit(*process, process->exitCode, failed, reason)) {
            if (std::find(prescribed.begin(), prescribed.end(), reason) == prescribed.end()) {
                prescribed.push_back(reason);
            }
        } else if (process->exitCode != 0) {
            problems.push_back(name + " ended with " + std::to_string(process->exitCode));
        }
        std::vector<std::string> held;
        for (const std::string& leak : process->leaksAtExit) {
            if (!(process->name == L"TavikLogon.exe" && KeptByLogonToTheEnd(leak))) {
                held.push_back(leak);
            }
        }
        for (const std::string& leak : held) {
            if ((process->name == L"TavikCtrl.exe" || process->name == L"TavikLogon.exe") &&
                AnyFailed(failed, "GetMessageW") &&
                std::is_permutation(held.begin(), held.end(), scenario.heldBySlowThread.begin(),
                                    scenario.heldBySlowThread.end())) {
                prescribed.push_back("a thread inside a slow call when the process ended leaves what it holds to Windows");
                break;
            }
            // The stub holds the program's sink, a block of its heap.
            if (AnyFailed(failed, "CancelAsyncCall") &&
                (leak == "COM IWbemObjectSink stub x1" || leak.rfind("heap block x1 ", 0) == 0)) {
                const char* reason = "the cancelled subscription's stub stays with WMI";
                if (std::find(prescribed.begin(), prescribed.end(), reason) == prescribed.end()) {
                    prescribed.push_back(reason);
                }
                continue;
            }
            problems.push_back(name + " leaked " + leak);
        }
    }
    for (const auto& entry : machine.journal.Entries()) {
        if (entry.process != L"TavikCtrl.exe" && entry.process != L"TavikLogon.exe" &&
            entry.process != L"TavikRecord.exe" && entry.process != L"TavikSetup.exe") {
            continue;
        }
        if ((entry.event == "ShellExecute" || entry.event == "ShellExecuteEx") && !FullyQualified(entry.Field("file"))) {
            problems.push_back("started by a path that is not fully qualified: " + entry.Text());
        }
        if (entry.event == "task" && entry.Field("action") == "register" && !FullyQualified(entry.Field("path"))) {
            problems.push_back("task for a path that is not fully qualified: " + entry.Text());
        }
    }
    const LONG guard = fw::DeviceValue(machine, fw::DEVICE_ROTATION_GUARD);
    if (guard == 0 && FailedGuardRestore(machine, failed)) {
        prescribed.push_back("the guard stays at 0 after its restoring write failed");
    } else if (guard != 1) {
        problems.push_back("rotation guard left at " + std::to_string(guard));
    }
    const bool unregistrationFailed = FailedUnregistration(machine);
    for (const auto& task : winsim::ScheduledTasks(machine)) {
        if (std::any_of(failed.begin(), failed.end(), [&task](const FailedCall& f) {
                return f.call.function == "ITaskFolder::DeleteTask" && f.call.detail == winsim::Narrow(task.name);
            })) {
            prescribed.push_back("the task whose final deletion failed stays registered");
            continue;
        }
        if (!failed.empty() && unregistrationFailed) {
            prescribed.push_back("the task stays registered when TavikSetup /unregister fails");
            continue;
        }
        problems.push_back("scheduled task left: " + winsim::Narrow(task.name));
    }
    return problems;
}

struct RunResult {
    std::vector<CountedCall> calls;
    std::vector<std::string> problems;
    std::vector<std::string> prescribed;
};

RunResult RunOnce(const Scenario& scenario, std::vector<size_t> targets)
{
    RunResult result;
    winsim::MachineConfig config;
    config.windows64 = !scenario.windows32;
    winsim::Machine machine(config);
    FaultCounter counter(machine, std::move(targets));
    scenario.body(machine);
    // A copy: the list goes on growing (and moving) while the programs are ended.
    const FailedCalls failed = counter.Failed();
    result.problems = EndAndCheck(machine, scenario, failed, result.prescribed);
    result.calls = counter.Calls();
    machine.faultObserver = nullptr;
    return result;
}

// ---- Scenarios ---------------------------------------------------------------------------------

void HomeKeyType(winsim::Machine& machine, DWORD value)
{
    winsim::SetRegistryDword(machine, HKEY_LOCAL_MACHINE, SETTINGS_KEY, HOME_KEY_TYPE, value);
}

winsim::Process& AgentStarted(winsim::Machine& machine)
{
    winsim::Process& agent = StartAgent(machine);
    machine.Run(1000);
    return agent;
}

HWND HoldingWindow(winsim::Machine& machine)
{
    winsim::ProgramWindowOptions options;
    options.image = L"C:\\Program Files\\Test\\viewer.exe";
    options.className = L"ViewerWindow";
    options.session = &machine.FirstSession();
    HWND window = winsim::CreateProgramWindow(options);
    machine.RunUntilIdle();
    return window;
}

// The stop channel's name made before the agent starts, by an elevated program with the agent's
// own descriptor (the channel of an earlier agent that somebody still holds): the agent opens it
// and reads its owner.
void StopChannelMadeFirst(winsim::Machine& machine, const wchar_t* name = L"Global\\TavikStop_Session1")
{
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\Test\\holder.exe";
    options.session = &machine.FirstSession();
    options.elevated = true;
    options.main = [name] {
        SystemAndAdministratorsSecurity security = {};
        BuildSystemAndAdministratorsSecurity(security);
        CreateEventW(&security.attributes, FALSE, FALSE, name);
        Sleep(INFINITE);
        return 0;
    };
    machine.StartProcess(options);
    machine.RunUntilIdle();
}

// The installed programs, as the package lays them out on 64-bit Windows.
void InstallAgent(winsim::Machine& machine)
{
    winsim::AddFile(machine, INSTALLED_AGENT);
    winsim::RegisterProgramModule(machine, L"TavikCtrl.exe", tavik::build::AGENT_MODULE, true);
}

// TavikSetup as the installer runs it, as LocalSystem in session 0, to its end.
void RunSetup(winsim::Machine& machine, const std::wstring& arguments)
{
    winsim::ProcessOptions options;
    options.image = SETUP_IMAGE;
    options.modulePath = tavik::build::SETUP_MODULE;
    options.arguments = arguments;
    options.session = &machine.SessionById(0);
    options.elevated = true;
    winsim::Process& setup = machine.StartProcess(options);
    machine.RunUntil([&setup] { return setup.ended; }, 60'000);
}

// TavikRecord as the signed-in user, on a tablet with one accelerometer and rotation free.
winsim::Process& StartRecorder(winsim::Machine& machine)
{
    winsim::SensorPlatform::Of(machine).Add(Accelerometer("r", 9));
    fw::SetRotationLock(machine, fw::LOCK_FREE);
    winsim::ProcessOptions options;
    options.image = RECORDER_IMAGE;
    options.modulePath = tavik::build::RECORDER_MODULE;
    options.session = &machine.FirstSession();
    options.arguments = std::wstring(SESSION_FILE) + L" --minutes 1";
    winsim::Process& recorder = machine.StartProcess(options);
    machine.Run(1000);
    return recorder;
}

void TurnDisplay(DWORD orientation)
{
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYORIENTATION;
    mode.dmPelsWidth = orientation % 2 == 0 ? 1280 : 800;
    mode.dmPelsHeight = orientation % 2 == 0 ? 800 : 1280;
    mode.dmDisplayOrientation = orientation;
    ChangeDisplaySettingsExW(nullptr, &mode, nullptr, CDS_UPDATEREGISTRY | CDS_GLOBAL, nullptr);
}

const Scenario SCENARIOS[] = {
    {"AgentStartAndExit", [](winsim::Machine& m) { AgentStarted(m); }},
    {"AgentOnAStopChannelMadeFirst",
     [](winsim::Machine& m) {
         StopChannelMadeFirst(m);
         AgentStarted(m);
     }},
    {"HandoffOnAnEarlierAgentsEvent",
     [](winsim::Machine& m) {
         // The hand-off event of an earlier agent that somebody still holds: the agent opens it
         // and reads its owner.
         StopChannelMadeFirst(m, L"Global\\TavikEvent_Session1_tablet");
         AgentStarted(m);
         SignalHandoff(m);
         m.Run(2000);
     }},
    {"SlowPlatformAtTheStart",
     [](winsim::Machine& m) {
         // The rotation lock's read and the accelerometers' enumeration outlast their waits:
         // the lock answers late, by message, and the enumeration subscribes on its own.
         auto& platform = winsim::SensorPlatform::Of(m);
         platform.Add(Accelerometer("a", 1));
         winsim::LatenciesOf(m)["ExecMethod"] = 7000;
         winsim::LatenciesOf(m)["ISensorManager::GetSensorsByType"] = 6000;
         StartAgent(m);
         m.Run(20000);
         winsim::LatenciesOf(m).clear();
         platform.Report("a", 1.0, 0.0, 0.0);
         m.Run(3000);
     },
     false,
     {"BSTR x2", "COM IWbemClassObject x3", "COM IWbemLocator x1", "COM IWbemServices x1"}},
    {"KeyboardKeyStartsThePanelThroughTheTaskScheduler",
     [](winsim::Machine& m) {
         AgentStarted(m);
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(3000);
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(1000);
     }},
    {"KeyboardKeyOn32BitWindows",
     [](winsim::Machine& m) {
         AgentStarted(m);
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(3000);
     },
     true},
    {"RotationLockKey",
     [](winsim::Machine& m) {
         fw::SetRotationLock(m, 1);
         AgentStarted(m);
         fw::SetRotationLock(m, fw::LOCK_FREE);
         BroadcastHotkey(m, HOTKEY_ROTATION_LOCK);
         m.Run(1000);
     }},
    {"HomeKeySwitcherAndDesktop",
     [](winsim::Machine& m) {
         AgentStarted(m);
         BroadcastHotkey(m, HOTKEY_HOME);
         m.Run(300);
         BroadcastHotkey(m, HOTKEY_HOME);
         m.Run(3000);
         HomeKeyType(m, 1);
         BroadcastHotkey(m, HOTKEY_HOME);
         m.Run(3000);
         HomeKeyType(m, 2);
         BroadcastHotkey(m, HOTKEY_HOME);
         m.Run(1000);
     }},
    {"SensorsSleepAndTheWakeKey",
     [](winsim::Machine& m) {
         winsim::SensorPlatform::Of(m).Add(Accelerometer("a", 1));
         AgentStarted(m);
         m.Run(200000);
         BroadcastHotkey(m, HOTKEY_SENSOR_WAKE);
         m.Run(1000);
     }},
    {"HandoffFromTheLogonSide",
     [](winsim::Machine& m) {
         AgentStarted(m);
         SignalHandoff(m);
         m.Run(2000);
         SignalHandoff(m);
         m.Run(2000);
     }},
    {"SensorArrivalReportsAndARotation",
     [](winsim::Machine& m) {
         auto& platform = winsim::SensorPlatform::Of(m);
         platform.Add(Accelerometer("a", 1));
         // One whose data cannot be read at the start.
         winsim::SensorDevice unreadable = Accelerometer("d", 4);
         unreadable.getDataResult = static_cast<HRESULT>(0x80070015);   // HRESULT_FROM_WIN32(ERROR_NOT_READY)
         platform.Add(unreadable);
         AgentStarted(m);
         platform.Device("d").getDataResult = S_OK;
         platform.Arrive(Accelerometer("b", 2));
         // One that is not ready yet: its first read fails, then it changes state.
         winsim::SensorDevice starting = Accelerometer("c", 3);
         starting.state = SENSOR_STATE_INITIALIZING;
         platform.Arrive(starting);
         m.Run(500);
         platform.ChangeState("c", SENSOR_STATE_READY);
         m.Run(100);
         platform.ChangeState("c", SENSOR_STATE_ERROR);
         m.Run(100);
         for (int i = 0; i < 12; ++i) {
             platform.Report("a", 1.0, 0.0, 0.0);
             platform.Report("b", 1.0, 0.0, 0.0);
             m.Run(250);
         }
         m.Run(3000);
         platform.Leave("b");
         m.Run(500);
         platform.Return("b");
         m.Run(500);
         platform.Return("a");
         m.Run(500);
     }},
    {"LockUnlockAndEndOfSession",
     [](winsim::Machine& m) {
         auto& platform = winsim::SensorPlatform::Of(m);
         platform.Add(Accelerometer("a", 1));
         AgentStarted(m);
         for (int i = 0; i < 8; ++i) {
             platform.Report("a", 1.0, 0.0, 0.0);
             m.Run(250);
         }
         m.FirstSession().Lock();
         m.Run(500);
         m.FirstSession().ConsoleDisconnect();
         m.Run(500);
         m.FirstSession().ConsoleConnect();
         m.Run(500);
         m.FirstSession().Unlock();
         m.Run(1000);
         // Session changes that the agent has nothing to do for.
         for (DWORD code : {3u, 4u, 5u, 6u, 9u, 10u, 11u}) {
             m.FirstSession().Notify(code);
         }
         m.Run(1000);
         SendAsUser(m, AgentWindow(m), WM_QUERYENDSESSION, 0, 0);
         m.Run(100);
         SendAsUser(m, AgentWindow(m), WM_ENDSESSION, FALSE, 0);
         m.Run(500);
     }},
    {"DefaultOrientationHolds",
     [](winsim::Machine& m) {
         SetDisplay(m, 1);
         AgentStarted(m);
         HWND first = HoldingWindow(m);
         HWND second = HoldingWindow(m);
         const UINT message = m.RegisteredMessage(DEFAULT_ORIENTATION_MESSAGE);
         PostAsUser(m, HWND_BROADCAST, message, reinterpret_cast<WPARAM>(first), 1);
         PostAsUser(m, HWND_BROADCAST, message, reinterpret_cast<WPARAM>(second), 1);
         m.Run(1000);
         PostAsUser(m, HWND_BROADCAST, message, reinterpret_cast<WPARAM>(first), 0);
         m.Run(1000);
         DestroyWindow(second);
         m.Run(10000);
         PostAsUser(m, HWND_BROADCAST, message, reinterpret_cast<WPARAM>(second), 0);
         m.Run(3000);
     }},
    {"RotationRequestedToTheAgent",
     [](winsim::Machine& m) {
         AgentStarted(m);
         PostAsAdministrator(m, AgentWindow(m), WM_ORIENTATION_REQUEST, 1, 3);
         m.Run(5000);
         PostAsAdministrator(m, AgentWindow(m), WM_ORIENTATION_REQUEST, 0, 2);
         m.Run(1000);
         m.FirstSession().Lock();
         m.Run(1000);
         m.FirstSession().Unlock();
         m.Run(5000);
     }},
    {"LogonKeyboardAndHandoffToTheAgent",
     [](winsim::Machine& m) {
         AgentStarted(m);
         StartLogonAtLockScreen(m);
         PressKeyboardKey(m);
         m.Run(2000);
         PressKeyboardKey(m);
         m.Run(1000);
         PressKeyboardKey(m);
         m.Run(2000);
         fw::FireEvents(m, {std::nullopt, 7, HOTKEY_KEYBOARD - 1});
         m.Run(500);
         m.FirstSession().Unlock();
         m.Run(3000);
     }},
    {"LogonExitWithoutKeyboard",
     [](winsim::Machine& m) {
         AgentStarted(m);
         StartLogonAtLockScreen(m);
         m.Run(3000);
         m.FirstSession().Unlock();
         m.Run(2000);
     }},
    {"SetupRegisterStartStopAndUnregister",
     [](winsim::Machine& m) {
         // The package's steps: the task, the agent it starts in the signed-in session, the stop
         // on the agent's stop channel, the task's removal.
         InstallAgent(m);
         RunSetup(m, std::wstring(L"/register \"") + INSTALLED_AGENT + L"\"");
         RunSetup(m, L"/start");
         m.Run(2000);
         RunSetup(m, L"/stop");
         RunSetup(m, L"/unregister");
     }},
    {"SetupStartWithAnAgentRunningAndStopWithNone",
     [](winsim::Machine& m) {
         InstallAgent(m);
         RunSetup(m, std::wstring(L"/register \"") + INSTALLED_AGENT + L"\"");
         AgentStarted(m);
         RunSetup(m, L"/start");
         RunSetup(m, L"/stop");
         RunSetup(m, L"/stop");
         RunSetup(m, L"/unregister");
     }},
    {"RecorderSession",
     [](winsim::Machine& m) {
         StartRecorder(m);
         auto& platform = winsim::SensorPlatform::Of(m);
         platform.Report("r", -0.9, 0.0, -0.3);
         m.Run(500);
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(500);
         fw::SetRotationLock(m, 1);
         BroadcastHotkey(m, HOTKEY_ROTATION_LOCK);
         m.Run(500);
         m.ActAs(nullptr);
         TurnDisplay(1);
         m.Run(500);
         m.FirstSession().Lock();
         m.Run(500);
         m.FirstSession().Unlock();
         m.Run(500);
         platform.Leave("r");
         m.Run(500);
         platform.Return("r");
         platform.Report("r", 0.0, -1.0, 0.0);
         m.Run(2000);
     }},
    {"RecorderToItsTimeLimit",
     [](winsim::Machine& m) {
         StartRecorder(m);
         winsim::SensorPlatform::Of(m).Report("r", 0.0, 0.0, -1.0);
         m.Run(65000);
     }},
    {"RecorderEndsWhileASinkIsBeingSet",
     [](winsim::Machine& m) {
         // A sensor arrives while the platform is slow to take its sink, and the recorder is
         // closed meanwhile: the stop's sweep takes the sensor from the watch before its sink is
         // set, and the arrival withdraws the sink it has just set. The platform is slower for
         // the sweep's withdrawal than for the arrival, so that the arrival is over before the
         // stop (and with it the program) ends.
         StartRecorder(m);
         auto& platform = winsim::SensorPlatform::Of(m);
         auto& latencies = winsim::LatenciesOf(m);
         platform.Leave("r");
         m.Run(500);
         latencies["ISensor::SetEventSink"] = 300;
         platform.Arrive(Accelerometer("s", 10));
         m.Run(100);
         latencies["ISensor::SetEventSink"] = 600;
         if (winsim::Window* window = m.FindWindowByClass(RECORDER_CLASS, m.FirstSession().userDesktop.get())) {
             m.ActAs(nullptr);
             PostMessageW(window->handle, WM_CLOSE, 0, 0);
         }
         m.Run(50);
         latencies.clear();
         m.Run(3000);
     }},
    {"LogonKeyboardOn32BitWindows",
     [](winsim::Machine& m) {
         // The keyboard of the system folder itself, without WOW64.
         AgentStarted(m);
         StartLogonAtLockScreen(m);
         PressKeyboardKey(m);
         m.Run(2000);
         m.FirstSession().Unlock();
         m.Run(3000);
     },
     true},
    {"LogonKeyboardStartWithoutAThread",
     [](winsim::Machine& m) {
         // No thread can be made once TavikLogon runs: the keyboard starts on its window's thread.
         AgentStarted(m);
         StartLogonAtLockScreen(m);
         m.faults["CreateThread"] = [](winsim::Process& process) { return process.name == L"TavikLogon.exe"; };
         PressKeyboardKey(m);
         m.Run(2000);
         m.faults.erase("CreateThread");
         m.FirstSession().Unlock();
         m.Run(3000);
     }},
    {"LogonKeysDuringASlowKeyboardStart",
     [](winsim::Machine& m) {
         // A key that comes while a start waits is taken after the wait.
         AgentStarted(m);
         StartLogonAtLockScreen(m);
         winsim::LatenciesOf(m)["ShellExecuteExW"] = 2000;
         PressKeyboardKey(m);
         m.Run(500);
         PressKeyboardKey(m);
         m.Run(4000);
         winsim::LatenciesOf(m).clear();
         m.FirstSession().Unlock();
         m.Run(3000);
     }},
    {"LogonKeyboardStartOutlastingItsWait",
     [](winsim::Machine& m) {
         // A start that outlasts its wait is settled at the next key. (One still under way at
         // the exit takes its record with its thread, as designed: the sweep's starts end first.)
         AgentStarted(m);
         StartLogonAtLockScreen(m);
         winsim::LatenciesOf(m)["ShellExecuteExW"] = 7000;
         PressKeyboardKey(m);
         m.Run(9000);
         PressKeyboardKey(m);
         m.Run(1000);
         PressKeyboardKey(m);
         m.Run(9000);
         m.FirstSession().Unlock();
         m.Run(12000);
     },
     false,
     {"heap block x1 from LaunchLogonKeyboard()"}},
    {"LogonWithAKeyboardOpenAtTheLockScreen",
     [](winsim::Machine& m) {
         // The system's tools opened the keyboard before TavikLogon started: its watch sees it,
         // the first key closes it and the second opens TavikLogon's own, which the exit closes
         // and hands off to the agent.
         AgentStarted(m);
         m.FirstSession().Lock();
         m.RunUntilIdle();
         winsim::StartOnScreenKeyboard(m, nullptr, LogonDesktop(m));
         StartLogonHere(m);
         m.Run(1000);
         PressKeyboardKey(m);
         m.Run(2000);
         PressKeyboardKey(m);
         m.Run(2000);
         m.FirstSession().Unlock();
         m.Run(3000);
     }},
    {"LogonKeySentDuringASlowKeyboardStart",
     [](winsim::Machine& m) {
         // A program sends the key while the shell is slow to start the keyboard: it is taken
         // once the start has returned.
         AgentStarted(m);
         StartLogonAtLockScreen(m);
         m.Run(1000);
         winsim::LatenciesOf(m)["ShellExecuteExW"] = 3000;
         PressKeyboardKey(m);
         m.Run(1000);
         if (HWND window = LogonWindow(m)) {
             m.ActAs(nullptr);
             DWORD_PTR answer = 0;
             SendMessageTimeoutW(window, LOGON_FIRMWARE_EVENT, 0, HOTKEY_KEYBOARD, SMTO_NORMAL, 5000, &answer);
         }
         m.Run(6000);
         winsim::LatenciesOf(m).clear();
         m.FirstSession().Unlock();
         m.Run(3000);
     }},
    {"KeyboardKeyWithATaskSchedulerSlowerThanTheLaunchWait",
     [](winsim::Machine& m) {
         // The launch stops waiting for a registration that outlasts its wait; the worker ends
         // by itself later, and the next launch finds it in the table.
         AgentStarted(m);
         winsim::LatenciesOf(m)["ITaskFolder::RegisterTaskDefinition"] = INTERACTIVE_LAUNCH_WAIT_MS + 3000;
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(INTERACTIVE_LAUNCH_WAIT_MS + 8000);
         winsim::LatenciesOf(m).clear();
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(3000);
     }},
    {"SessionEndThatGoesOn",
     [](winsim::Machine& m) {
         AgentStarted(m);
         // Requests that change while the debounce runs.
         PostAsAdministrator(m, AgentWindow(m), WM_ORIENTATION_REQUEST, 1, -1);
         m.Run(100);
         PostAsAdministrator(m, AgentWindow(m), WM_ORIENTATION_REQUEST, 3, -1);
         m.Run(100);
         PostAsAdministrator(m, AgentWindow(m), WM_ORIENTATION_REQUEST, 1, -1);
         m.Run(3000);
         // Two launches of the input panel, whose workers the next launch finds.
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(3000);
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(3000);
         // As Windows sends them: a session end that is cancelled after WM_ENDSESSION(TRUE), and
         // one that never comes to its end.
         auto send = [&m](UINT message, WPARAM wParam) {
             m.ActAs(nullptr);
             DWORD_PTR answer = 0;
             SendMessageTimeoutW(AgentWindow(m), message, wParam, 0, SMTO_NORMAL, 5000, &answer);
         };
         send(WM_QUERYENDSESSION, 0);
         send(WM_ENDSESSION, TRUE);
         m.Run(500);
         send(WM_ENDSESSION, FALSE);
         m.Run(500);
         send(WM_QUERYENDSESSION, 0);
         send(WM_ENDSESSION, TRUE);
         m.Run(65000);
         BroadcastHotkey(m, HOTKEY_KEYBOARD);
         m.Run(3000);
     }},
    {"HomeKeySwitcherDismissed",
     [](winsim::Machine& m) {
         HomeKeyType(m, 1);
         AgentStarted(m);
         BroadcastHotkey(m, HOTKEY_HOME);
         m.Run(500);
         winsim::UserDismissesSwitcher(m);
         m.Run(1000);
     }},
    {"LogonOnADesktopWithoutInput",
     [](winsim::Machine& m) {
         AgentStarted(m);
         StartLogonHere(m);
         m.Run(6000);
     }},
};

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryFallibleCallFailsInTurnAndTheProgramsEndSound)
{
    const Scenario& scenario = GetParam();
    RunResult counting = RunOnce(scenario, {});
    ASSERT_TRUE(counting.problems.empty()) << "without faults: " << ::testing::PrintToString(counting.problems);
    ASSERT_FALSE(counting.calls.empty());

    std::filesystem::create_directories(tavik::build::FAULT_SITES_DIR);
    std::ofstream sites(std::string(tavik::build::FAULT_SITES_DIR) + "/" + scenario.name + ".sites");
    int faults = 0;
    std::map<std::string, int> prescribed;
    auto check = [&](const RunResult& run, const std::string& which) {
        for (const std::string& outcome : run.prescribed) {
            ++prescribed[outcome];
        }
        if (!run.problems.empty() && ++faults <= 20) {
            ADD_FAILURE() << scenario.name << ", " << which << "\n  " << ::testing::PrintToString(run.problems);
        }
    };
    auto describe = [](size_t k, const CountedCall& call) {
        return "call " + std::to_string(k) + " failed: " + call.function + " \"" + call.detail + "\" at " + call.site;
    };
    // Sites that only an earlier failure leads to: each is failed once more, in a run that fails
    // the first call that led to it as well.
    std::set<std::string> failedSites;
    for (const CountedCall& call : counting.calls) {
        failedSites.insert(call.site);
    }
    struct Pair {
        size_t first;
        size_t second;
        CountedCall call;
    };
    std::vector<Pair> pairs;
    for (size_t k = 1; k <= counting.calls.size(); ++k) {
        const CountedCall& call = counting.calls[k - 1];
        sites << k << '\t' << call.function << '\t' << call.detail << '\t' << call.site << '\n';
        RunResult run = RunOnce(scenario, {k});
        // The run is deterministic up to the failed call: the same call was failed.
        ASSERT_GE(run.calls.size(), k);
        ASSERT_EQ(run.calls[k - 1].site, call.site) << "k=" << k;
        check(run, describe(k, call));
        for (size_t j = k + 1; j <= run.calls.size(); ++j) {
            if (failedSites.insert(run.calls[j - 1].site).second) {
                pairs.push_back({k, j, run.calls[j - 1]});
            }
        }
    }
    for (const Pair& pair : pairs) {
        sites << pair.first << '+' << pair.second << '\t' << pair.call.function << '\t' << pair.call.detail << '\t'
              << pair.call.site << '\n';
        RunResult run = RunOnce(scenario, {pair.first, pair.second});
        ASSERT_GE(run.calls.size(), pair.second);
        ASSERT_EQ(run.calls[pair.second - 1].site, pair.call.site) << "k=" << pair.first << "+" << pair.second;
        check(run, describe(pair.first, counting.calls[pair.first - 1]) + ", then " + describe(pair.second, pair.call));
    }
    EXPECT_EQ(faults, 0);
    std::printf("[ sweep    ] %s: %zu runs, %zu of them with a second fault\n", scenario.name,
                counting.calls.size() + pairs.size() + 1, pairs.size());
    for (const auto& [outcome, runs] : prescribed) {
        std::printf("[ sweep    ]   as designed in %d runs: %s\n", runs, outcome.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
