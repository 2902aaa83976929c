// winsim's model of one Windows machine, for tests and tools that drive the programs.
//
// Simulated threads are real threads, but only one runs at a time: a thread runs until it
// blocks in a Windows call (a wait, GetMessageW, Sleep, a SendMessageW to another thread, an empty
// PeekMessageW, which stands for one millisecond of a polling loop), then the next runnable thread
// in creation order takes over. Virtual time advances only when no thread can run, straight to the
// next deadline (a timer, a wait's time-out, the end of a Sleep). So a run is deterministic, and
// minutes of program time pass in milliseconds.
//
// The test's own thread is the controller: it owns the machine while no simulated thread runs,
// and lets them run with Run/RunUntilIdle/RunUntil.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <semaphore>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace winsim {

struct Machine;
struct Session;
struct Desktop;
struct Process;
struct Thread;
struct Window;
struct KernelObject;

// Typed slots in which the platform's areas (registry, shell, sensors, ...) keep their own state.
// Numbers the types kept in Extensions, in the order of their first use.
size_t NewExtensionSlot();

class Extensions {
public:
    // A plain index, not a lookup by type: some of these are read on every sensor report, so
    // the slot that is there already is found inline and only the first use makes one.
    template <typename T>
    T& Get()
    {
        const size_t slot = SlotOf<T>();
        if (slot < slots_.size() && slots_[slot]) [[likely]] {
            return *static_cast<T*>(slots_[slot].get());
        }
        return Make<T>(slot);
    }

private:
    template <typename T>
    static size_t SlotOf()
    {
        static const size_t slot = NewExtensionSlot();
        return slot;
    }
    template <typename T>
    [[gnu::noinline]] T& Make(size_t slot)
    {
        if (slot >= slots_.size()) {
            slots_.resize(slot + 1);
        }
        slots_[slot] = std::make_shared<T>();
        return *static_cast<T*>(slots_[slot].get());
    }

    std::vector<std::shared_ptr<void>> slots_;
};

// ---------------------------------------------------------------------------------------------
// Journal: what the programs do to the world, with virtual timestamps.

struct JournalEntry {
    uint64_t time = 0;             // virtual ms since boot
    std::wstring process;          // image name of the acting process
    std::string event;             // e.g. "SetTimer", "PostMessage", "key"
    std::vector<std::pair<std::string, std::string>> fields;

    std::string Field(const std::string& name) const;
    // "event k=v k=v", the form that tests compare.
    std::string Text() const;
};

class Journal {
public:
    using FieldView = std::pair<std::string_view, std::string_view>;

    void Add(std::string event, std::vector<std::pair<std::string, std::string>> fields);
    // The same entry, its texts copied into the storage of an entry that Clear gave back: what
    // is journaled with every sensor report costs no heap allocation.
    void AddTexts(std::string_view event, std::initializer_list<FieldView> fields);
    std::span<const JournalEntry> Entries() const { return {entries_.data(), count_}; }
    // The entries are gone; their storage is kept for the next ones.
    void Clear() { count_ = 0; }
    // Texts of the entries whose event is one of `events` (all when empty), in order.
    std::vector<std::string> Texts(const std::set<std::string>& events = {}) const;
    std::vector<JournalEntry> Select(const std::set<std::string>& events) const;
    // Called for every new entry (tools print a live timeline with it).
    std::function<void(const JournalEntry&)> observer;
    // Entries of `event` are neither kept nor observed from now on: a tool that has no use for
    // an event that comes with every report (a sensor callback) spares what it costs. A journal
    // keeps every event until told otherwise.
    void Omit(std::string event) { omitted_.push_back(std::move(event)); }
    bool Omits(std::string_view event) const { return !omitted_.empty() && Listed(event); }

private:
    JournalEntry& NewEntry();
    void Added();
    bool Listed(std::string_view event) const;

    std::vector<JournalEntry> entries_;   // the first count_ are the journal, the rest storage
    size_t count_ = 0;
    std::vector<std::string> omitted_;
};

std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Sessions and desktops.

struct Desktop {
    Session* session = nullptr;
    std::wstring name;   // "Default" (the user's desktop) or "Winlogon" (sign-in and lock screens)
};

struct Session {
    DWORD id = 0;
    std::wstring userName;   // empty while nobody is signed in
    bool consoleConnected = true;
    std::unique_ptr<Desktop> userDesktop;
    std::unique_ptr<Desktop> logonDesktop;
    Desktop* inputDesktop = nullptr;     // null while disconnected
    std::vector<HWND> notificationWindows;
    Extensions extensions;

    // What Windows does on each change: move input between desktops, then post
    // WM_WTSSESSION_CHANGE to every window registered for notifications of this session.
    void Lock();
    void Unlock();
    void Logon(const std::wstring& user);
    void ConsoleConnect();
    void ConsoleDisconnect();
    void Notify(DWORD code);
    // The user signs out, as Windows ends a session: WM_QUERYENDSESSION and then WM_ENDSESSION
    // (wParam TRUE) with ENDSESSION_LOGOFF are sent to every top-level window of the session,
    // each with the hung-program time-out of 5 s and whatever the answers; then every process of
    // the session ends, whether or not it has destroyed its windows, with exit code
    // LOGOFF_EXIT_CODE. Journal: "Logoff session=<id>". Runs on the controller.
    void Logoff();
    static constexpr DWORD LOGOFF_EXIT_CODE = 0x40010004;
};

// ---------------------------------------------------------------------------------------------
// Processes and threads.

struct Module;

struct ProcessOptions {
    std::wstring image;                    // full path; its file name is the process name
    std::string modulePath;                // a program module of ours, loaded for this process
    std::function<int()> main;             // or a simulated program written against winsim
    std::wstring arguments;                // what follows the program's name on its command line
    Session* session = nullptr;
    Desktop* desktop = nullptr;            // default: the session's user desktop
    bool elevated = false;
    // The account the process runs as; empty: the user signed in to the session. An elevation
    // with another administrator's credentials (over the shoulder) runs a process as that
    // administrator in the signed-in user's session.
    std::wstring account;
    bool startSuspendedUntilRun = false;
};

struct Process {
    DWORD id = 0;
    std::wstring image;
    std::wstring name;                     // file name of the image
    std::wstring commandLine;              // "\"image\" arguments", as GetCommandLineW gives it
    std::wstring arguments;                // the part after the program's name, for wWinMain
    Session* session = nullptr;
    Desktop* desktop = nullptr;
    bool elevated = false;
    std::wstring account;                  // the user account it runs as (empty: none, the system)
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    uint64_t creationTime = 0;             // FILETIME units
    std::shared_ptr<KernelObject> object;
    Thread* mainThread = nullptr;
    Module* module = nullptr;
    std::set<UINT> messageFilter;          // messages let through ChangeWindowMessageFilter
    bool comSecurityInitialized = false;
    std::vector<std::string> leaksAtExit;  // what the process still held when it ended
    int liveThreads = 0;
    Extensions extensions;

    // Accounting of what the process obtained and did not give back.
    int liveBstrs = 0;
    int liveWtsAllocations = 0;
    std::map<std::string, int, std::less<>> liveComObjects;   // interface name -> objects with references
    // The counts of liveComObjects by the string literal that names them: found without a
    // compare of names for the objects that come and go with every sensor report.
    std::vector<std::pair<const char*, int*>> comObjectCounts;
    std::map<std::wstring, int> loadedLibraries;

    std::vector<std::string> Leaks() const;
};

struct SentMessage;

struct Timer {
    HWND window = nullptr;
    UINT_PTR id = 0;
    UINT period = 0;
    uint64_t due = 0;
};

enum class WakeReason { Ready, Timeout };

struct Thread {
    DWORD id = 0;
    Process* process = nullptr;
    Desktop* desktop = nullptr;
    bool isController = false;
    std::shared_ptr<KernelObject> object;

    // Scheduling.
    enum class State { Runnable, Blocked, Finished } state = State::Runnable;
    std::binary_semaphore turn{0};         // released when the thread is to run (on a pthread)
    std::function<bool()> ready;           // while blocked: true when the wait is satisfied
    uint64_t deadline = UINT64_MAX;        // while blocked: virtual time at which the wait times out
    bool waitsForMessages = false;         // while blocked: a due timer also wakes it
    // While blocked in a wait whose `ready` reads objects' signalled states alone: the count of
    // signals (Machine::State::signals) at which `ready` was last false, UINT64_MAX before it is
    // asked. Until another object is signalled the answer stands.
    bool waitsForObjectsOnly = false;
    uint64_t unsatisfiedAtSignals = UINT64_MAX;
    bool idleWait = false;                 // controller only: runs when nothing else can
    WakeReason wakeReason = WakeReason::Ready;
    int64_t priority = 0;                  // the schedule explorer's (MachineConfig::exploreSeed)
    bool yielding = false;                 // blocked in Sleep(0): the explorer runs it after any other
    std::function<DWORD()> body;
    bool killed = false;
    bool inMessageWait = false;            // blocked in GetMessageW (not hung)
    uint64_t lastPumped = 0;               // last time it looked at its queue
    DWORD newInput = 0;                    // QS_ kinds posted since it last looked at its queue
    uint64_t peekMessageCalls = 0;         // PeekMessageW calls so far (benchmarks count them)
    unsigned long nativeThread = 0;
    std::shared_ptr<void> fiber;           // where the thread runs as a fiber: its stack and saved place

    // Message queue. A thread has one from its first call that uses it (GetMessageW,
    // PeekMessageW, MsgWaitForMultipleObjects(Ex), CreateWindowExW, PostQuitMessage): before
    // that, PostThreadMessageW to it fails.
    bool hasMessageQueue = false;
    std::deque<MSG> posted;
    std::deque<uint64_t> postedSerials;    // beside `posted`: each message's number, which its take orders by
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quitPending = false;
    int quitCode = 0;
    std::vector<Timer> timers;

    DWORD lastError = 0;
    int comInitCount = 0;
    int comModel = -1;
    Extensions extensions;

    bool HasMessageInput(uint64_t now) const;
};

// ---------------------------------------------------------------------------------------------
// Windows.

struct MenuItem {
    std::wstring popup;   // the pop-up that holds the item
    std::wstring text;
    UINT id = 0;
};

struct Window {
    HWND handle = nullptr;
    std::wstring className;
    std::wstring title;
    WNDPROC procedure = nullptr;
    std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> handler;   // for simulated programs
    Process* process = nullptr;
    Thread* thread = nullptr;
    Desktop* desktop = nullptr;
    HWND parent = nullptr;
    DWORD style = 0;
    bool destroyed = false;
    bool everVisible = false;
    RECT rect{};
    LONG_PTR userData = 0;
    std::vector<MenuItem> menu;

    bool Visible() const { return (style & WS_VISIBLE) != 0; }
    bool Iconic() const { return (style & WS_MINIMIZE) != 0; }
};

// ---------------------------------------------------------------------------------------------
// Fault injection.

// One call of a Windows function that can fail. `detail` is the argument that tells its calls
// apart: an object's name, a class id ("{...}", see GuidText), a property, method or value name,
// a library or file, a string's text; empty where the function has none. `site`, when the
// machine is asked for it (Machine::faultSites), is where a program module called the platform:
// "<module file>+0x<offset of the return address>", empty for calls from the platform's own code.
struct FaultCall {
    const std::string& function;
    const std::string& detail;
    Process& process;
    std::string site;
};

// A predicate on the calling process or on the whole call.
class FaultRule {
public:
    FaultRule() = default;
    template <typename F,
              std::enable_if_t<std::is_invocable_r_v<bool, F&, const FaultCall&>, int> = 0>
    FaultRule(F rule) : rule_(std::move(rule)) {}
    template <typename F,
              std::enable_if_t<!std::is_invocable_r_v<bool, F&, const FaultCall&> &&
                                   std::is_invocable_r_v<bool, F&, Process&>,
                               int> = 0>
    FaultRule(F rule) : rule_([rule = std::move(rule)](const FaultCall& call) mutable { return rule(call.process); })
    {
    }
    explicit operator bool() const { return static_cast<bool>(rule_); }
    bool operator()(const FaultCall& call) { return rule_(call); }

private:
    std::function<bool(const FaultCall&)> rule_;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case, as fault details show class ids.
std::string GuidText(const GUID& guid);

// ---------------------------------------------------------------------------------------------

struct MachineConfig {
    // The Windows version (GetVersionExW), which gates what the system has: the "Sysnative" alias
    // and Task Scheduler 2.0 from Windows Vista (6.0), the Sensor API from Windows 7 (6.1).
    DWORD windowsMajor = 6;
    DWORD windowsMinor = 1;
    bool WindowsAtLeast(DWORD major, DWORD minor) const
    {
        return windowsMajor > major || (windowsMajor == major && windowsMinor >= minor);
    }
    bool windows64 = true;              // a 32-bit program then runs under WOW64
    DWORD bootTick = 5'000'000;         // GetTickCount at virtual time 0
    std::wstring systemDirectory = L"C:\\Windows\\system32";
    std::wstring windowsDirectory = L"C:\\Windows";
    // Identifiers are handed out again as soon as they are freed, last freed first: a handle value
    // to the process that closed it, a window handle once its window is destroyed, a process id
    // once its process has ended (even while handles to the ended process stay open).
    bool reuseIdentifiers = true;
    // The system timer's period in microseconds, by default Windows' own 15625; 0: exact timing.
    // Timer ticks, Sleep and the time-outs of waits end only at the timer's ticks, never before
    // the time asked for, and GetTickCount advances in whole periods.
    uint32_t timerResolutionMicroseconds = 15625;
    // The schedule explorer (0: off; the environment's WINSIM_EXPLORE_SEED when it is set): any
    // call of a program into winsim may hand the processor to another runnable thread, chosen from
    // the seed as in probabilistic concurrency testing. Every thread gets a priority from the
    // seed and the runnable thread of the highest priority runs; at `exploreChangePoints` of the
    // first `exploreSteps` calls, chosen from the seed too, the running thread drops below all
    // others. The same seed gives the same interleaving.
    uint64_t exploreSeed = 0;
    unsigned exploreChangePoints = 3;
    uint64_t exploreSteps = 200;
};

struct Machine {
    explicit Machine(MachineConfig config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine& Current();

    MachineConfig config;
    Journal journal;
    Extensions extensions;

    // The primary display's current mode, also what GetSystemMetrics reports.
    struct Display {
        DWORD width = 1280;
        DWORD height = 800;
        DWORD orientation = 0;
        DWORD bitsPerPel = 32;
        DWORD frequency = 60;
    } display;

    // Fault injection: a call of the named Windows function fails when its predicate says so
    // (e.g. faults["CreateEventW"] fails event creation). A predicate takes the calling process,
    // or the whole call (FaultCall), whose detail tells calls of one function apart.
    std::map<std::string, FaultRule> faults;
    // Sees every fallible call before `faults` do, and fails it when it returns true (the fault
    // sweep counts the calls with it, and fails one of them).
    std::function<bool(const FaultCall&)> faultObserver;
    // Whether FaultCall::site is worked out for faultObserver (a walk of the stack per call).
    bool faultSites = false;
    // Texts are copied only when a fault rule or the observer is there to see them.
    bool ShouldFail(std::string_view function, std::string_view detail = {})
    {
        return FaultsArmed() && ShouldFailAsRuled(function, detail);
    }
    // The same, with a detail that is worked out only when a rule or the observer may use it.
    template <typename Detail, std::enable_if_t<std::is_invocable_v<Detail&>, int> = 0>
    bool ShouldFail(std::string_view function, Detail detail)
    {
        return FaultsArmed() && ShouldFailAsRuled(function, detail());
    }
    bool FaultsArmed() const { return faultObserver || !faults.empty(); }

    // Programs that can be started by path (ShellExecute, the Task Scheduler, ...), by lower-case
    // file name, e.g. L"osk.exe". The function is the program's main thread.
    std::map<std::wstring, std::function<int()>> programs;
    // The process runs as `account`, by default the user signed in to the session.
    Process* Launch(const std::wstring& path, Session* session, Desktop* desktop, bool elevated,
                    const std::wstring& account = std::wstring());

    // COM classes that CoCreateInstance can create.
    void RegisterComClass(const GUID& clsid, std::function<HRESULT(REFIID, void**)> create);

    // Sees every message posted or sent to any window (for timelines).
    std::function<void(const Window&, UINT, WPARAM, LPARAM, bool sent)> messageObserver;

    // Time.
    uint64_t Now() const { return now_; }
    DWORD TickCount() const;
    // The first tick of the system timer at or after `time` (`time` itself with exact timing).
    uint64_t NextTimerTick(uint64_t time) const;
    // Lets the simulated threads run while `milliseconds` of virtual time pass.
    void Run(uint64_t milliseconds);
    // Lets the simulated threads run at the current time until none can go on.
    void RunUntilIdle();
    // Runs until `condition` holds (checked whenever the controller gets control) or `limit` ms
    // have passed; returns the condition.
    bool RunUntil(const std::function<bool()>& condition, uint64_t limit);

    // Sessions: session 1 exists from the start, with user "tablet" signed in.
    Session& CreateSession(const std::wstring& user);
    Session& SessionById(DWORD id);
    Session& FirstSession() { return SessionById(1); }

    // Processes.
    Process& StartProcess(ProcessOptions options);
    Process* FindProcess(DWORD id);
    std::vector<Process*> Processes();
    Process& SystemProcess() { return *systemProcess_; }

    // The controller acts in the name of a process (its session, desktop and integrity).
    void ActAs(Process* process);

    // Windows.
    Window* FindWindowRecord(HWND window);
    std::vector<Window*> TopLevelWindows(Desktop* desktop = nullptr);
    Window* FindWindowByClass(const std::wstring& className, Desktop* desktop = nullptr);

    // Registered messages.
    UINT RegisteredMessage(const std::wstring& name);
    std::string MessageName(UINT message) const;

    // Exports of the system libraries, by library ("kernel32", "user32", ...) and name.
    void SetExport(const std::wstring& library, const std::string& name, FARPROC address);
    void RemoveExport(const std::wstring& library, const std::string& name);

    // Internal: the machine's state, for winsim's own sources.
    void AdvanceClockTo(uint64_t time);
    struct State;
    State& state() { return *state_; }

private:
    bool ShouldFailAsRuled(std::string_view function, std::string_view detail);
    friend struct Session;
    uint64_t now_ = 0;
    std::unique_ptr<State> state_;
    Process* systemProcess_ = nullptr;
};

// The process that a program module sees as "itself" when it calls the platform.
Process& CurrentProcess();
Thread& CurrentThread();

// How many blocks the process has from HeapAlloc (and the functions built on it) and not freed.
size_t HeapBlocks(Process& process);

// Runs `body` on a new thread of `process` (a thread of the platform, such as the ones that call
// COM sinks); returns at once, the thread runs when the scheduler gives it its turn.
void StartPlatformThread(Process& process, std::function<void()> body);
// Runs a test's own bookkeeping on a simulated thread (a recorder that several threads or
// processes append to, which no program could share): in the ThreadSanitizer build its accesses
// count as the controller's, not as the running thread's.
void AsTestCode(const std::function<void()>& code);

// A top-level window of a simulated program, with its own process and message-loop thread.
// `handler` may answer messages; unhandled ones get the default handling.
struct ProgramWindowOptions {
    std::wstring image = L"C:\\Program Files\\Test\\testapp.exe";
    std::wstring className = L"TestWindowClass";
    std::wstring title;
    Session* session = nullptr;
    Desktop* desktop = nullptr;
    bool visible = true;
    bool elevated = false;
    RECT rect{0, 0, 300, 200};
    std::function<LRESULT(HWND, UINT, WPARAM, LPARAM, bool& handled)> handler;
};
HWND CreateProgramWindow(ProgramWindowOptions options);

}  // namespace winsim
