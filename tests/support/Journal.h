// What the programs did to a simulated machine, as tests read it: one view of the journal,
// narrowed step by step and read as texts, with or without times.
//
//   JournalOf(machine).Since(origin).Of({"SetTimer", "KillTimer"}).Timed()
//     -> {"0 SetTimer window=... id=4 ms=50", "300 KillTimer window=... id=4"}
#pragma once
#include <winsim/sim.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tavik::test {

// How far the journal has come; a view After() it shows only the entries made since.
struct JournalMark {
    size_t entries = 0;
};
JournalMark MarkJournal(const winsim::Machine& machine);

class JournalView {
public:
    using Filter = std::function<bool(const winsim::JournalEntry&)>;
    using Show = std::function<std::string(const winsim::JournalEntry&)>;

    explicit JournalView(const winsim::Machine& machine) : machine_(&machine) {}

    // Entries from virtual time `time` on; Timed() counts from it.
    JournalView Since(uint64_t time) const;
    // Entries made after `mark`.
    JournalView After(JournalMark mark) const;
    // Entries of these events only.
    JournalView Of(std::set<std::string> events) const;
    // Entries of the programs, not of the test itself (which acts as the System process).
    JournalView ByPrograms() const;
    // Entries whose text does not mention `word`.
    JournalView Without(std::string word) const;
    // Entries for which `keep` holds.
    JournalView Where(Filter keep) const;

    std::vector<winsim::JournalEntry> Entries() const;
    // "event k=v ..." of each entry.
    std::vector<std::string> Texts() const;
    // "<ms since Since()'s time> <text>" of each entry; `show` writes an entry's part.
    std::vector<std::string> Timed(const Show& show = &winsim::JournalEntry::Text) const;

private:
    const winsim::Machine* machine_;
    uint64_t since_ = 0;
    size_t after_ = 0;
    std::vector<Filter> filters_;
};

inline JournalView JournalOf(const winsim::Machine& machine) { return JournalView(machine); }

}  // namespace tavik::test
