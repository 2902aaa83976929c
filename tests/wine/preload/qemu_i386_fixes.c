/* Loaded with LD_PRELOAD into every 32-bit Wine process that runs under qemu-user (7.2) on an
 * x86-64 kernel. It works around three faults of that emulator which break 32-bit Wine:
 *
 * 1. mmap ignores MAP_FIXED_NOREPLACE and takes the address as a mere hint. Wine's address space
 *    reservations then land elsewhere, and the shared user data page at 0x7ffe0000 cannot be
 *    mapped. Here the flag is emulated: map at the hint without it and, when the result is not
 *    the requested address, unmap it again and fail with EEXIST, as the kernel would.
 *
 * 2. Signal frames carry trap number -1, so Wine takes every page fault for an illegal
 *    instruction. The fault signals' handlers are wrapped, and the trap number is filled in from
 *    the signal and its code before the handler sees the context.
 *
 * 3. The emulated descriptor tables are shared by all threads of a process, and the thread
 *    pointer entries that set_thread_area fills are one slot for all threads: whenever a segment
 *    register is loaded again (at every return from a signal handler, and by Wine's handlers
 *    themselves) it picks up the base of the thread that was created last. Here every thread
 *    gets descriptors of its own in the local descriptor table: libc's %gs is moved to one as
 *    each thread starts, and the free thread pointer slots are taken up at start-up so that
 *    Wine falls back to its own per-thread LDT entries for %fs.
 *
 * The library uses only libc; it is built with gcc -m32 -shared. An empty x86-64 copy is built
 * beside it, so that LD_PRELOAD='DIR/$LIB/...' also suits the 64-bit processes.
 */
#define _GNU_SOURCE
#include <asm/ldt.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__i386__)

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

/* ---- 1. MAP_FIXED_NOREPLACE ------------------------------------------------------------- */

static void* raw_mmap(void* address, size_t length, int protection, int flags, int fd, uint64_t offset)
{
    if (offset & 4095) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    long result = syscall(SYS_mmap2, address, length, protection, flags, fd, (unsigned long)(offset >> 12));
    return result == -1 ? MAP_FAILED : (void*)result;
}

static void* mmap_noreplace(void* address, size_t length, int protection, int flags, int fd, uint64_t offset)
{
    if (!(flags & MAP_FIXED_NOREPLACE) || (flags & MAP_FIXED)) {
        return raw_mmap(address, length, protection, flags, fd, offset);
    }
    void* result = raw_mmap(address, length, protection, flags & ~MAP_FIXED_NOREPLACE, fd, offset);
    if (result != MAP_FAILED && result != address) {
        syscall(SYS_munmap, result, length);
        errno = EEXIST;
        return MAP_FAILED;
    }
    return result;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return mmap_noreplace(address, length, protection, flags, fd, (uint64_t)(uint32_t)offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    return mmap_noreplace(address, length, protection, flags, fd, (uint64_t)offset);
}

/* ---- 2. Trap numbers of fault signals ----------------------------------------------------- */

enum {
    TRAP_DIVIDE = 0,
    TRAP_OVERFLOW = 4,
    TRAP_INVALID_OPCODE = 6,
    TRAP_PROTECTION = 13,
    TRAP_PAGE_FAULT = 14,
    TRAP_FPU = 16,
    TRAP_ALIGNMENT = 17,
};

typedef void (*InfoHandler)(int, siginfo_t*, void*);
typedef int (*SigactionFunction)(int, const struct sigaction*, struct sigaction*);

/* The handlers that the program installed for the fault signals; written by sigaction, read by
 * the wrapper in the signal handler. */
static InfoHandler wrapped[NSIG];

static int trap_of(int signal, const siginfo_t* info)
{
    switch (signal) {
    case SIGSEGV:
        return info->si_code == SI_KERNEL ? TRAP_PROTECTION : TRAP_PAGE_FAULT;
    case SIGBUS:
        return info->si_code == BUS_ADRALN ? TRAP_ALIGNMENT : TRAP_PAGE_FAULT;
    case SIGILL:
        return info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG ? TRAP_PROTECTION : TRAP_INVALID_OPCODE;
    case SIGFPE:
        if (info->si_code == FPE_INTDIV) {
            return TRAP_DIVIDE;
        }
        return info->si_code == FPE_INTOVF ? TRAP_OVERFLOW : TRAP_FPU;
    default:
        return -1;
    }
}

static void fill_trap_number(int signal, siginfo_t* info, void* context)
{
    ucontext_t* frame = context;
    greg_t* trap = &frame->uc_mcontext.gregs[REG_TRAPNO];
    /* Only a fault that the processor raised has a trap number; kill() and friends do not. */
    if (*trap == -1 && info->si_code > 0) {
        *trap = trap_of(signal, info);
    }
    InfoHandler handler = __atomic_load_n(&wrapped[signal], __ATOMIC_ACQUIRE);
    if (handler != NULL) {
        handler(signal, info, context);
    }
}

static int is_fault_signal(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* old)
{
    static SigactionFunction next;
    if (next == NULL) {
        next = (SigactionFunction)dlsym(RTLD_NEXT, "sigaction");
        if (next == NULL) {
            errno = ENOSYS;
            return -1;
        }
    }
    if (signal <= 0 || signal >= NSIG || !is_fault_signal(signal)) {
        return next(signal, action, old);
    }
    InfoHandler previous = __atomic_load_n(&wrapped[signal], __ATOMIC_ACQUIRE);
    struct sigaction replacement;
    const struct sigaction* installed = action;
    if (action != NULL && (action->sa_flags & SA_SIGINFO)) {
        replacement = *action;
        replacement.sa_sigaction = fill_trap_number;
        installed = &replacement;
        __atomic_store_n(&wrapped[signal], action->sa_sigaction, __ATOMIC_RELEASE);
    }
    int result = next(signal, installed, old);
    if (result != 0) {
        __atomic_store_n(&wrapped[signal], previous, __ATOMIC_RELEASE);
        return result;
    }
    if (action != NULL && !(action->sa_flags & SA_SIGINFO)) {
        __atomic_store_n(&wrapped[signal], NULL, __ATOMIC_RELEASE);
    }
    /* The program sees its own handler, not the wrapper. */
    if (old != NULL && (old->sa_flags & SA_SIGINFO) && old->sa_sigaction == fill_trap_number) {
        old->sa_sigaction = previous;
    }
    return result;
}

/* ---- 3. Descriptors of each thread's own ------------------------------------------------- */

/* LDT entries for libc's %gs, one per running thread. Wine allocates its own entries from 512
 * up when %gs is an LDT selector at start-up, so these stay below. Entries are handed out in
 * turn, so that one freed by an ending thread is taken again only much later. */
enum { FIRST_GS_ENTRY = 16, GS_ENTRY_END = 512 };
static unsigned char used[GS_ENTRY_END];
static unsigned next_entry = FIRST_GS_ENTRY;
static pthread_mutex_t entries_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_key_t entry_key;
/* The GDT selector that libc gave %gs at start-up: libc's thread creation reads the entry
 * number of the thread pointer slot from the creating thread's %gs. */
static unsigned short gdt_gs;

static unsigned short get_gs(void)
{
    unsigned short selector;
    __asm__ volatile("movw %%gs, %0" : "=r"(selector));
    return selector;
}

static void set_gs(unsigned short selector)
{
    __asm__ volatile("movw %0, %%gs" : : "r"(selector) : "memory");
}

static void set_fs(unsigned short selector)
{
    __asm__ volatile("movw %0, %%fs" : : "r"(selector) : "memory");
}

/* The base of %gs: libc keeps a pointer to the thread's own control block at %gs:0. */
static uint32_t gs_base(void)
{
    uint32_t base;
    __asm__ volatile("movl %%gs:0, %0" : "=r"(base));
    return base;
}

static struct user_desc data_descriptor(unsigned entry, uint32_t base)
{
    struct user_desc descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    descriptor.entry_number = entry;
    descriptor.base_addr = base;
    descriptor.limit = 0xfffff;
    descriptor.seg_32bit = 1;
    descriptor.limit_in_pages = 1;
    descriptor.useable = 1;
    return descriptor;
}

static int take_entry(void)
{
    int entry = -1;
    pthread_mutex_lock(&entries_lock);
    for (unsigned tried = 0; tried < GS_ENTRY_END - FIRST_GS_ENTRY; ++tried) {
        unsigned candidate = next_entry;
        next_entry = next_entry + 1 < GS_ENTRY_END ? next_entry + 1 : FIRST_GS_ENTRY;
        if (!used[candidate]) {
            used[candidate] = 1;
            entry = (int)candidate;
            break;
        }
    }
    pthread_mutex_unlock(&entries_lock);
    return entry;
}

static void give_entry_back(void* value)
{
    unsigned entry = (unsigned)(uintptr_t)value;
    pthread_mutex_lock(&entries_lock);
    used[entry] = 0;
    pthread_mutex_unlock(&entries_lock);
}

/* Moves the calling thread's %gs to an LDT entry of its own with the same base. Without a free
 * entry the thread keeps the shared slot. */
static void own_gs(void)
{
    if (gdt_gs == 0) {
        return;
    }
    int entry = take_entry();
    if (entry < 0) {
        return;
    }
    struct user_desc descriptor = data_descriptor((unsigned)entry, gs_base());
    if (syscall(SYS_modify_ldt, 1, &descriptor, sizeof(descriptor)) != 0) {
        give_entry_back((void*)(uintptr_t)entry);
        return;
    }
    set_gs((unsigned short)((entry << 3) | 7));
    pthread_setspecific(entry_key, (void*)(uintptr_t)entry);
}

struct Start {
    void* (*routine)(void*);
    void* argument;
};

static void* start_thread(void* parameter)
{
    struct Start start = *(struct Start*)parameter;
    free(parameter);
    own_gs();
    return start.routine(start.argument);
}

typedef int (*PthreadCreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument)
{
    static PthreadCreateFunction next;
    if (next == NULL) {
        next = (PthreadCreateFunction)dlsym(RTLD_NEXT, "pthread_create");
        if (next == NULL) {
            return ENOSYS;
        }
    }
    unsigned short own = get_gs();
    if (gdt_gs == 0 || own == gdt_gs) {
        return next(thread, attributes, routine, argument);
    }
    struct Start* start = malloc(sizeof(*start));
    if (start == NULL) {
        return EAGAIN;
    }
    start->routine = routine;
    start->argument = argument;
    /* libc takes the slot number for the new thread's pointer from %gs: for the call, %gs is
     * the shared slot again, which is first pointed at this thread's own block. Both happen
     * under a lock, so that no other creating thread moves the slot meanwhile. */
    pthread_mutex_lock(&create_lock);
    struct user_desc shared = data_descriptor(gdt_gs >> 3, gs_base());
    int result;
    if (syscall(SYS_set_thread_area, &shared) == 0) {
        set_gs(gdt_gs);
        result = next(thread, attributes, start_thread, start);
        set_gs(own);
    } else {
        result = next(thread, attributes, routine, argument);
        free(start);
        start = NULL;
    }
    pthread_mutex_unlock(&create_lock);
    if (result != 0) {
        free(start);
    }
    return result;
}

__attribute__((constructor)) static void take_own_descriptors(void)
{
    unsigned short gs = get_gs();
    /* A GDT selector (table bit clear) for libc's thread pointer: the case this library is for. */
    if (gs == 0 || (gs & 4) != 0 || pthread_key_create(&entry_key, give_entry_back) != 0) {
        return;
    }
    gdt_gs = gs;
    own_gs();
    /* Wine puts its TEB in a thread pointer slot when one is free, and in LDT entries of each
     * thread's own when none is: take the free slots. */
    set_fs(0);
    for (int i = 0; i < 3; ++i) {
        struct user_desc slot = data_descriptor((unsigned)-1, 0);
        if (syscall(SYS_set_thread_area, &slot) != 0) {
            break;
        }
    }
}

#endif /* __i386__ */
