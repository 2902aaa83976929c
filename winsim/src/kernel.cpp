// Kernel objects, handles, waits, threads and time.
#include "heap.h"
#include "state.h"
#include "tsan.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace winsim {

namespace {

const HANDLE CURRENT_PROCESS = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE CURRENT_THREAD = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Object names live in the session's namespace unless they start with "Global\".
std::wstring NamespaceKey(const std::wstring& name)
{
    const std::wstring global = L"Global\\";
    const std::wstring local = L"Local\\";
    if (name.compare(0, global.size(), global) == 0) {
        return L"Global\\" + name.substr(global.size());
    }
    std::wstring bare = name.compare(0, local.size(), local) == 0 ? name.substr(local.size()) : name;
    return L"Session\\" + std::to_wstring(CurrentProcess().session->id) + L"\\" + bare;
}

std::shared_ptr<KernelObject> ObjectOf(HANDLE handle)
{
    if (handle == CURRENT_PROCESS) {
        return CurrentProcess().object;
    }
    if (handle == CURRENT_THREAD) {
        return CurrentThread().object;
    }
    HandleEntry* entry = LookUpHandle(handle);
    return entry != nullptr ? entry->object : nullptr;
}

// Whether a handle may be waited for: it must carry SYNCHRONIZE. The pseudo handles of the
// current process and thread carry every right; a file opened for generic access has it, as
// the generic rights of files include it.
bool MayWaitFor(HANDLE handle)
{
    if (handle == CURRENT_PROCESS || handle == CURRENT_THREAD) {
        return true;
    }
    HandleEntry* entry = LookUpHandle(handle);
    if (entry == nullptr) {
        return false;
    }
    constexpr DWORD GENERIC_RIGHTS = 0xF0000000;
    return (entry->access & SYNCHRONIZE) != 0 ||
           (entry->object->type == KernelObject::Type::File && (entry->access & GENERIC_RIGHTS) != 0);
}

bool Signaled(const KernelObject& object) { return object.signaled; }

// What a fault rule sees of the object a wait is for: its kind, and an event's name.
std::string KindOfObject(const KernelObject& object)
{
    switch (object.type) {
    case KernelObject::Type::Event:
        return object.name.empty() ? "event" : "event " + Narrow(object.name);
    case KernelObject::Type::Thread:
        return "thread";
    case KernelObject::Type::Process:
        return "process";
    default:
        return "other";
    }
}

// The blocks a process took from its heap and from COM's task memory, each with the code that
// asked for it. A process that is killed (when the machine ends while it runs) gives them back as
// Windows does; one that ended by itself keeps what it did not free, so that the leak checker
// still sees it.
struct HeldBlock {
    BlockKind kind;
    const void* site;   // the return address of the allocating call
    size_t bytes;       // the size asked for
};

struct ProcessHeap {
    Process* process = nullptr;
    std::unordered_map<void*, HeldBlock> blocks;

    ProcessHeap() = default;
    ProcessHeap(const ProcessHeap&) = delete;
    ProcessHeap& operator=(const ProcessHeap&) = delete;
    ~ProcessHeap()
    {
        if (process != nullptr && process->mainThread != nullptr && process->mainThread->killed) {
            for (const auto& [block, held] : blocks) {
                std::free(block);
            }
        }
    }
};

ProcessHeap& HeapOf(Process& process)
{
    ProcessHeap& heap = process.extensions.Get<ProcessHeap>();
    heap.process = &process;
    return heap;
}

// A wait that an object satisfied sees what was done before the object was signalled (SetEvent,
// a thread's or a process's end).
void Consume(KernelObject& object)
{
    tsan::Acquire(&object);
    if (object.type == KernelObject::Type::Event && !object.manualReset) {
        object.signaled = false;
    }
}

}  // namespace

size_t HeapBlocks(Process& process)
{
    size_t count = 0;
    for (const auto& [block, held] : HeapOf(process).blocks) {
        count += held.kind == BlockKind::Heap ? 1 : 0;
    }
    return count;
}

void NoteBlock(void* memory, BlockKind kind, const void* site, size_t bytes)
{
    HeapOf(CurrentProcess()).blocks[memory] = HeldBlock{kind, site, bytes};
}

bool BlockSize(void* memory, size_t& bytes)
{
    auto& own = HeapOf(CurrentProcess()).blocks;
    auto found = own.find(memory);
    if (found != own.end()) {
        bytes = found->second.bytes;
        return true;
    }
    for (Process* process : M().Processes()) {
        auto& blocks = HeapOf(*process).blocks;
        auto other = blocks.find(memory);
        if (other != blocks.end()) {
            bytes = other->second.bytes;
            return true;
        }
    }
    return false;
}

void ForgetBlock(void* memory)
{
    if (HeapOf(CurrentProcess()).blocks.erase(memory) != 0) {
        return;
    }
    for (Process* process : M().Processes()) {
        if (HeapOf(*process).blocks.erase(memory) != 0) {
            return;
        }
    }
}

std::vector<std::string> BlocksHeld(Process& process)
{
    // One line per kind and allocating function, with the number of its blocks.
    std::map<std::string, size_t> bySite;
    for (const auto& [block, held] : HeapOf(process).blocks) {
        const char* kind = held.kind == BlockKind::Heap ? "heap block" : "task memory";
        // The call instruction ends just before the return address.
        ++bySite[std::string(kind) + " from " + FunctionAt(static_cast<const char*>(held.site) - 1)];
    }
    std::vector<std::string> lines;
    for (const auto& [site, count] : bySite) {
        const size_t from = site.find(" from ");
        lines.push_back(site.substr(0, from) + " x" + std::to_string(count) + site.substr(from));
    }
    return lines;
}

std::string KernelObject::Label() const
{
    switch (type) {
    case Type::Event:
        return name.empty() ? "Event (unnamed)" : "Event '" + Narrow(name) + "'";
    case Type::Thread:
        return "Thread";
    case Type::Process:
        return "Process " + (process != nullptr ? Narrow(process->name) : std::string());
    case Type::Key:
        return "Key '" + Narrow(name) + "'";
    case Type::File:
        return "File '" + Narrow(name) + "'";
    }
    return "object";
}

HANDLE NewHandle(Process& owner, std::shared_ptr<KernelObject> object, DWORD access)
{
    uintptr_t value = 0;
    auto& free = S().freeHandles[&owner];
    if (M().config.reuseIdentifiers && !free.empty()) {
        value = free.back();
        free.pop_back();
    } else {
        value = S().nextHandle += 4;
    }
    S().handles[value] = HandleEntry{&owner, std::move(object), access};
    return reinterpret_cast<HANDLE>(value);
}

void FreeHandle(uintptr_t value)
{
    auto found = S().handles.find(value);
    if (found == S().handles.end()) {
        return;
    }
    Process* owner = found->second.owner;
    S().handles.erase(found);
    if (!owner->ended) {
        S().freeHandles[owner].push_back(value);
    }
}

HandleEntry* LookUpHandle(HANDLE handle)
{
    auto found = S().handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == S().handles.end() || found->second.owner != &CurrentProcess()) {
        return nullptr;
    }
    return &found->second;
}

DWORD KindOfPosted(UINT message)
{
    constexpr UINT KEY_FIRST = 0x0100;   // WM_KEYDOWN
    constexpr UINT KEY_LAST = 0x0109;    // WM_UNICHAR
    constexpr UINT MOUSE_MOVE = 0x0200;
    constexpr UINT MOUSE_LAST = 0x020E;  // WM_MOUSEHWHEEL
    constexpr UINT HOTKEY = 0x0312;
    if (message >= KEY_FIRST && message <= KEY_LAST) {
        return QS_KEY;
    }
    if (message == MOUSE_MOVE) {
        return QS_MOUSEMOVE;
    }
    if (message > MOUSE_MOVE && message <= MOUSE_LAST) {
        return QS_MOUSEBUTTON;
    }
    if (message == HOTKEY) {
        return QS_HOTKEY;
    }
    if (message == WM_PAINT) {
        return QS_PAINT;
    }
    return QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

DWORD WINAPI GetLastError() { return Self()->lastError; }
void WINAPI SetLastError(DWORD error) { Self()->lastError = error; }

[[gnu::noinline]] BOOL WINAPI CloseHandle(HANDLE handle)
{
    WINSIM_EXPLORE_POINT();
    auto found = S().handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == S().handles.end() || found->second.owner != &CurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    FreeHandle(found->first);
    return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (M().ShouldFail("CreateEventW", [&] { return name != nullptr ? Narrow(name) : std::string(); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::wstring key = name != nullptr ? NamespaceKey(name) : std::wstring();
    if (!key.empty()) {
        auto existing = S().namedObjects[key].lock();
        if (existing) {
            if (existing->type != KernelObject::Type::Event) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            // The existing event is asked for with EVENT_ALL_ACCESS and checked against its own
            // descriptor; the caller's descriptor is ignored.
            if (existing->security && !EventAccessGranted(*existing->security, EVENT_ALL_ACCESS)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            HANDLE handle = NewHandle(CurrentProcess(), existing, EVENT_ALL_ACCESS);
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    DWORD securityError = ERROR_SUCCESS;
    auto security = SecurityOfNewEvent(attributes, securityError);
    if (!security) {
        SetLastError(securityError);
        return nullptr;
    }
    auto object = std::make_shared<KernelObject>();
    object->type = KernelObject::Type::Event;
    object->manualReset = manualReset != FALSE;
    if (initialState != FALSE) {
        Signal(*object);
    }
    object->name = key;
    object->security = std::move(security);
    if (!key.empty()) {
        S().namedObjects[key] = object;
    }
    HANDLE handle = NewHandle(CurrentProcess(), object, EVENT_ALL_ACCESS);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE WINAPI OpenEventW(DWORD access, BOOL, LPCWSTR name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto existing = S().namedObjects[NamespaceKey(name)].lock();
    if (!existing || existing->type != KernelObject::Type::Event) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (M().ShouldFail("OpenEventW", [&] { return Narrow(name); })) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (existing->security && !EventAccessGranted(*existing->security, access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return NewHandle(CurrentProcess(), existing, access);
}

[[gnu::noinline]] BOOL WINAPI SetEvent(HANDLE event)
{
    WINSIM_EXPLORE_POINT();
    HandleEntry* entry = LookUpHandle(event);
    if (entry == nullptr || entry->object->type != KernelObject::Type::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((entry->access & EVENT_MODIFY_STATE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (M().ShouldFail("SetEvent", [&] { return Narrow(entry->object->name); })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    tsan::Release(entry->object.get());
    Signal(*entry->object);
    if (!entry->object->name.empty()) {
        M().journal.Add("SetEvent", {{"name", Narrow(entry->object->name)}});
    }
    return TRUE;
}

[[gnu::noinline]] BOOL WINAPI ResetEvent(HANDLE event)
{
    WINSIM_EXPLORE_POINT();
    HandleEntry* entry = LookUpHandle(event);
    if (entry == nullptr || entry->object->type != KernelObject::Type::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((entry->access & EVENT_MODIFY_STATE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (M().ShouldFail("ResetEvent", [&] { return Narrow(entry->object->name); })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    entry->object->signaled = false;
    return TRUE;
}

namespace {

// The kinds of input in the thread's queue now.
DWORD QueuedInput(const Thread& thread, uint64_t now)
{
    DWORD kinds = thread.sent.empty() ? 0 : QS_SENDMESSAGE;
    for (const MSG& message : thread.posted) {
        kinds |= KindOfPosted(message.message);
    }
    if (thread.quitPending) {
        kinds |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    }
    for (const Timer& timer : thread.timers) {
        if (timer.due <= now) {
            kinds |= QS_TIMER;
        }
    }
    return kinds;
}

// The kinds of input that reached the queue since the thread last looked at it. Sent messages
// are answered at every look, so any that wait are new.
DWORD NewInput(const Thread& thread, uint64_t now)
{
    DWORD kinds = (thread.sent.empty() ? 0 : QS_SENDMESSAGE) | thread.newInput;
    for (const Timer& timer : thread.timers) {
        if (timer.due <= now && timer.due > thread.lastPumped) {
            kinds |= QS_TIMER;
        }
    }
    return kinds;
}

// The wait of WaitForMultipleObjects, and of MsgWaitForMultipleObjects(Ex) when `wakeMask` is not
// zero: then input of those kinds also ends it, with WAIT_OBJECT_0 + count; only input that is
// new since the thread last looked at its queue, unless `anyInput` is set.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask,
                     bool anyInput)
{
    std::vector<std::shared_ptr<KernelObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto object = ObjectOf(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (!MayWaitFor(handles[i])) {
            SetLastError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        objects.push_back(object);
    }
    // The lowest signalled index wins, as on Windows.
    auto satisfied = [&objects, waitAll]() -> int {
        if (objects.empty()) {
            return -1;
        }
        if (waitAll) {
            for (auto& object : objects) {
                if (!Signaled(*object)) {
                    return -1;
                }
            }
            return 0;
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            if (Signaled(*objects[i])) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    auto finish = [&objects, waitAll](int index) -> DWORD {
        if (waitAll) {
            for (auto& object : objects) {
                Consume(*object);
            }
        } else {
            Consume(*objects[index]);
        }
        return WAIT_OBJECT_0 + static_cast<DWORD>(index);
    };
    Thread* self = Self();
    auto messageArrived = [self, wakeMask, anyInput] {
        if (wakeMask == 0) {
            return false;
        }
        const uint64_t now = M().Now();
        return ((anyInput ? QueuedInput(*self, now) : NewInput(*self, now)) & wakeMask) != 0;
    };
    int index = satisfied();
    if (index >= 0) {
        return finish(index);
    }
    if (messageArrived()) {
        return WAIT_OBJECT_0 + count;
    }
    if (milliseconds == 0) {
        return WAIT_TIMEOUT;
    }
    uint64_t deadline = milliseconds == INFINITE ? UINT64_MAX : TimerEnd(M().Now(), milliseconds);
    if (wakeMask == 0) {
        BlockForObjects(self, [&satisfied] { return satisfied() >= 0; }, deadline);
    } else {
        // A timer that falls due wakes the thread only when timers are among the kinds waited for.
        Block(self, [&satisfied, &messageArrived] { return satisfied() >= 0 || messageArrived(); }, deadline,
              (wakeMask & QS_TIMER) != 0);
    }
    index = satisfied();
    if (index >= 0) {
        return finish(index);
    }
    return messageArrived() ? WAIT_OBJECT_0 + count : WAIT_TIMEOUT;
}

constexpr DWORD MODELLED_WAKE_KINDS = QS_ALLINPUT | QS_ALLPOSTMESSAGE;

}  // namespace

[[gnu::noinline]] DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    WINSIM_EXPLORE_POINT();
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitForObjects(count, handles, waitAll, milliseconds, 0, false);
}

[[gnu::noinline]] DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                          DWORD milliseconds, DWORD wakeMask)
{
    WINSIM_EXPLORE_POINT();
    // Waiting for all objects and an input together is not modelled: such a call fails rather
    // than behave unlike Windows. No objects at all is a wait for input alone.
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && handles == nullptr) || waitAll ||
        (wakeMask & ~MODELLED_WAKE_KINDS) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Self()->hasMessageQueue = true;
    if (M().ShouldFail("MsgWaitForMultipleObjects")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
    return WaitForObjects(count, handles, FALSE, milliseconds, wakeMask, false);
}

[[gnu::noinline]] DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                                            DWORD wakeMask, DWORD flags)
{
    WINSIM_EXPLORE_POINT();
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && handles == nullptr) ||
        (wakeMask & ~MODELLED_WAKE_KINDS) != 0 || (flags & ~MWMO_INPUTAVAILABLE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Self()->hasMessageQueue = true;
    if (M().ShouldFail("MsgWaitForMultipleObjectsEx")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
    return WaitForObjects(count, handles, FALSE, milliseconds, wakeMask, (flags & MWMO_INPUTAVAILABLE) != 0);
}

[[gnu::noinline]] DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (M().ShouldFail("WaitForSingleObject", [&] {
            auto object = ObjectOf(handle);
            return object ? KindOfObject(*object) : std::string();
        })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    WINSIM_EXPLORE_POINT();
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

[[gnu::noinline]] void WINAPI Sleep(DWORD milliseconds)
{
    WINSIM_EXPLORE_POINT();
    if (milliseconds == 0) {
        Self()->yielding = true;
        Block(Self(), [] { return true; }, UINT64_MAX);
        return;
    }
    Block(Self(), nullptr, milliseconds == INFINITE ? UINT64_MAX : TimerEnd(M().Now(), milliseconds));
}

DWORD WINAPI GetTickCount() { return M().TickCount(); }
ULONGLONG WINAPI GetTickCount64()
{
    // Like GetTickCount, in whole periods of the system timer.
    const uint64_t period = M().config.timerResolutionMicroseconds;
    const uint64_t now = period == 0 ? M().Now() : M().Now() * 1000 / period * period / 1000;
    return M().config.bootTick + now;
}

[[gnu::noinline]] HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                                             LPVOID parameter, DWORD, LPDWORD threadId)
{
    WINSIM_EXPLORE_POINT();
    if (M().ShouldFail("CreateThread")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Thread& thread = NewThread(CurrentProcess(), Self()->desktop, [start, parameter] { return start(parameter); });
    if (threadId != nullptr) {
        *threadId = thread.id;
    }
    return NewHandle(CurrentProcess(), thread.object, 0x1FFFFF);
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    auto object = ObjectOf(thread);
    if (!object || object->type != KernelObject::Type::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->exitCode;
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    auto object = ObjectOf(process);
    if (!object || object->type != KernelObject::Type::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->exitCode;
    return TRUE;
}

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
DWORD WINAPI GetCurrentProcessId() { return CurrentProcess().id; }
LPWSTR WINAPI GetCommandLineW() { return CurrentProcess().commandLine.data(); }
DWORD WINAPI GetCurrentThreadId() { return Self()->id; }

BOOL WINAPI ProcessIdToSessionId(DWORD processId, DWORD* sessionId)
{
    Process* process = M().FindProcess(processId);
    if (process == nullptr || process->ended || M().ShouldFail("ProcessIdToSessionId")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sessionId = process->session->id;
    return TRUE;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    std::memset(section, 0, sizeof(*section));
}

[[gnu::noinline]] void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section)
{
    WINSIM_EXPLORE_POINT();
    DWORD self = GetCurrentThreadId();
    if (section->OwningThread == self) {
        ++section->RecursionCount;
        return;
    }
    if (section->OwningThread != 0) {
        Block(Self(), [section] { return section->OwningThread == 0; }, UINT64_MAX);
    }
    section->OwningThread = self;
    section->RecursionCount = 1;
    tsan::Locked(section);
#if WINSIM_TSAN
    S().lockedSections[section] = self;
#endif
}

[[gnu::noinline]] void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    WINSIM_EXPLORE_POINT();
    if (section->OwningThread != GetCurrentThreadId()) {
        Fatal("LeaveCriticalSection by a thread that does not own it");
    }
    if (--section->RecursionCount == 0) {
        tsan::Unlocking(section);
#if WINSIM_TSAN
        S().lockedSections.erase(section);
#endif
        section->OwningThread = 0;
    }
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    if (section->OwningThread != 0) {
        Fatal("DeleteCriticalSection of an owned critical section");
    }
    tsan::LockGone(section);
}

#if WINSIM_TSAN
// winsim itself is not instrumented: the interlocked operations tell ThreadSanitizer that they
// are atomic operations with a full barrier, as Windows documents them.
}
extern "C" {
int __tsan_atomic32_fetch_add(volatile int* target, int value, int order);
int __tsan_atomic32_exchange(volatile int* target, int value, int order);
int __tsan_atomic32_compare_exchange_strong(volatile int* target, int* comparand, int value, int order, int fail);
}
namespace {
constexpr int SEQ_CST = 5;   // __tsan_memory_order_seq_cst
static_assert(sizeof(LONG) == sizeof(int));
volatile int* AsInt(LONG volatile* value) { return reinterpret_cast<volatile int*>(value); }
}  // namespace
extern "C" {
[[gnu::noinline]] LONG WINAPI InterlockedIncrement(LONG volatile* value)
{
    WINSIM_EXPLORE_POINT();
    return __tsan_atomic32_fetch_add(AsInt(value), 1, SEQ_CST) + 1;
}
[[gnu::noinline]] LONG WINAPI InterlockedDecrement(LONG volatile* value)
{
    WINSIM_EXPLORE_POINT();
    return __tsan_atomic32_fetch_add(AsInt(value), -1, SEQ_CST) - 1;
}
[[gnu::noinline]] LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value)
{
    WINSIM_EXPLORE_POINT();
    return __tsan_atomic32_exchange(AsInt(target), value, SEQ_CST);
}
[[gnu::noinline]] LONG WINAPI InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand)
{
    WINSIM_EXPLORE_POINT();
    int expected = comparand;
    __tsan_atomic32_compare_exchange_strong(AsInt(target), &expected, exchange, SEQ_CST, SEQ_CST);
    return expected;
}
#else
[[gnu::noinline]] LONG WINAPI InterlockedIncrement(LONG volatile* value)
{
    WINSIM_EXPLORE_POINT();
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
[[gnu::noinline]] LONG WINAPI InterlockedDecrement(LONG volatile* value)
{
    WINSIM_EXPLORE_POINT();
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
[[gnu::noinline]] LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value)
{
    WINSIM_EXPLORE_POINT();
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
[[gnu::noinline]] LONG WINAPI InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand)
{
    WINSIM_EXPLORE_POINT();
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
#endif

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info)
{
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = M().config.windowsMajor;
    info->dwMinorVersion = M().config.windowsMinor;
    // The build of the version's last service pack.
    const DWORD version = M().config.windowsMajor * 10 + M().config.windowsMinor;
    info->dwBuildNumber = version == 51 ? 2600 : version == 52 ? 3790 : version == 60 ? 6002 : version == 61 ? 7601
                        : version == 62 ? 9200 : 9600;
    info->dwPlatformId = 2;
    info->szCSDVersion[0] = 0;
    return TRUE;
}

HANDLE WINAPI GetProcessHeap() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x50000)); }

LPVOID WINAPI HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes)
{
    const void* site = __builtin_extract_return_addr(__builtin_return_address(0));
    if (M().ShouldFail("HeapAlloc", [&] { return std::to_string(bytes); })) {
        return nullptr;
    }
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory != nullptr) {
        std::memset(memory, (flags & HEAP_ZERO_MEMORY) != 0 ? 0 : UNDEFINED_BYTE, bytes);
        NoteBlock(memory, BlockKind::Heap, site, bytes);
    }
    return memory;
}

LPVOID WINAPI HeapReAlloc(HANDLE, DWORD flags, LPVOID memory, SIZE_T bytes)
{
    const void* site = __builtin_extract_return_addr(__builtin_return_address(0));
    size_t before = 0;
    if (memory == nullptr || !BlockSize(memory, before)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (M().ShouldFail("HeapReAlloc", [&] { return std::to_string(bytes); })) {
        return nullptr;   // the block stays as it was
    }
    const int fill = (flags & HEAP_ZERO_MEMORY) != 0 ? 0 : UNDEFINED_BYTE;
    if ((flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0) {
        // A block may always shrink where it is; whether it can grow there is not promised, and
        // winsim never lets it.
        if (bytes > before) {
            return nullptr;
        }
        ForgetBlock(memory);
        NoteBlock(memory, BlockKind::Heap, site, bytes);
        return memory;
    }
    // A block that may move always moves, so that nothing can rely on its old address.
    void* moved = std::malloc(bytes == 0 ? 1 : bytes);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, memory, std::min(before, bytes));
    if (bytes > before) {
        std::memset(static_cast<unsigned char*>(moved) + before, fill, bytes - before);
    }
    ForgetBlock(memory);
    std::free(memory);
    NoteBlock(moved, BlockKind::Heap, site, bytes);
    return moved;
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID memory)
{
    if (memory == nullptr) {
        return TRUE;
    }
    ForgetBlock(memory);
    std::free(memory);
    return TRUE;
}

}  // extern "C"
