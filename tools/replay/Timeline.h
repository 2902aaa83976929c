// Turns what happens during a replay (the log's events, winsim's journal, the messages the agent
// posts to itself) into a timeline: one readable line an action, each with its JSON form, and
// the data of the chart.
#pragma once
#include <winsim/sim.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "replay/Session.h"

namespace replay {

struct Line {
    uint64_t time = 0;
    std::string who;    // "log", "TavikCtrl", "TavikLogon", "sensor", a program's image name
    std::string text;
    std::string json;   // the same as one JSON object
    // The local clock time of `time` once a clock mark has told it ("10:42:05.250"), else empty;
    // the JSON form then has it whole as "clock".
    std::string clock;
};

struct Interval {
    uint64_t begin = 0;
    uint64_t end = 0;   // UINT64_MAX while open
    std::string label;
};

struct ChartData {
    struct Sample {
        uint64_t time;
        float x, y, z;
        bool delivered;   // false: no sink took it (the sensor watch slept)
    };
    // The reports as a chart can show them: all of them for a short log, and for a long one
    // those that are first, last, lowest or highest on an axis within a stretch of time much
    // narrower than a pixel column of the chart (see SampleReducer). In time order.
    std::vector<Sample> samples;
    std::vector<std::pair<uint64_t, uint32_t>> orientation;   // (time, orientation) at each change
    std::vector<uint64_t> rotations;                          // mode changes made by the agent
    std::vector<Interval> rotationLock, sessionLocked, holds, asleep;
    // Keys pressed: the hotkey service's broadcasts and the firmware's events.
    struct Key {
        uint64_t time;
        uint32_t code;
        bool firmwareEvent;
    };
    std::vector<Key> keys;
    uint64_t beginTime = 0;   // 0, or the start of the window the replay was limited to
    uint64_t endTime = 0;
};

// What a replay (or its window) came to, in figures. Every request the timeline lists in the
// span (a request counts in the span it was made in, wherever its outcome falls) counts once:
// as a rotation or under one reason it did not become one.
struct Summary {
    uint64_t begin = 0, end = 0;     // the span told
    uint64_t requests = 0;           // requests listed
    uint64_t rotations[4] = {};      // requests that turned the display, by the orientation turned to
    // Requests that did not become rotations, by reason.
    uint64_t superseded = 0;         // replaced by another request within the debounce
    uint64_t rotationLocked = 0;     // still pending when the rotation lock came on
    uint64_t sessionLocked = 0;      // dropped when the session went away
    uint64_t alreadyThere = 0;       // the display already showed it
    uint64_t notTurned = 0;          // the rotation worker started but the display did not turn
    uint64_t pendingAtEnd = 0;       // still pending when the agent was closed
    std::vector<std::pair<std::string, uint64_t>> heldBy;   // replaced by a hold, by the holding program
    // From each request that became a rotation to the display change, in ms.
    std::vector<uint32_t> delays;
    // Time the session was locked (or disconnected), the firmware's rotation lock was on, the
    // default orientation was held (until the agent let it go) and the sensor watch slept.
    uint64_t sessionLockedMs = 0, rotationLockedMs = 0, heldMs = 0, asleepMs = 0;
    std::vector<std::pair<std::string, uint64_t>> keys;     // presses by kind
    std::vector<std::pair<std::string, uint64_t>> flags;    // what the replay flagged, each with its count
};

// The version of the journal's format, written in its first line, whose "t" is where the journal
// starts (0, or the start of the window).
constexpr int JOURNAL_FORMAT_VERSION = 3;
std::string JournalFormatLine(uint64_t from);

// Adds one to the count named `name`, keeping first-come order.
void Count(std::vector<std::pair<std::string, uint64_t>>& counts, const std::string& name);
// The summary as readable lines, and as one JSON object (its "t" is the span's end).
std::string SummaryText(const Summary& summary);
std::string SummaryJson(const Summary& summary);

// Keeps a bounded number of reports however long the log: time is cut into at most
// MAX_STRETCHES stretches of equal width, and within each stretch only the first and the last
// report and those with the lowest and the highest value of each axis are kept. The width
// starts at 1 ms (every report kept) and doubles, merging pairs of stretches, whenever the
// stretches would be too many.
class SampleReducer {
public:
    static constexpr size_t MAX_STRETCHES = 8192;
    void Add(const ChartData::Sample& sample);
    // The reports kept, in time order, each once.
    std::vector<ChartData::Sample> Samples() const;
    uint64_t Width() const { return width_; }

private:
    enum Pick { FIRST, LAST, LOW_X, HIGH_X, LOW_Y, HIGH_Y, LOW_Z, HIGH_Z, PICKS };
    struct Stretch {
        uint64_t index = 0;   // start time / width
        ChartData::Sample picks[PICKS];
    };
    static void Merge(Stretch& into, const Stretch& later);
    std::vector<Stretch> stretches_;
    uint64_t width_ = 1;
};

// Display orientation codes by name.
std::string OrientationName(int64_t orientation);
// What a hotkey code does, as the timeline and the summary name it ("sensor-wake key").
std::string HotkeyName(uint32_t code);
// "01:02.345" (or "1:02:03.456" past an hour): every time the timeline and the chart print.
std::string FormatTime(uint64_t milliseconds);
// Reads a time as FormatTime writes it, with fewer decimals or fields if wanted: "14:30",
// "1:02:03.5", "90", "02:07.500". Minutes and seconds below a larger field are below 60.
bool ParseTime(const std::string& text, uint64_t& milliseconds);

class Timeline {
public:
    using Sink = std::function<void(const Line&)>;
    Timeline(winsim::Machine& machine, bool verbose, Sink sink);

    // A log event about to be applied at the current virtual time.
    void Input(const Event& event);
    // An accelerometer report, with the number of sinks that took it (below 0: see platform::Report).
    void Report(const Event& event, int sinksReached);
    // Something the replay itself says (a limit of the simulation, the end of the replay).
    // A flagged note counts in the summary.
    void Note(const std::string& who, const std::string& text, const std::string& json = {}, bool flag = true);
    void Journal(const winsim::JournalEntry& entry);
    // A message posted or sent to the agent's own window.
    void AgentMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // Processes that the replay itself runs (the hotkey service, ...) keep out of the timeline.
    void HideProcess(const std::wstring& imageName) { hiddenProcesses_.push_back(winsim::Narrow(imageName)); }
    // Tells only what happens from `from` up to `to` (`to` itself left out, so that windows that
    // meet do not overlap; UINT64_MAX: to the end), the state at `from` first; the chart and the
    // summary keep to the same span. Set before the replay starts.
    void SetWindow(uint64_t from, uint64_t to);
    // Explains the moment `time`: the state just before its events, then those events, the last
    // change of attitude before it and what became of it. Set before the replay starts; read with
    // WhyText and WhyJson after Finish.
    void SetWhy(uint64_t time);
    std::string WhyText() const;
    std::string WhyJson() const;
    // The replay closes the agent: a request still pending goes no further.
    void AgentClosing();
    void Finish();

    ChartData& Chart() { return chart_; }
    Summary& Figures() { return summary_; }
    uint64_t LastActivity() const { return lastActivity_; }

private:
    using Pair = std::pair<int32_t, int32_t>;

    struct Pending {
        Pair pair;
        uint64_t time;      // when the agent asked
        bool underLock;     // the rotation lock came on while it was pending
        bool shown;         // listed (not a repeat of the one before)
        // The report it was asked from (its kind is Accel only when there was one): formatted only
        // when told, as a request starts at most reports.
        Event report;
    };
    // A report whose attitude asks for another orientation than the report before it.
    struct AttitudeChange {
        uint64_t time;
        Pair pair;
        int line;
        std::string attitude;
        std::string reason;             // why the agent would make no request, from the state then
        std::optional<uint64_t> requested;   // when the agent asked for it
        bool told;                      // its "not requested" line is out
    };
    // What --why gathers about its moment.
    struct Why {
        uint64_t time = 0;
        bool captured = false;
        std::optional<ClockTime> clock;   // of the moment
        std::vector<std::pair<std::string, std::string>> state;   // (text, JSON field text)
        std::vector<std::string> events, eventsJson;
        std::optional<AttitudeChange> change;
        std::optional<Pending> pending;          // the request pending at the moment
        std::optional<Pending> followed;         // the request whose outcome is told
        std::string outcome, outcomeName;        // what became of it
        std::string rotation;                    // the rotation that followed, or empty
    };
    // A rotation worker started for a request, until the display turns or the worker ends.
    struct Rotating {
        int32_t target;
        uint64_t requestTime;
        bool counted;       // its request was listed in the span
    };
    // A holding window hidden or closed while other windows still hold: the agent lets its hold
    // go at its next check of the holding windows.
    struct Dropping {
        std::string program;
        uint64_t closed;    // when the window was hidden or closed
        uint64_t check;     // the agent's next check after that
    };
    bool Shows(const Pair& pair) const
    {
        return static_cast<int32_t>(displayOrientation_) == pair.first ||
               static_cast<int32_t>(displayOrientation_) == pair.second;
    }

    bool InWindow(uint64_t time) const { return time >= from_ && time < to_; }
    // Whether a listed request made at `time` counts in the summary.
    bool Counts(const Pending& pending) const { return pending.shown && InWindow(pending.time); }
    // The outcome of a listed request that did not become a rotation: its line and its count.
    void Outcome(const Pending& pending, const std::string& outcome, const std::string& text, uint64_t* reason,
                 uint64_t time, const std::string& program = {});
    std::string PendingText(const Pending& pending) const;
    void EndHold(const std::string& program, uint64_t time);
    void ResolveDroppedHolds();
    std::optional<uint64_t> NextHoldCheck();
    // Called at every report and request: what is left to do is looked at inline.
    void ShowStateAtWindowStart()
    {
        if ((attitudeChange_ && !attitudeChange_->told && !attitudeChange_->requested) || (why_ && !why_->captured) ||
            (windowed_ && !stateShown_)) {
            CatchUpWithTheMoment();
        }
    }
    void CatchUpWithTheMoment();
    void ResolveAttitude();
    void CaptureWhy();
    std::string NoRequestReason(int sinksReached) const;
    void NoteOutcome(const Pending& pending, const std::string& outcome, const std::string& text);
    void ClipChartToWindow();
    void Emit(const std::string& who, const std::string& text, const std::string& json, bool activity = true,
              std::optional<uint64_t> time = std::nullopt);
    void ResolveDebounceStop();
    void ResolvePending();
    bool Hidden(const std::string& process) const;
    void OnTimer(const winsim::JournalEntry& entry, bool set);
    void OnFirmware(const winsim::JournalEntry& entry);
    void OnDisplayChanged(uint64_t time, uint32_t orientation, bool byAgent);
    std::string CauseText() const;
    void EndInterval(std::vector<Interval>& intervals, const std::string& label);
    void BeginInterval(std::vector<Interval>& intervals, const std::string& label);
    std::string ShortName(const std::string& image) const;

    // The local clock time of a session time, from the last clock mark (none before the first).
    std::optional<ClockTime> ClockAt(uint64_t time) const;

    winsim::Machine& machine_;
    bool verbose_;
    std::optional<std::pair<uint64_t, ClockTime>> clockMark_;   // the last clock mark
    Sink sink_;
    ChartData chart_;
    SampleReducer samples_;
    uint64_t lastActivity_ = 0;
    std::vector<std::string> hiddenProcesses_;

    const Event* cause_ = nullptr;   // the log event being applied, or the last one
    Event lastAccel_;
    bool haveAccel_ = false;
    uint32_t displayOrientation_ = 0;

    std::optional<Pair> shownRequest_;
    std::optional<uint64_t> debounceStopped_;  // KillTimer of the debounce, waiting for what follows
    bool sensorTimerStarted_ = false;
    bool asleep_ = false;
    uint64_t droppedReports_ = 0;
    bool reportedAbsence_ = false;
    bool rotationLocked_ = false;
    bool rotationLockUnknown_ = false;
    bool sensorPresent_ = true;
    bool guardOn_ = false;
    std::optional<Pair> attitudeClass_;             // what the last report asked for
    std::optional<AttitudeChange> attitudeChange_;  // the last change of attitude
    std::optional<Why> why_;

    bool windowed_ = false;
    uint64_t from_ = 0, to_ = UINT64_MAX;
    bool stateShown_ = false;
    Summary summary_;
    std::optional<Pending> pending_;      // the request the debounce is timing
    std::optional<Rotating> rotating_;     // a rotation on its way
    std::optional<uint64_t> workerEnded_;  // when the last rotation worker that turned the display ended
    std::vector<Dropping> dropping_;
    bool closing_ = false;
    std::optional<std::string> holdBegan_; // program whose hold began since the pending request
};

}  // namespace replay
