// What ThreadSanitizer is told about simulated threads.
//
// In the ThreadSanitizer build winsim's own sources are compiled without its instrumentation
// (WINSIM_TSAN is set instead), the simulated threads are fibers, and a hand-over from one
// simulated thread to another orders nothing: ThreadSanitizer sees only the orderings that
// Windows' own synchronisation gives, each one modelled here where winsim implements it
// (README.md, "What the ThreadSanitizer build checks"). Elsewhere these are empty.
#pragma once

#if WINSIM_TSAN
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
void __tsan_set_fiber_name(void* fiber, const char* name);
void __tsan_ignore_thread_begin(void);
void __tsan_ignore_thread_end(void);
void __tsan_mutex_create(void* addr, unsigned flags);
void __tsan_mutex_destroy(void* addr, unsigned flags);
void __tsan_mutex_pre_lock(void* addr, unsigned flags);
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion);
int __tsan_mutex_pre_unlock(void* addr, unsigned flags);
void __tsan_mutex_post_unlock(void* addr, unsigned flags);
// Exported by the runtime, not declared in its public header.
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
}
#endif

namespace winsim::tsan {

#if WINSIM_TSAN
constexpr unsigned SWITCH_NO_SYNC = 1;   // __tsan_switch_to_fiber_no_sync

// `object` has released what the calling thread did so far; a later Acquire of it sees it.
inline void Release(const void* object) { __tsan_release(const_cast<void*>(object)); }
inline void Acquire(const void* object) { __tsan_acquire(const_cast<void*>(object)); }

// A critical section: a lock for ThreadSanitizer, whose lock-order checks then apply too.
inline void Locked(const void* lock)
{
    __tsan_mutex_pre_lock(const_cast<void*>(lock), 0);
    __tsan_mutex_post_lock(const_cast<void*>(lock), 0, 0);
}
inline void Unlocking(const void* lock)
{
    __tsan_mutex_pre_unlock(const_cast<void*>(lock), 0);
    __tsan_mutex_post_unlock(const_cast<void*>(lock), 0);
}
inline void LockGone(const void* lock) { __tsan_mutex_destroy(const_cast<void*>(lock), 0); }

// Test code that winsim runs on a simulated thread (a RunUntil condition, a fault's predicate,
// the journal's observer) belongs to the controller: its accesses are not the thread's.
struct ControllerCode {
    ControllerCode() { __tsan_ignore_thread_begin(); }
    ~ControllerCode() { __tsan_ignore_thread_end(); }
    ControllerCode(const ControllerCode&) = delete;
    ControllerCode& operator=(const ControllerCode&) = delete;
};

// winsim's own locks (process-wide tables) order nothing between simulated threads.
struct HiddenSync {
    HiddenSync() { AnnotateIgnoreSyncBegin(__FILE__, __LINE__); }
    ~HiddenSync() { AnnotateIgnoreSyncEnd(__FILE__, __LINE__); }
    HiddenSync(const HiddenSync&) = delete;
    HiddenSync& operator=(const HiddenSync&) = delete;
};
#else
inline void Release(const void*) {}
inline void Acquire(const void*) {}
inline void Locked(const void*) {}
inline void Unlocking(const void*) {}
inline void LockGone(const void*) {}
struct ControllerCode {
    ControllerCode() {}
};
struct HiddenSync {
    HiddenSync() {}
};
#endif

}  // namespace winsim::tsan
