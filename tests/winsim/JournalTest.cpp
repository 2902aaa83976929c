// The journal: entries made after a Clear reuse the storage of the cleared ones, and must carry
// nothing of what those held.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/sim.h>

namespace {

struct Seen {
    std::wstring process;
    std::string text;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> Snapshot(const winsim::Journal& journal)
{
    std::vector<Seen> seen;
    for (const auto& entry : journal.Entries()) {
        seen.push_back({entry.process, entry.Text()});
    }
    return seen;
}

TEST(Journal, EntriesAfterAClearCarryNothingOfTheClearedOnes)
{
    winsim::Machine machine;
    std::vector<Seen> observed;
    machine.journal.observer = [&observed](const winsim::JournalEntry& entry) {
        observed.push_back({entry.process, entry.Text()});
    };
    const std::string longValue(40, 'v');   // past any short-string storage
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\a program with a long name.exe";
    options.main = [&] {
        machine.journal.Add("first", {{"alpha", longValue}, {"beta", longValue}, {"gamma", "3"}, {"delta", "4"}});
        machine.journal.AddTexts("second", {{"a", longValue}, {"b", "2"}, {"c", "3"}});
        machine.journal.AddTexts("third", {{"only", "1"}});
        return 0;
    };
    machine.StartProcess(options);
    machine.RunUntilIdle();
    const auto made = machine.journal.Select({"first", "second", "third"});
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].process, L"a program with a long name.exe");
    ASSERT_GE(machine.journal.Entries().size(), 3u);

    machine.journal.Clear();
    EXPECT_TRUE(machine.journal.Entries().empty());
    observed.clear();

    // From the controller, in each form, with fewer, more and no fields than the slots held.
    machine.journal.AddTexts("x", {{"k", "v"}});
    machine.journal.Add("y", {});
    machine.journal.AddTexts("z", {});
    machine.journal.Add("w", {{"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"}, {"five", "5"}});

    const std::wstring controller = machine.SystemProcess().name;   // the controller's own
    ASSERT_NE(controller, made[0].process);
    const std::vector<Seen> expected = {{controller, "x k=v"},
                                        {controller, "y"},
                                        {controller, "z"},
                                        {controller, "w one=1 two=2 three=3 four=4 five=5"}};
    EXPECT_EQ(Snapshot(machine.journal), expected);
    EXPECT_EQ(observed, expected);
    EXPECT_EQ(machine.journal.Texts({"y", "w"}),
              (std::vector<std::string>{"y", "w one=1 two=2 three=3 four=4 five=5"}));
}

// Omitted events are neither kept nor observed, in either form of entry, from the moment they
// are omitted; every other event still is.
TEST(Journal, OmittedEventsAreNeitherKeptNorObserved)
{
    winsim::Machine machine;
    std::vector<std::string> observed;
    machine.journal.observer = [&observed](const winsim::JournalEntry& entry) { observed.push_back(entry.Text()); };
    machine.journal.Clear();
    machine.journal.Add("noise", {{"n", "1"}});
    machine.journal.Omit("noise");
    machine.journal.Omit("chatter");
    machine.journal.Add("noise", {{"n", "2"}});
    machine.journal.AddTexts("noise", {{"n", "3"}});
    machine.journal.AddTexts("chatter", {});
    machine.journal.Add("noisy", {{"n", "4"}});   // a name that only starts like an omitted one
    machine.journal.AddTexts("signal", {{"n", "5"}});
    EXPECT_TRUE(machine.journal.Omits("noise"));
    EXPECT_FALSE(machine.journal.Omits("signal"));
    const std::vector<std::string> expected = {"noise n=1", "noisy n=4", "signal n=5"};
    EXPECT_EQ(machine.journal.Texts(), expected);
    EXPECT_EQ(observed, expected);
}

}  // namespace
