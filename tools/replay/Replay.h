// Runs the real agent (the host build's TavikCtrl module over winsim) through a recorded session
// in virtual time.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "replay/Session.h"
#include "replay/Timeline.h"

namespace winsim {
struct Machine;
}

namespace replay {

struct Options {
    std::string agentModule;        // TavikCtrl's host module
    std::string logonModule;        // TavikLogon's host module, started on the lock screen; empty: none
    bool verbose = false;           // every report and every journal entry
    // The period of the system timer in microseconds (15625 on a default Windows); 0: exact
    // timing. Timers, Sleep and time-outs of waits then end at its ticks. The replay's default is
    // exact timing, whatever winsim's machine defaults to.
    uint32_t timerResolutionMicroseconds = 0;
    // Only what happens from `from` to `to` is told, charted and summed up; the replay still runs
    // from the start.
    bool windowed = false;
    uint64_t from = 0, to = UINT64_MAX;
    // The moment that --why explains, if any.
    std::optional<uint64_t> why;
    // Without an end event the replay goes on after the last event until this long passes with
    // nothing done, but no longer than the limit.
    uint64_t quietMs = 6000;
    uint64_t tailLimitMs = 120000;
    // Called once the agent has started, and at the end before the agent is closed: a caller
    // starts and stops programs of its own beside the agent there (a recorder).
    std::function<void(winsim::Machine&)> started;
    std::function<void(winsim::Machine&)> ending;
};

struct Result {
    bool ran = false;               // false: the replay could not start (see failure)
    std::string failure;
    uint64_t endTime = 0;           // virtual ms when the agent was closed
    uint32_t agentExitCode = 0;
    std::vector<std::string> agentLeaks;
    ChartData chart;
    Summary summary;
    std::string whyText, whyJson;   // with Options::why
    bool whyReached = false;        // the replay came to that moment
};

// Where a replay takes its events from, in the order of the file.
class EventSource {
public:
    virtual ~EventSource() = default;
    // The next event; false at the end, or on a fault, which Failure() then names.
    virtual bool Next(Event& event) = 0;
    virtual std::string Failure() const { return {}; }
};

// Told now and then during a replay how far it has come: the virtual time reached and the
// accelerometer reports replayed so far.
using ProgressSink = std::function<void(uint64_t virtualTime, uint64_t reports)>;

// Replays the events as they come: nothing of the session is kept but the event being applied
// and the one after it. A source that fails part way gives a result that did not run.
Result Run(EventSource& events, const Options& options, const Timeline::Sink& sink,
           const ProgressSink& progress = {});
Result Run(const Session& session, const Options& options, const Timeline::Sink& sink);

// The latest time a replay of a session without an end line, whose last event is at `lastEvent`,
// can end: its quiet stretch runs out by then, and the agent is closed.
uint64_t LatestEnd(uint64_t lastEvent, const Options& options);

// Whether a program module exists as a readable file.
bool ModuleReadable(const std::string& path);

}  // namespace replay
