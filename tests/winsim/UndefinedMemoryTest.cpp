// Memory that Windows hands out without being asked to clear it holds no convenient zeroes:
// winsim fills it with 0xA5, and clears only what HEAP_ZERO_MEMORY asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <winsim/sim.h>

namespace {

// The bytes of a block as text: "a5" for a run of the fill, "00" for zero, "xx" for anything
// else, one group per run, e.g. "11x4 a5x12".
std::string Runs(const void* memory, size_t bytes)
{
    const auto* data = static_cast<const unsigned char*>(memory);
    std::string result;
    size_t i = 0;
    while (i < bytes) {
        size_t j = i;
        while (j < bytes && data[j] == data[i]) {
            ++j;
        }
        char name[8];
        snprintf(name, sizeof(name), "%02x", data[i]);
        result += (result.empty() ? "" : " ") + std::string(name) + "x" + std::to_string(j - i);
        i = j;
    }
    return result;
}

TEST(UndefinedMemory, UnclearedBlocksAndGrownPartsHoldTheFill)
{
    winsim::Machine machine;
    std::vector<std::string> results;
    size_t blocksAtEnd = 99;
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.main = [&] {
        HANDLE heap = GetProcessHeap();
        auto* plain = static_cast<unsigned char*>(HeapAlloc(heap, 0, 16));
        results.push_back("HeapAlloc " + Runs(plain, 16));
        auto* zeroed = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 16));
        results.push_back("HeapAlloc zeroed " + Runs(zeroed, 16));

        // What a block grows by is undefined unless HEAP_ZERO_MEMORY asks; what it had stays.
        memset(plain, 0x11, 16);
        plain = static_cast<unsigned char*>(HeapReAlloc(heap, 0, plain, 24));
        results.push_back("HeapReAlloc " + Runs(plain, 24));
        memset(zeroed, 0x11, 16);
        zeroed = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, zeroed, 24));
        results.push_back("HeapReAlloc zeroed " + Runs(zeroed, 24));
        // In place, a block may shrink but not grow; a refused growth leaves it as it was.
        void* inPlace = HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, plain, 64);
        results.push_back("in place grown " + std::to_string(inPlace != nullptr));
        inPlace = HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, plain, 8);
        results.push_back("in place shrunk " + std::to_string(inPlace == plain) + " " + Runs(plain, 8));
        HeapFree(heap, 0, plain);
        HeapFree(heap, 0, zeroed);

        auto* task = static_cast<unsigned char*>(CoTaskMemAlloc(12));
        results.push_back("CoTaskMemAlloc " + Runs(task, 12));
        memset(task, 0x11, 12);
        task = static_cast<unsigned char*>(CoTaskMemRealloc(task, 20));
        results.push_back("CoTaskMemRealloc " + Runs(task, 20));
        CoTaskMemFree(task);

        // A string allocated without its text has undefined characters and its terminator.
        BSTR text = SysAllocStringLen(nullptr, 3);
        results.push_back("SysAllocStringLen " + Runs(text, 4 * sizeof(OLECHAR)));
        SysFreeString(text);
        blocksAtEnd = winsim::HeapBlocks(winsim::CurrentProcess());
        return 0;
    };
    machine.StartProcess(options);
    machine.Run(100);
    EXPECT_EQ(results, (std::vector<std::string>{
                           "HeapAlloc a5x16",
                           "HeapAlloc zeroed 00x16",
                           "HeapReAlloc 11x16 a5x8",
                           "HeapReAlloc zeroed 11x16 00x8",
                           "in place grown 0",
                           "in place shrunk 1 11x8",
                           "CoTaskMemAlloc a5x12",
                           "CoTaskMemRealloc 11x12 a5x8",
                           "SysAllocStringLen a5x" + std::to_string(3 * sizeof(OLECHAR)) + " 00x" +
                               std::to_string(sizeof(OLECHAR)),
                       }));
    EXPECT_EQ(blocksAtEnd, 0u);
}

}  // namespace
