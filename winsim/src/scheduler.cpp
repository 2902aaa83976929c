// One simulated thread runs at a time; virtual time jumps to the next deadline when none can run.
#include "state.h"
#include "tsan.h"

#include <winsim/latency.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace winsim {

thread_local Thread* currentThread WINSIM_TLS = nullptr;

namespace {

uint64_t EffectiveDeadline(const Thread& thread)
{
    uint64_t deadline = thread.deadline;
    if (thread.waitsForMessages) {
        for (const Timer& timer : thread.timers) {
            deadline = std::min(deadline, timer.due);
        }
    }
    return deadline;
}

// Whether a thread can run now; records why a blocked one wakes.
// Inline in both of the scheduler's scans: it is asked of every thread at every hand-over.
[[gnu::always_inline]] inline bool CanRun(Thread& thread, uint64_t now, WakeReason& reason)
{
    if (thread.state == Thread::State::Finished) {
        return false;
    }
    if (thread.state == Thread::State::Runnable) {
        reason = WakeReason::Ready;
        return true;
    }
    // A wait for objects alone that was unsatisfied is asked again only once an object has been
    // signalled since.
    if (thread.ready && !(thread.waitsForObjectsOnly && thread.unsatisfiedAtSignals == S().signals)) {
        const uint64_t signals = S().signals;
        bool ready = false;
        {
            // Whoever runs the scheduler evaluates the condition: a RunUntil condition or a
            // SensorPause's `until` is the test's code, not the running thread's.
            tsan::ControllerCode controllerCode;
            ready = thread.ready();
        }
        if (ready) {
            reason = WakeReason::Ready;
            return true;
        }
        thread.unsatisfiedAtSignals = signals;
    }
    if (thread.deadline <= now) {
        reason = WakeReason::Timeout;
        return true;
    }
    return false;
}

struct Wake {
    Thread* thread;
    WakeReason reason;
};

void DumpThreads()
{
    for (auto& thread : S().threads) {
        if (thread->state == Thread::State::Finished) {
            continue;
        }
        std::fprintf(stderr, "  thread %u of %s: %s, deadline %llu%s\n", thread->id,
                     Narrow(thread->process->name).c_str(),
                     thread->state == Thread::State::Blocked ? "blocked" : "runnable",
                     static_cast<unsigned long long>(thread->deadline), thread->isController ? " (controller)" : "");
    }
}

// Picks the thread that runs next, advancing virtual time when nobody can run.
Wake PickNext(Thread* self)
{
    auto& threads = S().threads;
    for (;;) {
        const uint64_t now = M().Now();
        size_t start = 0;
        for (size_t i = 0; i < threads.size(); ++i) {
            if (threads[i].get() == self) {
                start = i + 1;
                break;
            }
        }
        Thread* controller = S().controller;
        const size_t count = threads.size();
        if (S().explorer.on) {
            // The explorer: the controller when its wait is over, else the runnable thread of the
            // highest priority (the first of them in creation order), a thread that only yields
            // last.
            WakeReason reason;
            if (!controller->idleWait && CanRun(*controller, now, reason)) {
                return {controller, reason};
            }
            Wake best{nullptr, WakeReason::Ready};
            bool bestYields = false;
            for (size_t i = 0; i < count; ++i) {
                Thread& candidate = *threads[i];
                if (&candidate == controller || !CanRun(candidate, now, reason)) {
                    continue;
                }
                const bool yields = &candidate == self && self->yielding;
                if (best.thread == nullptr || (bestYields && !yields) ||
                    (bestYields == yields && candidate.priority > best.thread->priority)) {
                    best = {&candidate, reason};
                    bestYields = yields;
                }
            }
            if (best.thread != nullptr) {
                return best;
            }
        }
        for (size_t i = 0, at = start; i < count; ++i, ++at) {
            Thread& candidate = *threads[at < count ? at : at - count];
            if (&candidate == controller && controller->idleWait) {
                continue;
            }
            WakeReason reason;
            if (CanRun(candidate, now, reason)) {
                return {&candidate, reason};
            }
        }
        if (controller->state == Thread::State::Blocked && controller->idleWait) {
            return {controller, WakeReason::Ready};
        }
        uint64_t next = UINT64_MAX;
        for (auto& thread : threads) {
            if (thread->state == Thread::State::Blocked) {
                next = std::min(next, EffectiveDeadline(*thread));
            }
        }
        if (next == UINT64_MAX) {
            std::fprintf(stderr, "winsim: every thread waits forever at %llu ms\n", static_cast<unsigned long long>(now));
            DumpThreads();
            std::abort();
        }
        M().AdvanceClockTo(next);
    }
}

// --- Hand-overs -------------------------------------------------------------------------------
// Only one simulated thread runs at a time. Where stacks can be switched by hand (see
// ThreadsAreFibers) every simulated thread is a fiber on the controller's own native thread, and
// a hand-over is a switch of stacks: some nanoseconds, where waking one pthread and putting
// another to sleep costs some microseconds. Elsewhere each simulated thread is a pthread and a
// semaphore of each thread orders the hand-overs. Either way the same thread runs next.

#if WINSIM_FIBERS

constexpr size_t FIBER_STACK = 1 << 20;

// Stacks of finished fibers, kept for the next ones: a machine that starts a thread every few
// reports would otherwise map and unmap a stack each time, and every unmapping flushes the
// processors' address translations. A few are enough; each native thread keeps its own.
class SpareStacks {
public:
    static constexpr size_t KEPT = 16;
    ~SpareStacks()
    {
        for (size_t i = 0; i < count_; ++i) {
            munmap(stacks_[i], size_);
        }
    }
    void* Take(size_t size)
    {
        return count_ > 0 && size == size_ ? stacks_[--count_] : nullptr;
    }
    void Give(void* stack, size_t size)
    {
        if (count_ < KEPT && (count_ == 0 || size == size_)) {
            size_ = size;
            stacks_[count_++] = stack;
        } else {
            munmap(stack, size);
        }
    }

private:
    void* stacks_[KEPT] = {};
    size_t count_ = 0;
    size_t size_ = 0;
};

thread_local SpareStacks spareStacks WINSIM_TLS;

struct Fiber {
    void* mapping = nullptr;   // the stack, with a guard page at its low end; none for the controller
    size_t size = 0;
    void* stackPointer = nullptr;   // where the fiber stopped, while another runs
#if WINSIM_TSAN
    void* tsan = nullptr;           // ThreadSanitizer's state of the fiber
    bool ownsTsan = false;
#endif
    ~Fiber()
    {
#if WINSIM_TSAN
        if (ownsTsan) {
            __tsan_destroy_fiber(tsan);
        }
        if (mapping != nullptr) {
            mprotect(mapping, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
            std::free(mapping);
        }
#else
        if (mapping != nullptr) {
            spareStacks.Give(mapping, size);
        }
#endif
    }
};

// Saves the callee-saved registers and the floating-point control words on the current stack,
// stores its pointer in *save, and continues on the stack `next`, which was saved the same way
// (or prepared by NewFiber).
extern "C" void winsim_switch_stack(void** save, void* next);
asm(R"(
    .text
    .globl winsim_switch_stack
    .hidden winsim_switch_stack
    .type winsim_switch_stack, @function
winsim_switch_stack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size winsim_switch_stack, .-winsim_switch_stack
)");

Fiber& FiberOf(Thread& thread)
{
    if (!thread.fiber) {
        auto fiber = std::make_shared<Fiber>();   // the controller: runs on its native stack
#if WINSIM_TSAN
        fiber->tsan = __tsan_get_current_fiber();
#endif
        thread.fiber = std::move(fiber);
    }
    return *static_cast<Fiber*>(thread.fiber.get());
}

void FiberMain()
{
    Thread* self = currentThread;
    tsan::Acquire(&S().fromController);
    if (self->killed) {
        ExitCurrentThread(0);
    }
    DWORD code = self->body();
    ExitCurrentThread(code);
}

void NewFiber(Thread& thread)
{
    auto fiber = std::make_shared<Fiber>();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    fiber->size = FIBER_STACK + page;
#if WINSIM_TSAN
    // A stack is taken from the heap and given back to it, never kept for another thread: the
    // runtime forgets the accesses to a block as it is freed (a mapping made or removed from
    // winsim's own code is not seen), which a new thread on the old one's stack would otherwise
    // race with.
    fiber->mapping = std::aligned_alloc(page, fiber->size);
    if (fiber->mapping == nullptr) {
        Fatal("no memory for a thread's stack");
    }
    mprotect(fiber->mapping, page, PROT_NONE);
#else
    fiber->mapping = spareStacks.Take(fiber->size);
    if (fiber->mapping == nullptr) {
        fiber->mapping =
            mmap(nullptr, fiber->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (fiber->mapping == MAP_FAILED) {
            fiber->mapping = nullptr;
            Fatal("no memory for a thread's stack");
        }
        mprotect(fiber->mapping, page, PROT_NONE);
    }
#endif
    // The first switch to the fiber finds what winsim_switch_stack saves and "returns" into
    // FiberMain, as if called (a null return address ends the stack for unwinders).
    auto* top = reinterpret_cast<uint64_t*>(static_cast<char*>(fiber->mapping) + fiber->size);
    uint64_t* sp = top;
    *--sp = 0;                                              // FiberMain's return address
    *--sp = reinterpret_cast<uint64_t>(&FiberMain);         // where the switch returns to
    for (int i = 0; i < 6; ++i) {
        *--sp = 0;                                          // rbp, rbx, r12 to r15
    }
    *--sp = 0x1F80ULL | (0x037FULL << 32);                  // default MXCSR and x87 control word
    fiber->stackPointer = sp;
#if WINSIM_TSAN
    // Made by the creating thread, which orders what it did so far before the new thread's start
    // (CreateThread's documented edge).
    fiber->tsan = __tsan_create_fiber(0);
    fiber->ownsTsan = true;
    const std::string name = "thread " + std::to_string(thread.id) + " of " + Narrow(thread.process->name);
    __tsan_set_fiber_name(fiber->tsan, name.c_str());
#endif
    thread.fiber = std::move(fiber);
}

#if WINSIM_TSAN
// ThreadSanitizer holds a signal that comes in while a fiber runs until that fiber leaves an
// intercepted call; a fiber that hands over and then waits long (or ends) would hold it for as
// long. An intercepted call of no consequence before each hand-over lets it through.
void DeliverPendingSignals()
{
    static std::mutex point;
    tsan::HiddenSync hidden;
    point.lock();
    point.unlock();
}
#endif

void SwitchTo(Thread* self, Thread* next)
{
    Fiber& from = FiberOf(*self);
    Fiber& to = FiberOf(*next);
    currentThread = next;
#if WINSIM_TSAN
    // A hand-over between simulated threads orders nothing. The controller, when it takes over,
    // sees what every thread did so far (the test reads the machine between runs), and every
    // thread, as it takes over, what the controller did so far.
    tsan::Release(self->isController ? &S().fromController : &S().toController);
    DeliverPendingSignals();
    __tsan_switch_to_fiber(to.tsan, tsan::SWITCH_NO_SYNC);
#endif
    winsim_switch_stack(&from.stackPointer, to.stackPointer);
#if WINSIM_TSAN
    tsan::Acquire(self->isController ? &S().toController : &S().fromController);
#endif
}

#endif

// Makes `next` the running thread. Only the running thread schedules, so the machine's state
// needs no lock; the semaphores order each hand-over.
Thread* HandOver(Thread* self)
{
    Wake wake = PickNext(self);
    wake.thread->state = Thread::State::Runnable;
    wake.thread->ready = nullptr;
    wake.thread->deadline = UINT64_MAX;
    wake.thread->idleWait = false;
    wake.thread->waitsForMessages = false;
    wake.thread->waitsForObjectsOnly = false;
    wake.thread->yielding = false;
    wake.thread->wakeReason = wake.reason;
    S().running = wake.thread;
    return wake.thread;
}

// Hands the machine to the next thread and waits for it to come back to `self`; whether another
// thread ran. A thread killed meanwhile (its process ended) leaves from here.
bool SwitchAway(Thread* self)
{
    Thread* next = HandOver(self);
    const bool switched = next != self;
    if (switched) {
#if WINSIM_FIBERS
        SwitchTo(self, next);
#else
        next->turn.release();
        self->turn.acquire();
#endif
    }
    if (self->killed && !self->isController) {
        ExitCurrentThread(0);
    }
    return switched;
}

void* NativeThreadMain(void* argument)
{
    Thread* self = static_cast<Thread*>(argument);
    currentThread = self;
    self->turn.acquire();
    if (self->killed) {
        ExitCurrentThread(0);
    }
    DWORD code = self->body();
    ExitCurrentThread(code);
}

}  // namespace

bool ThreadsAreFibers() { return WINSIM_FIBERS != 0; }

void NoSimulatedThread() { Fatal("a Windows function was called outside a simulated thread"); }

Thread& CurrentThread() { return *Self(); }
Process& CurrentProcess() { return *Self()->process; }

void SetControllerThread(Thread* thread) { currentThread = thread; }

WakeReason Block(Thread* self, std::function<bool()> ready, uint64_t deadline, bool waitsForMessages)
{
    self->state = Thread::State::Blocked;
    self->ready = std::move(ready);
    self->deadline = deadline;
    self->waitsForMessages = waitsForMessages;
    SwitchAway(self);
    return self->wakeReason;
}

WakeReason BlockForObjects(Thread* self, std::function<bool()> ready, uint64_t deadline)
{
    self->waitsForObjectsOnly = true;
    self->unsatisfiedAtSignals = UINT64_MAX;
    return Block(self, std::move(ready), deadline);
}

namespace {

// Whether code at `address` lies outside libwinsim: a program's (or a test's) own.
bool OutsideWinsim(const void* address)
{
    static const void* const winsimBase = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&OutsideWinsim), &info) != 0 ? info.dli_fbase : nullptr;
    }();
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fbase != winsimBase;
}

// The explorer's step: the running thread drops at a change point, and the runnable thread of
// the highest priority runs on (the same one, mostly).
void ExploreStep(Thread* self)
{
    Explorer& explorer = S().explorer;
    ++explorer.steps;
    while (explorer.nextChange < explorer.changes.size() && explorer.changes[explorer.nextChange] <= explorer.steps) {
        if (explorer.changes[explorer.nextChange] == explorer.steps) {
            self->priority = static_cast<int64_t>(explorer.changes.size() - explorer.nextChange);
        }
        ++explorer.nextChange;
    }
    if (SwitchAway(self)) {
        ++S().explorer.switches;
    }
}

}  // namespace

void ExplorePointFrom(const void* caller)
{
    Machine* machine = currentMachine;
    Thread* self = currentThread;
    if (machine == nullptr || !machine->state().explorer.on || self == nullptr || self->isController ||
        self->state != Thread::State::Runnable || !OutsideWinsim(caller)) {
        return;
    }
    ExploreStep(self);
}

void StartExplorer(Machine::State& state, const MachineConfig& config)
{
    uint64_t seed = config.exploreSeed;
    if (const char* text = std::getenv("WINSIM_EXPLORE_SEED"); text != nullptr && *text != 0) {
        seed = std::strtoull(text, nullptr, 10);
    }
    if (seed == 0) {
        return;
    }
    Explorer& explorer = state.explorer;
    explorer.on = true;
    explorer.seed = seed;
    explorer.random = seed;
    const uint64_t steps = std::max<uint64_t>(config.exploreSteps, 1);
    for (unsigned i = 0; i < config.exploreChangePoints; ++i) {
        explorer.changes.push_back(1 + explorer.Next() % steps);
    }
    std::sort(explorer.changes.begin(), explorer.changes.end());
    // Printed first, so that a failure (or a ThreadSanitizer report) follows the seed that replays it.
    std::fprintf(stderr, "winsim: schedule explorer, seed %llu (WINSIM_EXPLORE_SEED=%llu replays it)\n",
                 static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
}

void TakeTime(const char* call)
{
    // A call that may take time may as well let another thread run first.
    if (Thread* self = currentThread; S().explorer.on && self != nullptr && !self->isController) {
        ExploreStep(self);
    }
    const auto& held = M().extensions.Get<Latencies>().held;
    if (!held.empty() && held.count(call) != 0) {
        Block(Self(), [&held, name = std::string(call)] { return held.count(name) == 0; }, UINT64_MAX);
    }
    const auto& byCall = M().extensions.Get<Latencies>().byCall;
    auto found = byCall.find(call);
    if (found == byCall.end() || found->second == 0) {
        return;
    }
    const uint64_t deadline = found->second == NEVER_RETURNS ? UINT64_MAX : M().Now() + found->second;
    Block(Self(), [] { return false; }, deadline);
}

// Joins the native threads of finished threads; frees those that nothing names any more.
void ReapExitedThreads()
{
    auto& exited = S().exited;
    if (exited.empty()) {
        return;
    }
    std::set<const Thread*> named;
    for (auto& [handle, window] : S().windows) {
        named.insert(window->thread);
    }
    for (auto& thread : exited) {
        if (thread->nativeThread != 0) {
            pthread_join(thread->nativeThread, nullptr);
            thread->nativeThread = 0;
        }
        thread->fiber.reset();
        if (thread.get() == thread->process->mainThread || named.count(thread.get()) != 0) {
            S().retired.push_back(std::move(thread));
        } else {
            thread->object->thread = nullptr;
            thread.reset();
        }
    }
    exited.clear();
}

Thread& NewThread(Process& process, Desktop* desktop, std::function<DWORD()> body)
{
    ReapExitedThreads();
    auto thread = std::make_unique<Thread>();
    thread->id = S().nextThreadId += 4;
    if (S().explorer.on) {
        thread->priority = S().explorer.NewPriority();
    }
    thread->process = &process;
    thread->desktop = desktop != nullptr ? desktop : process.desktop;
    thread->body = std::move(body);
    thread->object = std::make_shared<KernelObject>();
    thread->object->type = KernelObject::Type::Thread;
    thread->object->thread = thread.get();
    thread->object->manualReset = true;
    thread->lastPumped = M().Now();
    Thread& result = *thread;
    S().threads.push_back(std::move(thread));
    ++process.liveThreads;

#if WINSIM_FIBERS
    NewFiber(result);
    return result;
#endif
    pthread_t native;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1 << 20);
    if (pthread_create(&native, &attributes, NativeThreadMain, &result) != 0) {
        Fatal("pthread_create failed");
    }
    pthread_attr_destroy(&attributes);
    result.nativeThread = native;
    return result;
}

void ExitCurrentThread(DWORD code)
{
    Thread* self = Self();
#if WINSIM_TSAN
    if (self->killed) {
        auto& locked = S().lockedSections;
        for (auto it = locked.begin(); it != locked.end();) {
            if (it->second == self->id) {
                tsan::Unlocking(it->first);
                it = locked.erase(it);
            } else {
                ++it;
            }
        }
    }
#endif
    self->state = Thread::State::Finished;
    // What the thread did is seen by a wait that its end satisfies.
    tsan::Release(self->object.get());
    Signal(*self->object);
    self->object->exitCode = code;
    self->timers.clear();
    Process& process = *self->process;
    // A thread that ends inside its apartment never balanced its CoInitializeEx.
    if (self->comInitCount > 0 && !self->killed && !self->isController) {
        process.extensions.Get<ComLeftInitialised>().threads.push_back(ComStillInitialised(*self));
    }
    if (self == process.mainThread && !process.ended) {
        EndProcess(process, code);
    }
    // The module stays mapped until the machine ends: a killed thread unwinds through its code
    // after this point.
    --process.liveThreads;
    Thread* next = HandOver(self);
    // Out of the scheduling order before the next thread runs; joined and freed later, as a
    // thread cannot join itself.
    auto& threads = S().threads;
    auto found = std::find_if(threads.begin(), threads.end(), [self](const auto& t) { return t.get() == self; });
    S().exited.push_back(std::move(*found));
    threads.erase(found);
#if WINSIM_FIBERS
    // The stack is left for good; it is freed with the thread's object, from another thread.
    SwitchTo(self, next);
    Fatal("a finished thread was resumed");
#else
    next->turn.release();
    currentThread = nullptr;
    pthread_exit(nullptr);
#endif
}

void AsTestCode(const std::function<void()>& code)
{
    tsan::ControllerCode controllerCode;
    code();
}

void StartPlatformThread(Process& process, std::function<void()> body)
{
    NewThread(process, process.desktop, [body = std::move(body)]() -> DWORD {
        body();
        return 0;
    });
}

bool Thread::HasMessageInput(uint64_t now) const
{
    if (!sent.empty() || !posted.empty() || quitPending) {
        return true;
    }
    for (const Timer& timer : timers) {
        if (timer.due <= now) {
            return true;
        }
    }
    return false;
}

// --- The controller's side ---------------------------------------------------------------------

void Machine::Run(uint64_t milliseconds)
{
    Thread* self = Self();
    Block(self, nullptr, now_ + milliseconds);
}

void Machine::RunUntilIdle()
{
    Thread* self = Self();
    self->idleWait = true;
    Block(self, nullptr, UINT64_MAX);
}

bool Machine::RunUntil(const std::function<bool()>& condition, uint64_t limit)
{
    Thread* self = Self();
    const uint64_t end = now_ + limit;
    while (!condition()) {
        if (now_ >= end) {
            return false;
        }
        Block(self, condition, end);
    }
    return true;
}

// The system timer ticks every `timerResolutionMicroseconds`; the virtual clock counts whole
// milliseconds, so a tick that falls inside a millisecond is taken at that millisecond's end.
uint64_t Machine::NextTimerTick(uint64_t time) const
{
    const uint64_t period = config.timerResolutionMicroseconds;
    if (period == 0) {
        return time;
    }
    const uint64_t tick = (time * 1000 + period - 1) / period;
    return (tick * period + 999) / 1000;
}

DWORD Machine::TickCount() const
{
    const uint64_t period = config.timerResolutionMicroseconds;
    const uint64_t now = period == 0 ? now_ : now_ * 1000 / period * period / 1000;
    return static_cast<DWORD>(config.bootTick + now);
}

uint64_t TimerEnd(uint64_t start, uint64_t delay)
{
    const uint64_t period = M().config.timerResolutionMicroseconds;
    if (period == 0 || delay == 0) {
        return start + delay;
    }
    // The due time counts from the system's time as of the last tick, and the wait ends at the
    // first tick at or after it: up to one period sooner or later than `delay` after `start`.
    const uint64_t lastTick = start * 1000 / period * period;
    const uint64_t tick = (lastTick + delay * 1000 + period - 1) / period;
    return (tick * period + 999) / 1000;
}

void Machine::AdvanceClockTo(uint64_t time)
{
    if (time > now_) {
        now_ = time;
    }
}

}  // namespace winsim
