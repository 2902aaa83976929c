// TavikCtrl from outside: single instance, the hidden window, the hand-off event, hotkey
// broadcasts on a desktop that reports no input, a flood of default-orientation holds, and
// the two ways to end it.
#include <algorithm>
#include <set>

#include "Checks.h"
#include "LinuxProcess.h"
#include "Platform.h"
#include "Report.h"
#include "Watcher.h"

namespace wine_driver {

namespace {

// The limits allow for the 32-bit runs under qemu-user, where a program's first start takes
// 10 to 20 s and later ones 2 to 5 s, and for a busy machine.
constexpr DWORD START_LIMIT_MS = 60000;
constexpr DWORD EXIT_LIMIT_MS = 15000;
constexpr DWORD ROUND_TRIP_LIMIT_MS = 5000;
// Wine takes about 2 s to destroy a visible window; more on a busy machine.
constexpr DWORD WINDOW_CLOSE_LIMIT_MS = 20000;
constexpr DWORD SECOND_INSTANCE_LIMIT_MS = 30000;

}  // namespace

RunningAgent StartAgent(const Paths& paths, const std::string& label)
{
    RunningAgent agent;
    std::string error;
    uint64_t start = NowMicroseconds();
    agent.process = Start(paths.agent, error);
    if (!Check(label + ": TavikCtrl starts", static_cast<bool>(agent.process), error)) {
        return agent;
    }
    Watch(agent.process.Id(), "TavikCtrl");
    agent.window = WaitForWindow(agent.process.Id(), AGENT_CLASS, START_LIMIT_MS);
    Check(label + ": its window appears", agent.window != nullptr,
          agent.window != nullptr ? Format("after %.0f ms", (NowMicroseconds() - start) / 1000.0)
                                  : DescribeExit(agent.process.WaitExit(0), START_LIMIT_MS));
    return agent;
}

namespace {

int CountWindowsOfClass(const wchar_t* className)
{
    int count = 0;
    for (HWND window = FindWindowExW(nullptr, nullptr, className, nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, className, nullptr)) {
        ++count;
    }
    return count;
}

void CheckWindow(HWND window)
{
    std::wstring className = ClassOf(window);
    std::wstring title = TitleOf(window);
    Check("TavikCtrl window class and title", className == AGENT_CLASS && title == AGENT_TITLE,
          Format("class \"%s\", title \"%s\"", Utf8(className).c_str(), Utf8(title).c_str()));
    // An ordinary top-level window, so that broadcasts reach it; not a message-only window.
    Check("TavikCtrl window is top-level", GetAncestor(window, GA_PARENT) == GetDesktopWindow());
    Check("TavikCtrl window is hidden after start-up", !IsWindowVisible(window));
}

void CheckSecondInstance(const Paths& paths, RunningAgent& first)
{
    std::string error;
    Started second = Start(paths.agent, error);
    if (!Check("second TavikCtrl starts", static_cast<bool>(second), error)) {
        return;
    }
    Watch(second.Id(), "TavikCtrl");
    uint64_t start = NowMicroseconds();
    std::optional<DWORD> code = second.WaitExit(SECOND_INSTANCE_LIMIT_MS);
    Check("second TavikCtrl in the session exits with code 0", code && *code == 0,
          DescribeExit(code, SECOND_INSTANCE_LIMIT_MS) + Format(" after %.0f ms", (NowMicroseconds() - start) / 1000.0));
    Check("first TavikCtrl keeps running with its window", first.process.Running() && IsWindow(first.window));
    int windows = CountWindowsOfClass(AGENT_CLASS);
    Check("one TavikCtrl window in the session", windows == 1, Format("%d windows", windows));
}

std::optional<bool> IsWow64(HANDLE process)
{
    BOOL wow64 = FALSE;
    if (process == nullptr || !IsWow64Process(process, &wow64)) {
        return std::nullopt;
    }
    return wow64 != FALSE;
}

const char* DescribeWow64(const std::optional<bool>& wow64)
{
    return !wow64 ? "IsWow64Process failed" : *wow64 ? "IsWow64Process TRUE" : "IsWow64Process FALSE";
}

// The agent asks IsWow64Process at start-up and goes on whatever the answer; under WOW64 it must
// find TRUE and still come up with its window and answer.
void CheckArchitecture(RunningAgent& agent, const Paths& paths)
{
    if (!paths.wow64) {
        return;
    }
    std::optional<bool> wow64 = IsWow64(agent.process.Handle());
    // The window exists before the start-up is done (COM, the sensors): the agent answers once it
    // pumps messages, which under qemu-user may take several seconds more. No SMTO_ABORTIFHUNG:
    // a window that has not pumped for 5 s counts as hung and would fail the call at once.
    constexpr DWORD START_UP_LIMIT_MS = 60000;
    uint64_t start = NowMicroseconds();
    DWORD_PTR result = 0;
    bool answered = SendMessageTimeoutW(agent.window, WM_NULL, 0, 0, SMTO_NORMAL, START_UP_LIMIT_MS, &result) != 0;
    Check(*paths.wow64 ? "TavikCtrl runs as a 32-bit program on 64-bit Windows (IsWow64Process TRUE) and starts up"
                       : "TavikCtrl does not run under WOW64 (IsWow64Process FALSE)",
          wow64 == paths.wow64 && answered && agent.process.Running(),
          Format("%s; its window %s", DescribeWow64(wow64),
                 answered ? Format("answers %.0f ms later", (NowMicroseconds() - start) / 1000.0).c_str()
                          : Format("does not answer within %lu ms", static_cast<unsigned long>(START_UP_LIMIT_MS)).c_str()));
}

// Hotkey broadcasts are dropped while the desktop query fails, as it does under Wine: no key is
// synthesised and no program is started.
int keyEvents = 0;

LRESULT CALLBACK CountKeys(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION) {
        ++keyEvents;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void CheckHotkeysDropped(RunningAgent& agent)
{
    UINT hotkeyMessage = RegisterWindowMessageW(HOTKEY_MESSAGE);
    DWORD inputDesktop = 0;
    BOOL known = GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_IO, &inputDesktop,
                                           sizeof(inputDesktop), nullptr);
    DWORD queryError = known ? 0 : GetLastError();
    if (known && inputDesktop != 0) {
        Skip("hotkey broadcasts while the desktop reports no input",
             "this platform reports the desktop as taking input");
        return;
    }
    std::vector<DWORD> before = ProcessIds();
    keyEvents = 0;
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, CountKeys, GetModuleHandleW(nullptr), 0);
    const int codes[] = {243, 245, 246, 247, 0, 255};
    bool posted = true;
    for (int code : codes) {
        posted = PostMessageW(HWND_BROADCAST, hotkeyMessage, 0, code) && posted;
    }
    PumpFor(2000);
    if (hook != nullptr) {
        UnhookWindowsHookEx(hook);
    }
    // What a handled key would start (the touch keyboard, through a scheduled task) lives
    // outside the Windows folder; Wine's own helpers, which may start at any time, inside it.
    wchar_t windowsDirectory[MAX_PATH] = {};
    GetWindowsDirectoryW(windowsDirectory, MAX_PATH);
    std::wstring windowsPrefix = Lower(std::wstring(windowsDirectory) + L"\\");
    std::set<DWORD> existing(before.begin(), before.end());
    int started = 0;
    std::string names;
    for (DWORD id : ProcessIds()) {
        if (existing.count(id) != 0) {
            continue;
        }
        std::wstring image = ImageOf(id);
        names += (names.empty() ? " (" : ", ") + Utf8(image);
        if (image != L"?" && Lower(image).rfind(windowsPrefix, 0) != 0) {
            ++started;
        }
    }
    if (!names.empty()) {
        names += ")";
    }
    std::optional<double> trip = RoundTrip(agent.window, ROUND_TRIP_LIMIT_MS);
    Check("hotkey broadcasts while the desktop query fails are dropped",
          posted && keyEvents == 0 && started == 0 && trip.has_value(),
          Format("desktop query %s (error %lu); %d key events, %d programs started%s, agent %s",
                 known ? "succeeded" : "failed", static_cast<unsigned long>(queryError), keyEvents, started,
                 names.c_str(), trip ? "answers" : "does not answer"));
    if (hook == nullptr) {
        Note("hotkey broadcasts", "no low-level keyboard hook: synthesised keys were not watched");
    }
}

// A keyboard that somebody else started: a window of class "OSKMainClass" of another process.
struct StartedKeyboard {
    HWND window = nullptr;
    Started process;
    std::wstring image;
};

StartedKeyboard WaitForStartedKeyboard(DWORD milliseconds)
{
    StartedKeyboard keyboard;
    uint64_t deadline = NowMicroseconds() + uint64_t{milliseconds} * 1000;
    do {
        for (HWND window = FindWindowExW(nullptr, nullptr, KEYBOARD_CLASS, nullptr); window != nullptr;
             window = FindWindowExW(nullptr, window, KEYBOARD_CLASS, nullptr)) {
            DWORD processId = ProcessOf(window);
            // Not before it shows: the agent takes a keyboard that has not shown yet for a
            // hidden one, and would start another instead of closing it.
            if (processId == GetCurrentProcessId() || !IsWindowVisible(window)) {
                continue;
            }
            HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                         processId);
            wchar_t image[MAX_PATH] = {};
            DWORD length = MAX_PATH;
            if (process != nullptr && QueryFullProcessImageNameW(process, 0, image, &length)) {
                keyboard.image = image;
            }
            keyboard.window = window;
            keyboard.process = Started(process, processId);
            return keyboard;
        }
        PumpFor(50);
    } while (NowMicroseconds() < deadline);
    return keyboard;
}

std::wstring SystemKeyboardPath()
{
    wchar_t directory[MAX_PATH] = {};
    GetSystemDirectoryW(directory, MAX_PATH);
    return std::wstring(directory) + L"\\osk.exe";
}

// The keyboard as the 32-bit programs of a 64-bit system see it while the file-system
// redirection is on: osk.exe in SysWOW64. Empty where there is no such folder.
std::wstring Wow64KeyboardPath()
{
    wchar_t directory[MAX_PATH] = {};
    UINT length = GetSystemWow64DirectoryW(directory, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(directory) + L"\\osk.exe" : std::wstring();
}

// The hand-off toggles the keyboard on the agent's desktop: a keyboard that shows is closed,
// otherwise (none, hidden or minimised) osk.exe is started through Explorer. Wine has no
// on-screen keyboard; tests/wine/run installs a stand-in as osk.exe in the system directory.
void CheckHandoffToggle(HANDLE handoff, const Paths& paths)
{
    {
        KeyboardWindow keyboard;
        if (Check("driver shows a keyboard window of class \"OSKMainClass\"",
                  keyboard.Open() && IsWindowVisible(keyboard.Handle()))) {
            uint64_t start = NowMicroseconds();
            SetEvent(handoff);
            bool closed = keyboard.WaitClosed(WINDOW_CLOSE_LIMIT_MS);
            // The time shown is that of the agent's SC_CLOSE, not of Wine's slow destruction.
            uint64_t request = keyboard.FirstCloseRequestAt();
            Check("hand-off while a keyboard shows closes it", closed && keyboard.CloseRequests() == 1,
                  Format("%s; %d SC_CLOSE requests, the first %.0f ms after the signal", closed ? "closed" : "still open",
                         keyboard.CloseRequests(), request != 0 ? (request - start) / 1000.0 : -1.0));
            // The agent resets the event at once after waking; give it a moment in case the
            // keyboard closed before the reset.
            PumpFor(100);
            Check("the agent resets the hand-off event", WaitForSingleObject(handoff, 0) == WAIT_TIMEOUT);
        }
    }
    std::wstring standIn = SystemKeyboardPath();
    if (GetFileAttributesW(standIn.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Skip("hand-off starts the on-screen keyboard", "no osk.exe in the system directory");
        return;
    }
    // A 32-bit agent on 64-bit Windows must reach the native system folder: the keyboard is
    // only there, as on Windows, and runs as a 64-bit program.
    bool wow64 = paths.wow64.value_or(false);
    std::wstring redirected = wow64 ? Wow64KeyboardPath() : std::wstring();
    if (wow64 && !Check("the 32-bit system folder SysWOW64 exists and holds no osk.exe",
                        !redirected.empty() && GetFileAttributesW(redirected.c_str()) == INVALID_FILE_ATTRIBUTES,
                        redirected.empty() ? std::string("no SysWOW64 folder") : Utf8(redirected))) {
        return;
    }
    // Through Explorer: two new processes, several seconds each under qemu-user.
    constexpr DWORD LAUNCH_LIMIT_MS = 60000;
    {
        uint64_t start = NowMicroseconds();
        SetEvent(handoff);
        StartedKeyboard started = WaitForStartedKeyboard(LAUNCH_LIMIT_MS);
        std::optional<bool> keyboardWow64 = IsWow64(started.process.Handle());
        bool native = !wow64 || (keyboardWow64 && !*keyboardWow64);
        Check(wow64 ? "hand-off from a 32-bit agent on 64-bit Windows starts the native osk.exe of the system directory"
                    : "hand-off with no keyboard starts osk.exe of the system directory",
              started.window != nullptr && Lower(started.image) == Lower(standIn) && native,
              started.window != nullptr
                  ? Format("%s after %.0f ms%s%s", Utf8(started.image).c_str(), (NowMicroseconds() - start) / 1000.0,
                           wow64 ? ", " : "", wow64 ? DescribeWow64(keyboardWow64) : "")
                  : Format("no keyboard within %lu ms", static_cast<unsigned long>(LAUNCH_LIMIT_MS)));
        if (started.window != nullptr) {
            SetEvent(handoff);
            std::optional<DWORD> code = started.process.WaitExit(WINDOW_CLOSE_LIMIT_MS);
            Check("hand-off again closes the keyboard it started", code && *code == 0,
                  DescribeExit(code, WINDOW_CLOSE_LIMIT_MS));
        }
    }
    const struct {
        const char* state;
        int show;
    } leftAlone[] = {{"minimised", SW_SHOWMINNOACTIVE}, {"hidden", SW_HIDE}};
    for (const auto& keyboardCase : leftAlone) {
        KeyboardWindow mine(keyboardCase.show);
        SetEvent(handoff);
        StartedKeyboard started = WaitForStartedKeyboard(LAUNCH_LIMIT_MS);
        Check(std::string("hand-off while the keyboard is ") + keyboardCase.state +
                  " starts another and leaves that one alone",
              started.window != nullptr && mine.Open() && mine.CloseRequests() == 0,
              Format("%s; the %s keyboard %s, %d SC_CLOSE requests",
                     started.window != nullptr ? "osk.exe started" : "nothing started", keyboardCase.state,
                     mine.Open() ? "still open" : "closed", mine.CloseRequests()));
        if (started.window != nullptr) {
            PostMessageW(started.window, WM_CLOSE, 0, 0);
            started.process.WaitExit(WINDOW_CLOSE_LIMIT_MS);
        }
    }
}

void CheckHandoff(RunningAgent& agent, const Paths& paths)
{
    std::wstring name = HandoffEventName();
    // TavikLogon opens it with the right to set it, and nothing more.
    HANDLE setOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    Check("hand-off event " + Utf8(name) + " can be opened to set it", setOnly != nullptr,
          setOnly != nullptr ? "" : LastError("OpenEventW"));
    if (setOnly != nullptr) {
        CloseHandle(setOnly);
    }
    HANDLE handoff = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    if (handoff == nullptr) {
        return;
    }
    CheckHandoffToggle(handoff, paths);
    Check("TavikCtrl keeps running after the hand-offs", agent.process.Running());
    CloseHandle(handoff);
}

struct FloodPhase {
    double seconds = 0;  // to post them all
    int retries = 0;     // posts refused by a full queue and repeated
    bool complete = false;
    std::vector<double> trips;
    int unanswered = 0;
    std::vector<std::string> slow;  // where the slowest answers came
};

// Posts `count` requests with distinct handle values that are no window's, and measures a
// SendMessageTimeoutW round trip after every thousand. Sent messages overtake posted ones, so
// the round trips show whether the agent still answers while its queue is full.
FloodPhase Flood(HWND window, UINT request, int count, LPARAM hold)
{
    constexpr int BATCH = 1000;
    FloodPhase phase;
    uint64_t start = NowMicroseconds();
    for (int i = 0; i < count; ++i) {
        WPARAM handle = 0x7F000000u + static_cast<WPARAM>(i) * 4;
        while (!PostMessageW(window, request, handle, hold)) {
            // Windows refuses posts beyond 10000 waiting messages: let the agent catch up.
            if (++phase.retries > 100000 || !IsWindow(window)) {
                return phase;
            }
            PumpFor(1);
        }
        if ((i + 1) % BATCH == 0) {
            std::optional<double> trip = RoundTrip(window, ROUND_TRIP_LIMIT_MS);
            if (trip) {
                phase.trips.push_back(*trip);
            } else {
                ++phase.unanswered;
            }
            if ((!trip || *trip >= 250) && phase.slow.size() < 5) {
                phase.slow.push_back(Format("%s %d: %s at %.1f s", hold ? "hold" : "release", i + 1,
                                            trip ? Format("%.0f ms", *trip).c_str() : "no answer",
                                            (NowMicroseconds() - start) / 1e6));
            }
        }
    }
    phase.complete = true;
    phase.seconds = (NowMicroseconds() - start) / 1e6;
    return phase;
}

std::string DescribeTrips(const std::vector<double>& measured, int unanswered)
{
    std::vector<double> trips = measured;
    if (trips.empty()) {
        return Format("no round trip answered, %d unanswered", unanswered);
    }
    std::sort(trips.begin(), trips.end());
    return Format("%zu round trips: median %.2f ms, 95th percentile %.2f ms, worst %.2f ms, %d unanswered",
                  trips.size(), trips[trips.size() / 2], trips[trips.size() * 95 / 100], trips.back(), unanswered);
}

double KiBDifference(SIZE_T after, SIZE_T before)
{
    return (static_cast<double>(after) - static_cast<double>(before)) / 1024.0;
}

constexpr DWORD PRUNE_PERIOD_MS = 5000;

struct FloodRound {
    FloodPhase holds;
    FloodPhase releases;
};

FloodRound FloodAndRelease(HWND window, UINT request, int count)
{
    FloodRound round;
    round.holds = Flood(window, request, count, 1);
    round.releases = Flood(window, request, count, 0);
    return round;
}

struct Settled {
    Memory memory;
    std::optional<double> drainSeconds;  // until the agent had worked through its queue
};

// Waits for the agent to work through its queue (seen from Linux), then for the next prune
// tick, and reads its memory.
Settled SettleAfterFlood(HANDLE process, const std::optional<LinuxProcess>& linuxAgent)
{
    Settled settled;
    uint64_t start = NowMicroseconds();
    // Quiet for 300 ms: shorter than the period of the agent's sensor idle timer.
    if (linuxAgent && linuxAgent->WaitQuiet(300, 300000)) {
        settled.drainSeconds = (NowMicroseconds() - start) / 1e6;
    }
    PumpFor(PRUNE_PERIOD_MS + 500);
    if (linuxAgent) {
        linuxAgent->WaitQuiet(300, 30000);
    }
    settled.memory = MemoryOf(process);
    return settled;
}

std::string DescribeSettled(const Settled& settled)
{
    return DescribeMemory(settled.memory) +
           (settled.drainSeconds ? Format("; queue worked through %.1f s after the last post", *settled.drainSeconds)
                                 : std::string("; not seen to finish its queue"));
}

std::string DisplayMode()
{
    DEVMODEW mode = {};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsExW(nullptr, ENUM_CURRENT_SETTINGS, &mode, 0)) {
        return "unknown";
    }
    return Format("%lux%lu, orientation %lu", static_cast<unsigned long>(mode.dmPelsWidth),
                  static_cast<unsigned long>(mode.dmPelsHeight), static_cast<unsigned long>(mode.dmDisplayOrientation));
}

void CheckDefaultOrientationFlood(RunningAgent& agent, const Paths& paths)
{
    const int COUNT = paths.floodCount;
    UINT request = RegisterWindowMessageW(DEFAULT_ORIENTATION_MESSAGE);
    HWND window = agent.window;
    HANDLE process = agent.process.Handle();
    std::optional<LinuxProcess> linuxAgent = LinuxProcess::Find(FileName(paths.agent));
    if (!linuxAgent) {
        Note("flood", "the agent's Linux process was not found: the memory is read 5.5 s after the last post");
    }
    std::string modeBefore = DisplayMode();
    // Warm-up: the first holds, releases and prune run code paths for the first time; the
    // start level is taken after them.
    FloodAndRelease(window, request, 1000);
    Settled start = SettleAfterFlood(process, linuxAgent);
    Note("flood: start", DescribeMemory(start.memory));
    LinuxCpu cpuBefore = linuxAgent ? linuxAgent->Cpu() : LinuxCpu{};

    FloodRound first = FloodAndRelease(window, request, COUNT);
    Settled afterFirst = SettleAfterFlood(process, linuxAgent);
    Note("flood: after the first", DescribeSettled(afterFirst));
    // The second flood: freed memory is used again, so a leak shows as a second rise.
    FloodRound second = FloodAndRelease(window, request, COUNT);
    Settled afterSecond = SettleAfterFlood(process, linuxAgent);
    Note("flood: after the second", DescribeSettled(afterSecond));
    if (linuxAgent) {
        LinuxCpu cpuAfter = linuxAgent->Cpu();
        Note("flood: CPU", Format("the agent spent %.2f s on the CPU for the %d requests and the prunes between them",
                                  (cpuAfter.nanoseconds - cpuBefore.nanoseconds) / 1e9, 4 * COUNT));
    }

    bool complete = true;
    int retries = 0;
    std::vector<double> trips;
    int unanswered = 0;
    std::string slow;
    for (const FloodPhase* phase : {&first.holds, &first.releases, &second.holds, &second.releases}) {
        complete = complete && phase->complete;
        retries += phase->retries;
        trips.insert(trips.end(), phase->trips.begin(), phase->trips.end());
        unanswered += phase->unanswered;
        for (const std::string& entry : phase->slow) {
            slow += "; " + entry;
        }
    }
    Check(Format("driver posts %d holds and their releases, twice", COUNT), complete,
          Format("in %.1f s, %.1f s, %.1f s and %.1f s, %d posts repeated for a full queue", first.holds.seconds,
                 first.releases.seconds, second.holds.seconds, second.releases.seconds, retries));
    // Responsive: every round trip answered, nearly all at once. A single slow answer may be the
    // machine's load (the other test suites share it); a handler that blocks for seconds, or
    // one that slows down as the list grows, fails.
    std::vector<double> sorted = trips;
    std::sort(sorted.begin(), sorted.end());
    bool responsive = unanswered == 0 && !sorted.empty() && sorted[sorted.size() * 95 / 100] < 250 &&
                      sorted.back() < 2500;
    Check("TavikCtrl answers during the floods", responsive, DescribeTrips(trips, unanswered) + slow);
    if (linuxAgent) {
        Check("TavikCtrl works through the floods", afterFirst.drainSeconds && afterSecond.drainSeconds,
              "its threads fall quiet after each flood");
    }

    // Near the start: within a quarter of what the flood added at its peak, or within 256 KiB.
    // Wine's heap keeps about a sixth of the small blocks that were freed (100000 blocks of
    // 24 bytes: 5.3 MiB taken, 0.9 MiB kept after they are all freed); anything the agent itself
    // keeps for the emptied list comes on top of that.
    constexpr SIZE_T SLACK = 256 * 1024;
    const Memory& begin = start.memory;
    const Memory& one = afterFirst.memory;
    const Memory& two = afterSecond.memory;
    SIZE_T growth = one.peakWorkingSet > begin.workingSet ? one.peakWorkingSet - begin.workingSet : 0;
    SIZE_T tolerance = std::max(SLACK, growth / 4);
    Check("TavikCtrl memory returns near its start level after the flood",
          begin.ok && one.ok && one.workingSet <= begin.workingSet + tolerance,
          Format("working set %+.0f KiB against the start after the next prune; the flood took it to %+.0f KiB "
                 "at its peak; tolerance %.0f KiB",
                 KiBDifference(one.workingSet, begin.workingSet), KiBDifference(one.peakWorkingSet, begin.workingSet),
                 tolerance / 1024.0));
    Check("a second flood takes TavikCtrl's memory no higher", two.ok && two.workingSet <= one.workingSet + SLACK,
          Format("working set %+.0f KiB against the level after the first flood, peak %+.0f KiB; tolerance %.0f KiB",
                 KiBDifference(two.workingSet, one.workingSet), KiBDifference(two.peakWorkingSet, one.peakWorkingSet),
                 SLACK / 1024.0));
    Check("TavikCtrl window stays hidden through the floods", !IsWindowVisible(window));
    // Each new hold asks for the default orientation, which the display already has; and with
    // the firmware out of reach the agent must never turn it anyway.
    std::string modeAfter = DisplayMode();
    Check("the display mode is the same after the holds", modeAfter == modeBefore, modeAfter);
}

void CheckOtherCommandsIgnored(RunningAgent& agent)
{
    const WPARAM commands[] = {0, 104, 106};
    std::string detail;
    bool running = true;
    for (WPARAM command : commands) {
        PostMessageW(agent.window, WM_COMMAND, command, 0);
        RoundTrip(agent.window, ROUND_TRIP_LIMIT_MS);
        PumpFor(200);
        bool alive = agent.process.Running() && IsWindow(agent.window);
        detail += Format("%s%llu %s", detail.empty() ? "" : ", ", static_cast<unsigned long long>(command),
                         alive ? "ignored" : "ended it");
        running = running && alive;
    }
    Check("WM_COMMAND with other ids leaves TavikCtrl running", running, detail);
}

void CheckEnds(RunningAgent& agent, const char* how, UINT message, WPARAM wParam)
{
    uint64_t start = NowMicroseconds();
    bool posted = PostMessageW(agent.window, message, wParam, 0);
    std::optional<DWORD> code = agent.process.WaitExit(EXIT_LIMIT_MS);
    Check(std::string(how) + " ends TavikCtrl with exit code 0", posted && code && *code == 0,
          code ? DescribeExit(code, EXIT_LIMIT_MS) + Format(" after %.0f ms", (NowMicroseconds() - start) / 1000.0)
               : DescribeExit(code, EXIT_LIMIT_MS));
    if (!code) {
        // Still busy or hung: ended, so that the checks after this one start from a clean slate.
        std::optional<DWORD> late = agent.process.WaitExit(60000);
        Note(std::string("after ") + how, late ? Format("it ended %.1f s after the message", (NowMicroseconds() - start) / 1e6)
                                               : std::string("it was still running after 60 s; ended by the driver"));
        agent.process.Kill();
    }
}

}  // namespace

void CheckAgent(const Paths& paths)
{
    HWND stale = FindWindowW(AGENT_CLASS, nullptr);
    if (stale != nullptr) {
        Note("clean start", "a TavikCtrl of an earlier run is still running; closing it");
        CloseWindowsOfClass(AGENT_CLASS);
    }

    RunningAgent agent = StartAgent(paths, "start");
    if (agent.window == nullptr) {
        return;
    }
    CheckWindow(agent.window);
    CheckArchitecture(agent, paths);
    CheckMenuResource(paths.agent, "TavikCtrl");
    CheckSecondInstance(paths, agent);
    CheckHotkeysDropped(agent);
    CheckHandoff(agent, paths);
    CheckDefaultOrientationFlood(agent, paths);
    CheckOtherCommandsIgnored(agent);
    CheckEnds(agent, "WM_CLOSE", WM_CLOSE, 0);
    HANDLE handoff = OpenEventW(SYNCHRONIZE, FALSE, HandoffEventName().c_str());
    Check("the hand-off event is gone with the agent", handoff == nullptr);
    if (handoff != nullptr) {
        CloseHandle(handoff);
    }

    RunningAgent again = StartAgent(paths, "restart");
    if (again.window != nullptr) {
        CheckEnds(again, "WM_COMMAND 105 (E&xit)", WM_COMMAND, EXIT_COMMAND);
    }
    CheckSilence("TavikCtrl");
}

}  // namespace wine_driver
