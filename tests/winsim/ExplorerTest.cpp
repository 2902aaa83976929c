// The schedule explorer: a thread may lose the processor at any call into winsim, chosen from
// the seed alone, so that one seed replays one interleaving.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/sim.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct Outcome {
    LONG counter = 0;
    std::vector<std::string> order;   // "<thread> read" / "<thread> wrote", as the journal has them
    bool operator==(const Outcome& other) const { return counter == other.counter && order == other.order; }
};

// Two threads add one to a counter with a read, a call into winsim (SetEvent) and a write: an
// update is lost only when the other thread runs between the read and the write.
Outcome RunWithSeed(uint64_t seed)
{
    winsim::MachineConfig config;
    config.exploreSeed = seed;
    winsim::Machine machine(config);
    static LONG counter;
    static HANDLE event;
    counter = 0;
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.main = [] {
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        auto body = [](LPVOID parameter) -> DWORD {
            const char* name = static_cast<const char*>(parameter);
            // The update races on purpose: its accesses are the test's, not a program's, for the
            // ThreadSanitizer build.
            LONG seen = 0;
            winsim::AsTestCode([&seen] { seen = counter; });
            winsim::Machine::Current().journal.Add("read", {{"thread", name}});
            SetEvent(event);
            winsim::AsTestCode([seen] { counter = seen + 1; });
            winsim::Machine::Current().journal.Add("wrote", {{"thread", name}});
            return 0;
        };
        HANDLE threads[] = {CreateThread(nullptr, 0, body, const_cast<char*>("a"), 0, nullptr),
                            CreateThread(nullptr, 0, body, const_cast<char*>("b"), 0, nullptr)};
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        CloseHandle(threads[0]);
        CloseHandle(threads[1]);
        CloseHandle(event);
        return 0;
    };
    winsim::Process& process = machine.StartProcess(options);
    machine.Run(1000);
    EXPECT_TRUE(process.ended);
    Outcome outcome;
    outcome.counter = counter;
    outcome.order = machine.journal.Texts({"read", "wrote"});
    return outcome;
}

TEST(Explorer, ThreadsSwitchOnlyWhereTheyBlockWithoutIt)
{
    const Outcome plain = RunWithSeed(0);
    EXPECT_EQ(plain.counter, 2);
    EXPECT_EQ(plain.order, (std::vector<std::string>{"read thread=a", "wrote thread=a", "read thread=b",
                                                      "wrote thread=b"}));
}

TEST(Explorer, SomeSeedInterruptsAThreadBetweenTwoCallsAndEachSeedReplays)
{
    std::set<std::vector<std::string>> orders;
    bool lost = false;
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        const Outcome first = RunWithSeed(seed);
        EXPECT_EQ(RunWithSeed(seed), first) << "seed " << seed << " did not replay";
        orders.insert(first.order);
        lost = lost || first.counter == 1;
    }
    EXPECT_TRUE(lost) << "no seed ran the other thread between a read and its write";
    EXPECT_GE(orders.size(), 3u) << "the seeds gave too few interleavings";
}

}  // namespace
