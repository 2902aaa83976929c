// winsim's internal state of a machine, shared by its sources.
#pragma once
#include <winsim/module.h>
#include <winsim/sim.h>

#include <sched.h>

#include <mutex>

// Simulated threads run as fibers on the controller's native thread where stacks can be switched
// by hand: on x86-64, unless a sanitizer that follows native threads and their stacks is built in
// (those builds keep one pthread per simulated thread).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WINSIM_SANITIZED_THREADS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WINSIM_SANITIZED_THREADS 1
#endif
#if defined(__x86_64__) && !defined(WINSIM_SANITIZED_THREADS)
#define WINSIM_FIBERS 1
#else
#define WINSIM_FIBERS 0
#endif

namespace winsim {

// Who owns an event and who may open it, and for what: the allow and deny entries of its
// access-control list, in order. An object made from a descriptor without a list (a null DACL)
// lets everyone in.
struct ObjectSecurity {
    enum class Trustee { System, Administrators, Everyone, AuthenticatedUsers, Account, Other };
    struct Entry {
        Trustee trustee = Trustee::Other;
        std::wstring account;   // for Trustee::Account
        DWORD access = 0;       // specific and standard rights, generic rights already mapped
        bool deny = false;
    };
    bool everyone = false;      // a null DACL
    std::vector<Entry> entries;
    Trustee owner = Trustee::Other;
    std::wstring ownerAccount;  // for Trustee::Account
};

struct KernelObject {
    enum class Type { Event, Thread, Process, Key, File } type = Type::Event;   // Key: an open registry key
    bool manualReset = false;
    bool signaled = false;   // set through Signal(), never by hand: object waits rely on its count
    std::wstring name;         // namespace key, empty when unnamed; a registry key's path
    Thread* thread = nullptr;
    Process* process = nullptr;
    DWORD exitCode = STILL_ACTIVE;
    std::shared_ptr<void> data;   // an area's own record of the object (an open file)
    std::shared_ptr<const ObjectSecurity> security;   // events: their owner, who may open them

    std::string Label() const;
};

struct HandleEntry {
    Process* owner = nullptr;
    std::shared_ptr<KernelObject> object;
    DWORD access = 0;
};

struct SentMessage {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    bool abandoned = false;
};

struct WindowClass {
    std::wstring name;
    WNDPROC procedure = nullptr;
    HINSTANCE instance = nullptr;
    UINT menuId = 0;
};

struct Module {
    HMODULE handle = nullptr;
    std::wstring name;                        // lower case; program modules: the image file name
    bool system = false;
    void* library = nullptr;                  // dlopen handle of a program module
    bool loading = false;                     // inside dlopen: its static initialisers run
    std::string sourcePath;
    std::string copyPath;                     // the private copy that dlopen loaded
    int slot = -1;
    const WinsimModuleResources* resources = nullptr;
};

struct ComClass {
    GUID clsid;
    std::function<HRESULT(REFIID, void**)> create;
};

// The schedule explorer's choices, all from its seed (MachineConfig::exploreSeed).
struct Explorer {
    bool on = false;
    uint64_t seed = 0;
    uint64_t random = 0;
    uint64_t steps = 0;                       // calls of programs into winsim so far
    uint64_t switches = 0;                    // of which handed the processor to another thread
    std::vector<uint64_t> changes;            // the steps at which the running thread drops, in order
    size_t nextChange = 0;

    uint64_t Next()
    {
        uint64_t z = (random += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Above every priority that a change point gives.
    int64_t NewPriority() { return 1000 + static_cast<int64_t>(Next() % 1000000); }
};

struct Machine::State {
    std::mutex lock;                          // guards only the hand-over between threads
    Explorer explorer;
    // Released by every simulated thread that hands the processor over, acquired by the
    // controller whenever it takes it back (ThreadSanitizer build): the test sees what the
    // threads did, and the next machine, which may load a program module where this one had it,
    // starts after everything this one did.
    char toController = 0;
    char fromController = 0;                  // the other way: released by the controller
#if WINSIM_TSAN
    // Critical sections that ThreadSanitizer knows as locked, with their owners: a thread killed
    // inside one (its process ended) gives it back to the runtime as it leaves, so that the next
    // machine's program, which may have its globals at the same address, does not find it locked.
    std::map<const void*, DWORD> lockedSections;
#endif
    Thread* running = nullptr;
    Thread* controller = nullptr;
    // How many times an object has become signalled (Signal). A wait for objects alone that was
    // unsatisfied at one count is unsatisfied while the count stands, so the scheduler need not
    // ask it again (Thread::waitsForObjectsOnly).
    uint64_t signals = 0;
    std::vector<std::unique_ptr<Thread>> threads;     // creation order; the scheduling order
    // Finished threads leave `threads`, so that a long run's ended threads cost the scheduler
    // nothing. Their native threads are joined and their objects freed when the next thread is
    // created; a thread that something still names (a process's main thread, a window's
    // thread) is kept in `retired` until the machine ends.
    // Declared before the processes, which still read their threads as they are destroyed.
    std::vector<std::unique_ptr<Thread>> exited;      // not joined yet
    std::vector<std::unique_ptr<Thread>> retired;     // joined, still named
    std::vector<std::unique_ptr<Process>> processes;
    std::map<DWORD, std::unique_ptr<Session>> sessions;
    DWORD nextProcessId = 1000;
    DWORD nextThreadId = 2000;

    std::unordered_map<uintptr_t, HandleEntry> handles;
    uintptr_t nextHandle = 0x100;
    std::map<std::wstring, std::weak_ptr<KernelObject>> namedObjects;
    // Freed identifiers, handed out again last freed first when the machine reuses them
    // (MachineConfig::reuseIdentifiers): handle values per process, window handles, process ids.
    std::map<Process*, std::vector<uintptr_t>> freeHandles;
    std::vector<uintptr_t> freeWindows;
    std::vector<DWORD> freeProcessIds;
    std::vector<std::unique_ptr<Window>> replacedWindows;   // records of destroyed windows whose handle went to a new one

    std::map<HWND, std::unique_ptr<Window>> windows;
    std::vector<HWND> zOrder;                 // top-level windows, newest last
    uintptr_t nextWindow = 0x10010;
    std::map<Process*, std::map<std::wstring, WindowClass>> classes;

    std::map<std::wstring, std::map<std::string, FARPROC>> exports;   // lower-case library
    std::map<HMODULE, std::unique_ptr<Module>> modules;
    uintptr_t nextModule = 0x10000000;
    std::map<std::string, std::vector<bool>> moduleSlots;
    std::string moduleDirectory;

    std::map<HDESK, Desktop*> desktopHandles;
    std::map<Desktop*, HDESK> desktopValues;

    std::map<const void*, Process*> bstrs;
    std::map<const void*, Process*> wtsAllocations;
    std::vector<ComClass> comClasses;

    cpu_set_t controllerAffinity;             // the processors the controller had before
    bool pinned = false;
};

// The machine and the running thread, read on every simulated call: inline, with the rare
// failures out of line. libwinsim is loaded with the program, never opened later, so its
// thread-local variables can live in the initial thread-local block and be read without a call.
#define WINSIM_TLS __attribute__((tls_model("initial-exec")))
extern Machine* currentMachine;
extern thread_local Thread* currentThread WINSIM_TLS;
[[noreturn]] void NoMachine();
[[noreturn]] void NoSimulatedThread();

inline Machine& M()
{
    if (currentMachine == nullptr) [[unlikely]] {
        NoMachine();
    }
    return *currentMachine;
}
inline Machine::State& S() { return M().state(); }

// Signals `object` (an event set, a thread's or a process's end). Every object that becomes
// signalled comes here, which the scheduler's shortcut for object waits depends on.
inline void Signal(KernelObject& object)
{
    object.signaled = true;
    ++S().signals;
}
inline Thread* Self()
{
    if (currentThread == nullptr) [[unlikely]] {
        NoSimulatedThread();
    }
    return currentThread;
}

// The QS_ kind of a posted message, by its number, as Windows sorts a thread's queue.
DWORD KindOfPosted(UINT message);

// Scheduling.
// A point at which the schedule explorer may hand the processor to another thread: the entry of a
// call that a program made (`caller`, the call's return address, outside winsim). A no-op unless
// the machine explores.
void ExplorePointFrom(const void* caller);
void StartExplorer(Machine::State& state, const MachineConfig& config);
// The test of the machine's mode is inline: a report's path crosses many such points.
#define WINSIM_EXPLORE_POINT()                                                                        \
    do {                                                                                              \
        if (::winsim::currentMachine != nullptr && ::winsim::currentMachine->state().explorer.on) {   \
            ::winsim::ExplorePointFrom(__builtin_extract_return_addr(__builtin_return_address(0)));   \
        }                                                                                             \
    } while (false)
WakeReason Block(Thread* self, std::function<bool()> ready, uint64_t deadline, bool waitsForMessages = false);
// Block for a wait whose `ready` reads nothing but objects' signalled states (no message queue,
// no clock, no test's condition): the scheduler asks it again only after an object is signalled.
WakeReason BlockForObjects(Thread* self, std::function<bool()> ready, uint64_t deadline);
// When a timer, a Sleep or a wait's time-out that starts at `start` and lasts `delay` ms ends:
// `start + delay` with exact timing, else at a tick of the system timer (MachineConfig).
uint64_t TimerEnd(uint64_t start, uint64_t delay);
// The time the named system call takes (winsim/latency.h), spent blocked by the calling thread.
void TakeTime(const char* call);
Thread& NewThread(Process& process, Desktop* desktop, std::function<DWORD()> body);
[[noreturn]] void ExitCurrentThread(DWORD code);
void SetControllerThread(Thread* thread);
// Whether simulated threads run as fibers (see WINSIM_FIBERS) rather than one pthread each.
bool ThreadsAreFibers();

// Handles.
// The security of a new event: the DACL and owner of the descriptor in `attributes` where it has
// them, else the defaults of the creating process's token. Null, with the error in `error`, when
// the descriptor names an owner that the token may not assign (ERROR_INVALID_OWNER).
std::shared_ptr<const ObjectSecurity> SecurityOfNewEvent(const SECURITY_ATTRIBUTES* attributes, DWORD& error);
// Whether the current process's token is granted `access` to an event with `security`.
bool EventAccessGranted(const ObjectSecurity& security, DWORD access);

HANDLE NewHandle(Process& owner, std::shared_ptr<KernelObject> object, DWORD access);
HandleEntry* LookUpHandle(HANDLE handle);
// Closes a handle of its owner; its value may be handed out again.
void FreeHandle(uintptr_t value);
// A destroyed window's handle may be handed out again; messages still posted to it are dropped.
void FreeWindowHandle(Window& window);
void EndProcess(Process& process, DWORD exitCode);

// Windows.
Window* WindowOf(HWND window);
LRESULT CallWindowProcedure(Window& window, UINT message, WPARAM wParam, LPARAM lParam);
void DestroyWindowsOf(Process& process);
// A window that goes ends its session-change registration; one that was still registered is
// recorded in its process's OutlivedRegistrations (WTSUnRegisterSessionNotification is due
// before the window is destroyed).
void EndSessionNotification(Window& window);
// COM on one thread: where the thread entered its apartment (the caller of its first successful
// CoInitializeEx), kept while the thread is initialised.
struct ComCallSite {
    std::string site;
};
// Threads that ended with COM still initialised, as "COM initialised on thread <id> by <site>".
struct ComLeftInitialised {
    std::vector<std::string> threads;
};
std::string ComStillInitialised(Thread& thread);
struct OutlivedRegistrations {
    std::vector<std::string> windows;   // class names
};
bool PostToWindow(Window& window, UINT message, WPARAM wParam, LPARAM lParam, Process* sender);
std::string WindowLabel(HWND window);
// A message that Windows itself sends to every top-level window, such as WM_DISPLAYCHANGE after
// a mode change; returns once every window has answered.
void SendToEveryTopLevelWindow(UINT message, WPARAM wParam, LPARAM lParam);
HDESK DesktopHandle(Desktop* desktop);

// Modules.
void LoadProgramModule(Process& process, const std::string& path);
void UnloadProgramModule(Process& process);
void RegisterDefaultExports();

// Set-up that every new machine gets from an area of the platform (its COM classes, ...), run at
// the end of the machine's construction in the order the areas registered. An area registers
// with a static `MachineSetup` object in its source.
void AddMachineSetup(void (*setup)(Machine&));
struct MachineSetup {
    explicit MachineSetup(void (*setup)(Machine&)) { AddMachineSetup(setup); }
};

std::wstring Lower(std::wstring text);
std::wstring FileNameOf(const std::wstring& path);
[[noreturn]] void Fatal(const std::string& message);

}  // namespace winsim
