// What winsim tells ThreadSanitizer, where a machine's end could leave it wrong (checked by the
// ThreadSanitizer build; the other builds run the same scenario).
#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/sim.h>

namespace {

CRITICAL_SECTION section;   // at the same address in every machine, as a program module's global is

// A thread of a program is inside a critical section when its process ends; the next machine's
// program takes the section again. The killed owner gave it back to the runtime as it left, so
// that this is no "double lock". The explorer found it in the recorder's close (with ten change
// points in 100 calls: seed 19 reported it, after an earlier seed's recorder had ended with its
// enumeration thread inside its watch lock).
TEST(RaceModel, ASectionHeldByAThreadKilledAtItsProcesssEndIsFreeInTheNextMachine)
{
    for (int round = 0; round < 2; ++round) {
        winsim::Machine machine;
        winsim::ProcessOptions options;
        options.image = L"C:\\test\\program.exe";
        options.main = [] {
            InitializeCriticalSection(&section);
            HANDLE holder = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
                EnterCriticalSection(&section);
                Sleep(INFINITE);
                return 0;
            }, nullptr, 0, nullptr);
            Sleep(10);
            CloseHandle(holder);
            return 0;   // the holder is killed inside the section
        };
        winsim::Process& process = machine.StartProcess(options);
        machine.Run(100);
        EXPECT_TRUE(process.ended) << "round " << round;
    }
}

}  // namespace
