// The process heap and COM's task memory are accounted per process: what a process has not freed
// when it ends is in its leak report, by the function that allocated it.
#include <gtest/gtest.h>

#include <vector>

#include <windows.h>
#include <objbase.h>
#include <winsim/sim.h>

#include "support/Programs.h"

namespace {

// Every block the tests' processes take stays reachable from here until the end (a plain array: no
// destructor runs before the leak check at exit): the blocks they leave on purpose are real memory,
// and the sanitizer build's leak checker must not take them for leaks of the tests.
void* everyBlockTaken[256];
size_t blocksTaken = 0;

void Keep(void* block)
{
    if (blocksTaken < sizeof(everyBlockTaken) / sizeof(everyBlockTaken[0])) {
        everyBlockTaken[blocksTaken++] = block;
    }
}

// The functions that allocate, kept whole so that each is its own call site: neither inlined nor
// ending in a jump to the allocation (the barrier after the call keeps it a call).
__attribute__((noinline)) void* TakeHeapBlock()
{
    void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 24);
    asm volatile("" ::: "memory");
    Keep(block);
    return block;
}

__attribute__((noinline)) void* TakeTaskMemory()
{
    void* block = CoTaskMemAlloc(16);
    asm volatile("" ::: "memory");
    Keep(block);
    return block;
}

struct Plan {
    const char* name;
    int heapBlocks;        // taken from the heap by TakeHeapBlock
    int heapFreed;         // of them freed by the process's main thread
    bool freedByWorker;    // one more block, freed by another thread of the process
    int taskBlocks;        // taken by TakeTaskMemory, none freed
    std::vector<std::string> leaks;
};

DWORD WINAPI FreeOnAnotherThread(LPVOID block)
{
    HeapFree(GetProcessHeap(), 0, block);
    return 0;
}

TEST(HeapAccounting, WhatAProcessHasNotFreedAtItsEndIsALeakOfTheFunctionThatTookIt)
{
    const std::string heapSite = "(anonymous namespace)::TakeHeapBlock()";
    const std::string taskSite = "(anonymous namespace)::TakeTaskMemory()";
    const Plan plans[] = {
        {"everything freed", 3, 3, true, 0, {}},
        {"one of three heap blocks kept", 3, 2, false, 0, {"heap block x1 from " + heapSite}},
        {"two heap blocks and task memory kept", 2, 0, true, 1,
         {"heap block x2 from " + heapSite, "task memory x1 from " + taskSite}},
    };
    for (const auto& plan : plans) {
        winsim::Machine machine;
        winsim::ProcessOptions options;
        options.image = L"C:\\test\\heap.exe";
        options.main = [&plan] {
            std::vector<void*> blocks;
            for (int i = 0; i < plan.heapBlocks; ++i) {
                blocks.push_back(TakeHeapBlock());
            }
            for (int i = 0; i < plan.heapFreed; ++i) {
                HeapFree(GetProcessHeap(), 0, blocks[static_cast<size_t>(i)]);
            }
            if (plan.freedByWorker) {
                HANDLE worker = CreateThread(nullptr, 0, FreeOnAnotherThread, TakeHeapBlock(), 0, nullptr);
                WaitForSingleObject(worker, INFINITE);
                CloseHandle(worker);
            }
            for (int i = 0; i < plan.taskBlocks; ++i) {
                TakeTaskMemory();
            }
            return 0;
        };
        winsim::Process& process = machine.StartProcess(options);
        machine.Run(10);
        ASSERT_TRUE(process.ended) << plan.name;
        EXPECT_EQ(winsim::HeapBlocks(process), static_cast<size_t>(plan.heapBlocks - plan.heapFreed)) << plan.name;
        EXPECT_HELD_AT_EXIT(process, plan.leaks) << plan.name;
    }
}

// Task memory that the platform hands out is freed by the program that receives it, whichever
// process allocated it; a heap line may be expected without its call site.
TEST(HeapAccounting, MemoryFreedByAnotherProcessLeavesNoLeakAndAHeapLineMayLeaveOutItsSite)
{
    winsim::Machine machine;
    void* handedOver = nullptr;
    winsim::ProcessOptions giver;
    giver.image = L"C:\\test\\giver.exe";
    giver.main = [&handedOver] {
        handedOver = TakeTaskMemory();
        TakeHeapBlock();
        return 0;
    };
    winsim::Process& first = machine.StartProcess(giver);
    machine.Run(10);
    winsim::ProcessOptions taker;
    taker.image = L"C:\\test\\taker.exe";
    taker.main = [&handedOver] {
        CoTaskMemFree(handedOver);
        return 0;
    };
    winsim::Process& second = machine.StartProcess(taker);
    machine.Run(10);
    ASSERT_TRUE(first.ended && second.ended);
    // The giver ended before the taker freed its block: the report is of that moment.
    EXPECT_HELD_AT_EXIT(first, (std::vector<std::string>{"heap block x1", "task memory x1"}));
    EXPECT_NO_LEAKS(second);
    EXPECT_FALSE(::tavik::test::HeldAtExit(first, {"heap block x1"}));
}

}  // namespace
