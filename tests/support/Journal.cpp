/*
 * Reads a machine's journal through views that are narrowed step by step. Each narrowing call
 * changes a copy, so one base view can serve several chains. Nothing is read until Entries runs,
 * directly or through Texts or Timed, so a view made early also finds entries logged later; the
 * machine must outlive it.
 */
#include "support/Journal.h"

namespace tavik::test {

JournalMark MarkJournal(const winsim::Machine& machine) { return JournalMark{machine.journal.Entries().size()}; }

JournalView JournalView::Since(uint64_t time) const
{
    JournalView view = *this;
    view.since_ = time;
    return view;
}

JournalView JournalView::After(JournalMark mark) const
{
    JournalView view = *this;
    // Replaces an earlier mark. A mark of 5 entries makes the view begin at index 5, the sixth
    // entry.
    view.after_ = mark.entries;
    return view;
}

JournalView JournalView::Of(std::set<std::string> events) const
{
    return Where([events = std::move(events)](const winsim::JournalEntry& entry) {
        return events.count(entry.event) != 0;
    });
}

JournalView JournalView::ByPrograms() const
{
    return Where([](const winsim::JournalEntry& entry) { return entry.process != L"System"; });
}

JournalView JournalView::Without(std::string word) const
{
    return Where([word = std::move(word)](const winsim::JournalEntry& entry) {
        return entry.Text().find(word) == std::string::npos;
    });
}

JournalView JournalView::Where(Filter keep) const
{
    JournalView view = *this;
    // Filters add up and must all hold, so two Of calls with different events leave nothing.
    view.filters_.push_back(std::move(keep));
    return view;
}

std::vector<winsim::JournalEntry> JournalView::Entries() const
{
    std::vector<winsim::JournalEntry> result;
    const auto& entries = machine_->journal.Entries();
    for (size_t i = after_; i < entries.size(); ++i) {
        bool keep = entries[i].time >= since_;
        for (const Filter& filter : filters_) {
            keep = keep && filter(entries[i]);
        }
        if (keep) {
            result.push_back(entries[i]);
        }
    }
    return result;
}

std::vector<std::string> JournalView::Texts() const
{
    std::vector<std::string> result;
    for (const auto& entry : Entries()) {
        result.push_back(entry.Text());
    }
    return result;
}

std::vector<std::string> JournalView::Timed(const Show& show) const
{
    std::vector<std::string> result;
    for (const auto& entry : Entries()) {
        // Entries has dropped times before since_, so this cannot wrap: after Since(1000), time
        // 1300 shows as 300.
        result.push_back(std::to_string(entry.time - since_) + " " + show(entry));
    }
    return result;
}

}  // namespace tavik::test
