/*
 * Turns what a replay does into timed lines, a summary, a chart and the answer to --why. Recorded
 * events come in through Input and Report, the agent's messages through AgentMessage and the
 * machine's journal through Journal; these first catch up with what earlier moments left open,
 * then update the shared state and emit lines. A request lives in pending_ until its debounce
 * timer is seen to stop, then becomes rotating_ until the display turns or the worker ends. Finish
 * must come last: it settles what is still open and computes the totals that SummaryText and
 * SummaryJson print.
 */
#include "replay/Timeline.h"

#include <algorithm>
#include <cstdio>

#include "replay/Attitude.h"
#include "replay/Json.h"

namespace replay {

namespace {

// Window class names as the journal's "window" field spells them. OnTimer compares with them and
// NextHoldCheck searches by one, so a name that differs in a single character would silently stop
// the tracking of the debounce, the sensor's sleep and the holds.
constexpr char AGENT_CLASS[] = "Vantor Orla HotKey Ctrl Class";
constexpr char LOGON_CLASS[] = "Vantor Orla HotKey Logon Class";
constexpr UINT WM_ORIENTATION_REQUEST = WM_USER + 301;
constexpr UINT WM_ORIENTATION_RESUME = WM_USER + 302;
// A timer is known by its id together with its window's class: the first four ids belong to the
// agent's window, the keyboard watch to the logon window. The id alone is not enough.
constexpr int TIMER_SWITCHER = 2;
constexpr int TIMER_ROTATION_DEBOUNCE = 4;
constexpr int TIMER_SENSOR_IDLE = 5;
constexpr int TIMER_DEFAULT_ORIENTATION_PRUNE = 6;
constexpr int TIMER_KEYBOARD_WATCH = 1;
// Firmware device ids. FieldNumber parses the journal's text with base 0, so a field "0x00050011"
// and its decimal spelling "327697" both match.
constexpr int64_t DEVICE_ROTATION_GUARD = 0x00050011;
constexpr int64_t DEVICE_ROTATION_LOCK = 0x00080023;

// The table is searched by the decimal text of the code, so "13" gives "Enter". A code that is not
// listed is told by its number: "65" becomes "virtual key 65".
std::string KeyName(const std::string& vk)
{
    static const std::pair<const char*, const char*> names[] = {
        {"9", "Tab"},   {"13", "Enter"}, {"16", "Shift"}, {"17", "Ctrl"},
        {"18", "Alt"},  {"91", "Win"},   {"68", "D"},     {"27", "Esc"},
    };
    for (const auto& [code, name] : names) {
        if (vk == code) {
            return name;
        }
    }
    return "virtual key " + vk;
}

// The format must take exactly three floating-point values, which the compiler cannot check here.
// A result longer than the buffer is cut off by snprintf, not written past its end.
std::string Format(const char* format, double a, double b, double c)
{
    char text[96];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

std::string Attitude(const Event& report)
{
    return Format("x=%+.2f y=%+.2f z=%+.2f g", report.x, report.y, report.z);
}

// A negative alternate means that there is none: (1, -1) gives "portrait (1)", while (0, 2) gives
// "landscape (0), landscape flipped (2) also fine".
std::string PairText(int32_t target, int32_t alternate)
{
    std::string text = OrientationName(target) + " (" + std::to_string(target) + ")";
    if (alternate >= 0) {
        text += ", " + OrientationName(alternate) + " (" + std::to_string(alternate) + ") also fine";
    }
    return text;
}

// Base 0 lets strtoll read decimal and 0x numbers, and takes a leading 0 as octal. The whole field
// must be a number: "12ab" stops at the "a" and gives the fallback, as an empty field does.
int64_t FieldNumber(const winsim::JournalEntry& entry, const std::string& name, int64_t fallback = -1)
{
    std::string text = entry.Field(name);
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 0);
    return end != nullptr && *end == 0 ? value : fallback;
}

// Every JSON line built here starts with "t". Emit relies on that position when it inserts the
// clock time after it, so nothing may be put in front.
JsonObject Base(uint64_t time, const std::string& event)
{
    JsonObject json;
    json.Number("t", static_cast<int64_t>(time)).Text("event", event);
    return json;
}

// The JSON form of a journal entry: its fields, numbers as numbers, flags as booleans.
std::string JournalJson(const winsim::JournalEntry& entry)
{
    JsonObject json = Base(entry.time, entry.event);
    for (const auto& [key, value] : entry.fields) {
        // A flag with any value other than 0 or 1 takes the plain form below, so that its odd
        // value still shows.
        if ((key == "up" || key == "elevated") && (value == "0" || value == "1")) {
            json.Bool(key, value == "1");
        } else {
            json.Field(key, value);
        }
    }
    json.Text("process", winsim::Narrow(entry.process));
    return json.Str();
}

}  // namespace

// `later` must follow `into` in time, since LAST is taken from it unconditionally. The strict
// comparisons keep the earlier sample on a tie. Whole samples are kept, not single values: x going
// 0.1, 0.5, 0.3 leaves the first as LOW_X, the second as HIGH_X and the third as LAST.
void SampleReducer::Merge(Stretch& into, const Stretch& later)
{
    into.picks[LAST] = later.picks[LAST];
    for (int axis = 0; axis < 3; ++axis) {
        auto value = [axis](const ChartData::Sample& sample) {
            return axis == 0 ? sample.x : axis == 1 ? sample.y : sample.z;
        };
        // The picks for an axis lie 2 * axis after those for x, so the lows and highs must stay
        // interleaved in the order x, y, z.
        ChartData::Sample& low = into.picks[LOW_X + 2 * axis];
        ChartData::Sample& high = into.picks[HIGH_X + 2 * axis];
        if (value(later.picks[LOW_X + 2 * axis]) < value(low)) {
            low = later.picks[LOW_X + 2 * axis];
        }
        if (value(later.picks[HIGH_X + 2 * axis]) > value(high)) {
            high = later.picks[HIGH_X + 2 * axis];
        }
    }
}

// Keeps the chart's memory bounded however long the recording is: samples are gathered in
// stretches of width_ ms, of which there are at most MAX_STRETCHES. Samples must come in the order
// of time, because only the last stretch is looked at for a match.
void SampleReducer::Add(const ChartData::Sample& sample)
{
    Stretch single;
    single.index = sample.time / width_;
    for (auto& pick : single.picks) {
        pick = sample;
    }
    // The full room is taken once, so that later samples do not make the vector move its contents.
    if (stretches_.capacity() < MAX_STRETCHES) {
        stretches_.reserve(MAX_STRETCHES);
    }
    if (!stretches_.empty() && stretches_.back().index == single.index) {
        Merge(stretches_.back(), single);
        return;
    }
    if (stretches_.size() == MAX_STRETCHES) {
        // Twice as wide: pairs of neighbours become one.
        width_ *= 2;
        // Halving the indices gives what the doubled width would: at width 10, samples at 25 and
        // 37 have indices 2 and 3; at width 20 both have 1, as 2 / 2 and 3 / 2 do. `kept` never
        // runs ahead of `i`, so the vector is compacted in place without overwriting a stretch
        // still to be read.
        size_t kept = 0;
        for (size_t i = 0; i < stretches_.size(); ++i) {
            Stretch& stretch = stretches_[i];
            stretch.index /= 2;
            if (kept > 0 && stretches_[kept - 1].index == stretch.index) {
                Merge(stretches_[kept - 1], stretch);
            } else {
                stretches_[kept++] = stretch;
            }
        }
        stretches_.resize(kept);
        // Starts over because the new width changes this sample's index, and it may now belong to
        // the last stretch. If gaps in time left no neighbours to join, the vector is still full
        // and the width doubles once more; repeated halving brings the indices together in the
        // end.
        Add(sample);
        return;
    }
    stretches_.push_back(single);
}

// One sample can be several picks, such as the low of x and the high of z, and a stretch of a
// single sample holds it in all of them. Each stretch is therefore sorted by time and its repeats
// dropped, so the chart gets every kept sample once, in the order of time.
std::vector<ChartData::Sample> SampleReducer::Samples() const
{
    std::vector<ChartData::Sample> samples;
    samples.reserve(stretches_.size() * 2);
    for (const Stretch& stretch : stretches_) {
        ChartData::Sample picks[PICKS];
        std::copy(std::begin(stretch.picks), std::end(stretch.picks), picks);
        std::stable_sort(std::begin(picks), std::end(picks),
                         [](const auto& a, const auto& b) { return a.time < b.time; });
        for (int i = 0; i < PICKS; ++i) {
            const auto& pick = picks[i];
            bool seen = false;
            for (int j = 0; j < i && !seen; ++j) {
                // All the values are compared, not just the time: two reports within the same
                // millisecond that differ in any of them are both kept.
                seen = picks[j].time == pick.time && picks[j].x == pick.x && picks[j].y == pick.y &&
                       picks[j].z == pick.z && picks[j].delivered == pick.delivered;
            }
            if (!seen) {
                samples.push_back(pick);
            }
        }
    }
    return samples;
}

std::string HotkeyName(uint32_t code)
{
    switch (code) {
    case 243:
        return "keyboard key";
    case 245:
        return "rotation-lock key";
    case 246:
        return "home key";
    case 247:
        return "sensor-wake key";
    default:
        return "a code without an action";
    }
}

// Anything outside 0 to 3 is "none", including the negative number that stands for a missing
// alternate. SummaryJson uses the first four names as keys, so they must stay distinct.
std::string OrientationName(int64_t orientation)
{
    switch (orientation) {
    case 0:
        return "landscape";
    case 1:
        return "portrait";
    case 2:
        return "landscape flipped";
    case 3:
        return "portrait flipped";
    default:
        return "none";
    }
}

// Hours appear only from one hour on: 65250 gives "01:05.250" and 3723500 gives "1:02:03.500".
// ParseTime reads both forms back.
std::string FormatTime(uint64_t milliseconds)
{
    char text[32];
    uint64_t seconds = milliseconds / 1000;
    if (seconds >= 3600) {
        std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(milliseconds % 1000));
    } else {
        std::snprintf(text, sizeof(text), "%02llu:%02llu.%03llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60), static_cast<unsigned long long>(milliseconds % 1000));
    }
    return text;
}

// Reads seconds, minutes:seconds or hours:minutes:seconds. For "1:02:03.5" the fields are 1, 2 and
// 3, which fold to (1 * 60 + 2) * 60 + 3 = 3723 seconds, and the result is 3723500. `milliseconds`
// is written on success only, so a caller's default survives a bad text.
bool ParseTime(const std::string& text, uint64_t& milliseconds)
{
    // Up to three fields separated by colons; the last may have up to three decimals.
    uint64_t fields[3] = {};
    size_t count = 0, i = 0;
    uint64_t fraction = 0;
    while (true) {
        size_t digits = 0;
        uint64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            // A tenth digit is refused, which keeps the sums below far from overflow: even
            // 999,999,999 hours are only about 3.6 million million seconds.
            if (digits == 9) {
                return false;
            }
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        // No digits means an empty text, a leading or trailing colon, or two colons in a row. A
        // count of 3 here means that a fourth field was found.
        if (digits == 0 || count == 3) {
            return false;
        }
        fields[count++] = value;
        if (i < text.size() && text[i] == ':') {
            ++i;
            continue;
        }
        break;
    }
    if (i < text.size() && text[i] == '.') {
        size_t decimals = 0;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++decimals) {
            if (decimals == 3) {
                return false;
            }
            fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        if (decimals == 0) {
            return false;
        }
        // Decimals are padded to milliseconds: ".5" was read as 5 and becomes 500, ".25" becomes
        // 250.
        for (; decimals < 3; ++decimals) {
            fraction *= 10;
        }
    }
    if (i != text.size()) {
        return false;
    }
    uint64_t seconds = 0;
    for (size_t field = 0; field < count; ++field) {
        // Only the first field may be 60 or more: "90:00" is 5400 seconds, but "1:75" is refused.
        if (field > 0 && fields[field] >= 60) {
            return false;
        }
        seconds = seconds * 60 + fields[field];
    }
    if (seconds > MAX_TIME_MS / 1000) {
        return false;
    }
    milliseconds = seconds * 1000 + fraction;
    return true;
}

// Names keep the order in which they first came, and the summary prints them in that order. A map
// would sort them instead.
void Count(std::vector<std::pair<std::string, uint64_t>>& counts, const std::string& name)
{
    for (auto& [key, count] : counts) {
        if (key == name) {
            ++count;
            return;
        }
    }
    counts.emplace_back(name, 1);
}

namespace {

struct DelayFigures {
    uint32_t min = 0, median = 0, max = 0;
};

// Takes the vector by value because it sorts it. For an even count the median is the lower of the
// middle two: of 10, 20, 30, 40 it takes index (4 - 1) / 2 = 1, which is 20. An empty vector gives
// zeros, so both callers check for that first.
DelayFigures Delays(std::vector<uint32_t> delays)
{
    DelayFigures figures;
    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        figures.min = delays.front();
        figures.median = delays[(delays.size() - 1) / 2];
        figures.max = delays.back();
    }
    return figures;
}

// The total is summed from the reasons on demand, so it cannot disagree with the breakdown printed
// beside it. A new reason has to be added here as well as in SummaryText and SummaryJson.
uint64_t NotRotated(const Summary& summary)
{
    uint64_t total = summary.superseded + summary.rotationLocked + summary.sessionLocked + summary.alreadyThere +
                     summary.notTurned + summary.pendingAtEnd;
    for (const auto& [owner, count] : summary.heldBy) {
        total += count;
    }
    return total;
}

std::string CountsText(const std::vector<std::pair<std::string, uint64_t>>& counts)
{
    std::string text;
    for (const auto& [name, count] : counts) {
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

JsonObject CountsJson(const std::vector<std::pair<std::string, uint64_t>>& counts)
{
    JsonObject json;
    for (const auto& [name, count] : counts) {
        json.Number(name, static_cast<int64_t>(count));
    }
    return json;
}

}  // namespace

std::string JournalFormatLine(uint64_t from)
{
    return Base(from, "format").Text("format", "tavik-journal").Number("version", JOURNAL_FORMAT_VERSION).Str();
}

std::string SummaryText(const Summary& summary)
{
    std::string text = "Summary of " + FormatTime(summary.begin) + " to " + FormatTime(summary.end) + " (" +
                       FormatTime(summary.end - summary.begin) + ")\n";
    uint64_t rotations = 0;
    std::string byOrientation;
    for (int orientation = 0; orientation < 4; ++orientation) {
        rotations += summary.rotations[orientation];
        byOrientation += (orientation == 0 ? "" : ", ") + OrientationName(orientation) + " " +
                         std::to_string(summary.rotations[orientation]);
    }
    text += "  requests: " + std::to_string(summary.requests) + "\n";
    text += "  rotations: " + std::to_string(rotations) + " (to " + byOrientation + ")\n";
    // Holds are counted per program and listed by name; without any, the line below reads "held by
    // a window 0".
    std::string held;
    for (const auto& [owner, count] : summary.heldBy) {
        held += (held.empty() ? "" : ", ") + owner + ".exe " + std::to_string(count);
    }
    text += "  requests that did not become rotations: " + std::to_string(NotRotated(summary)) +
            " (superseded within the debounce " + std::to_string(summary.superseded) + ", rotation locked " +
            std::to_string(summary.rotationLocked) + ", held by a window " + (held.empty() ? "0" : held) +
            ", session locked " + std::to_string(summary.sessionLocked) + ", display already there " +
            std::to_string(summary.alreadyThere) + ", display did not turn " + std::to_string(summary.notTurned) +
            ", pending at the end " + std::to_string(summary.pendingAtEnd) + ")\n";
    if (summary.delays.empty()) {
        text += "  from a steady new attitude to the display change: no rotation\n";
    } else {
        const DelayFigures delays = Delays(summary.delays);
        text += "  from a steady new attitude to the display change: min " + FormatTime(delays.min) + ", median " +
                FormatTime(delays.median) + ", max " + FormatTime(delays.max) + "\n";
    }
    text += "  time session locked " + FormatTime(summary.sessionLockedMs) + ", rotation locked " +
            FormatTime(summary.rotationLockedMs) + ", held " + FormatTime(summary.heldMs) + ", sensor asleep " +
            FormatTime(summary.asleepMs) + "\n";
    text += "  keys: " + CountsText(summary.keys) + "\n";
    text += "  flagged: " + CountsText(summary.flags) + "\n";
    return text;
}

std::string SummaryJson(const Summary& summary)
{
    // Stamped with the end of the range it sums up; the start is in "from".
    JsonObject json = Base(summary.end, "summary");
    json.Number("from", static_cast<int64_t>(summary.begin)).Number("to", static_cast<int64_t>(summary.end));
    json.Number("requests", static_cast<int64_t>(summary.requests));
    JsonObject rotations;
    for (int orientation = 0; orientation < 4; ++orientation) {
        rotations.Number(OrientationName(orientation), static_cast<int64_t>(summary.rotations[orientation]));
    }
    json.Object("rotations", rotations);
    JsonObject notRotated;
    notRotated.Number("superseded", static_cast<int64_t>(summary.superseded))
        .Number("rotation_locked", static_cast<int64_t>(summary.rotationLocked))
        .Object("held", CountsJson(summary.heldBy))
        .Number("session_locked", static_cast<int64_t>(summary.sessionLocked))
        .Number("already_there", static_cast<int64_t>(summary.alreadyThere))
        .Number("not_turned", static_cast<int64_t>(summary.notTurned))
        .Number("pending_at_end", static_cast<int64_t>(summary.pendingAtEnd));
    json.Object("not_rotated", notRotated);
    JsonObject delays;
    delays.Number("count", static_cast<int64_t>(summary.delays.size()));
    // Without a rotation only the count of 0 is written, since a minimum or median of 0 would read
    // like a real delay.
    if (!summary.delays.empty()) {
        const DelayFigures figures = Delays(summary.delays);
        delays.Number("min", figures.min).Number("median", figures.median).Number("max", figures.max);
    }
    json.Object("delay_ms", delays);
    json.Number("session_locked_ms", static_cast<int64_t>(summary.sessionLockedMs))
        .Number("rotation_locked_ms", static_cast<int64_t>(summary.rotationLockedMs))
        .Number("held_ms", static_cast<int64_t>(summary.heldMs))
        .Number("asleep_ms", static_cast<int64_t>(summary.asleepMs));
    json.Object("keys", CountsJson(summary.keys)).Object("flags", CountsJson(summary.flags));
    return json.Str();
}

// What every program does at start-up, and each sensor callback: journal entries that only the
// verbose timeline tells.
const char* const JOURNAL_NOISE[] = {"sensor callback",           "CoInitializeSecurity", "CoSetProxyBlanket",
                                     "ChangeWindowMessageFilter", "LoadLibrary",          "FreeLibrary",
                                     "SessionChange",             "sensor manager-sink",  "sensor permissions",
                                     "DwmIsCompositionEnabled",   "GetSystemDirectory",   "fs-redirection"};

Timeline::Timeline(winsim::Machine& machine, bool verbose, Sink sink)
    : machine_(machine), verbose_(verbose), sink_(std::move(sink))
{
    // Only the verbose timeline tells them. Every entry point catches up with the moment before
    // it tells anything, so an entry that tells nothing is not missed: the machine need not make
    // them, which spares a sensor callback's entry with every report.
    if (!verbose_) {
        for (const char* name : JOURNAL_NOISE) {
            machine_.journal.Omit(name);
        }
    }
    // The chart's history starts at time 0 with what the machine shows, so that there is a value
    // before the first change. ClipChartToWindow needs such an entry to know the orientation at
    // the window's start.
    displayOrientation_ = machine.display.orientation;
    chart_.orientation.emplace_back(0, displayOrientation_);
}

// The way out for every line. `time` dates a line back to the moment it is about, as for an
// outcome that is settled only when something later comes in. The clock, --why and the window
// below all go by that time, not by the present.
void Timeline::Emit(const std::string& who, const std::string& text, const std::string& json, bool activity,
                    std::optional<uint64_t> time)
{
    Line line;
    line.time = time.value_or(machine_.Now());
    line.who = who;
    line.text = text;
    line.json = json;
    if (clockMark_) {
        if (const std::optional<ClockTime> clock = ClockAt(line.time)) {
            const std::string whole = FormatClockTime(*clock);
            // Characters 11 to 22 are the time of day: "2026-12-18T10:42:05.250+01:00" gives
            // "10:42:05.250". The JSON keeps the whole form.
            line.clock = whole.substr(11, 12);
            // After "t", so that every line still starts with its session time.
            const size_t comma = line.json.find(',');
            // The first comma ends the value of "t", as that is a plain number. The check of the
            // prefix leaves a JSON text that does not start with "t" unchanged.
            if (comma != std::string::npos && line.json.compare(0, 5, "{\"t\":") == 0) {
                line.json.insert(comma + 1, "\"clock\":\"" + whole + "\",");
            }
        }
    }
    if (activity) {
        lastActivity_ = line.time;
    }
    // Done before the window is checked, so that --why gets the lines of its moment even when the
    // window leaves them out. Nothing is collected until CaptureWhy has saved the state that these
    // lines then change.
    if (why_ && why_->captured && line.time == why_->time) {
        why_->events.push_back(line.who + " " + line.text);
        why_->eventsJson.push_back(line.json);
    }
    if (windowed_ && !InWindow(line.time)) {
        return;
    }
    if (sink_) {
        sink_(line);
    }
}

// Counts on from the latest mark: with 10:00:00.000 marked at 5000, the time 7500 gives
// 10:00:02.500. Earlier marks are not kept, so a time before the latest one has no clock time,
// even if an older mark once covered it.
std::optional<ClockTime> Timeline::ClockAt(uint64_t time) const
{
    if (!clockMark_ || time < clockMark_->first) {
        return std::nullopt;
    }
    ClockTime clock = clockMark_->second;
    clock.localMs += static_cast<int64_t>(time - clockMark_->first);
    return clock;
}

// The window limits what is told and counted, not what is tracked: state from before `from` is
// still followed, or the state lines at the window's start would be wrong.
void Timeline::SetWindow(uint64_t from, uint64_t to)
{
    windowed_ = true;
    from_ = from;
    to_ = to;
}

// The state at the window's start, told before anything at or after it. Every entry point calls
// this before it changes any state, so what is told is the state just before the window.
// What ShowStateAtWindowStart finds to do: an attitude change's "not requested" line once its
// moment is over, the state that --why asks for, and the state at the window's start.
void Timeline::CatchUpWithTheMoment()
{
    // A change that made its request needs nothing more: the reports after it come here too.
    if (attitudeChange_ && !attitudeChange_->told && !attitudeChange_->requested) {
        ResolveAttitude();
    }
    // Comes before the caller changes anything, so that the capture holds the state without the
    // moment's own events.
    if (why_ && !why_->captured) {
        CaptureWhy();
    }
    if (!windowed_ || stateShown_ || machine_.Now() < from_) {
        return;
    }
    stateShown_ = true;
    // Dated to the window's start, although the first call at or after it may come much later when
    // the recording has a gap. The state is still that of the start, since the entry points call
    // this before they change it.
    auto state = [this](const std::string& text, JsonObject json) {
        Emit("state", text, json.Str(), false, from_);
    };
    state("display shows " + OrientationName(displayOrientation_) + " (" + std::to_string(displayOrientation_) + ")",
          JsonObject(Base(from_, "state")).Number("orientation", displayOrientation_));
    state(std::string("rotation lock ") + (rotationLocked_ ? "on" : "off"),
          JsonObject(Base(from_, "state")).Bool("rotation_lock", rotationLocked_));
    // An end of UINT64_MAX marks an interval that is still open, here a hold in force. The test
    // works only until Finish cuts the open ends.
    std::string holders;
    for (const Interval& hold : chart_.holds) {
        if (hold.end == UINT64_MAX) {
            holders += (holders.empty() ? "" : ",") + hold.label;
        }
    }
    state(holders.empty() ? std::string("no window holds the default orientation")
                          : "default orientation held by " + holders,
          JsonObject(Base(from_, "state")).Text("held_by", holders));
    state(std::string("sensor watch ") + (asleep_ ? "asleep" : "awake"),
          JsonObject(Base(from_, "state")).Bool("asleep", asleep_));
    std::string locked;
    for (const Interval& interval : chart_.sessionLocked) {
        if (interval.end == UINT64_MAX) {
            locked = interval.label;
        }
    }
    state(locked.empty() ? std::string("session unlocked") : "session " + locked,
          JsonObject(Base(from_, "state")).Bool("locked", !locked.empty()));
    state(sensorPresent_ ? "accelerometer present" : "accelerometer gone",
          JsonObject(Base(from_, "state")).Bool("accelerometer", sensorPresent_));
    if (pending_) {
        // A request made before any report carries a default Event, whose kind is End and not
        // Accel; it then has no attitude to tell.
        const std::string attitude =
            pending_->report.kind == EventKind::Accel ? Attitude(pending_->report) : std::string();
        JsonObject pending;
        pending.Number("t", static_cast<int64_t>(pending_->time))
            .Number("target", pending_->pair.first)
            .Number("alternate", pending_->pair.second)
            .Text("attitude", attitude);
        state(PendingText(*pending_) + " pending since " + FormatTime(pending_->time) +
                  (attitude.empty() ? "" : ", from attitude " + attitude),
              JsonObject(Base(from_, "state")).Object("pending", pending));
    }
    if (rotating_) {
        JsonObject rotating;
        rotating.Number("target", rotating_->target)
            .Number("request_t", static_cast<int64_t>(rotating_->requestTime))
            .Bool("guard", guardOn_);
        state("rotation to " + PairText(rotating_->target, -1) + " under way (asked at " +
                  FormatTime(rotating_->requestTime) + "), rotation guard " + (guardOn_ ? "on" : "off"),
              JsonObject(Base(from_, "state")).Object("rotating", rotating));
    }
}

// Gives the first cause that applies, starting at the sensor: a report that no sink took is blamed
// on the sleeping watch even if the session is locked as well. -2 stands for a missing
// accelerometer and 0 for no sink. An empty result means that nothing known here stood in the way.
std::string Timeline::NoRequestReason(int sinksReached) const
{
    if (sinksReached == -2) {
        return "the accelerometer is gone";
    }
    if (sinksReached == 0) {
        return "the agent's sensor watch sleeps: no sink took the report";
    }
    for (const Interval& interval : chart_.sessionLocked) {
        if (interval.end == UINT64_MAX) {
            return "the session is " + interval.label;
        }
    }
    if (rotationLocked_) {
        return rotationLockUnknown_ ? "the rotation lock is not known yet (counted as on)" : "rotation is locked";
    }
    std::string holders;
    for (const Interval& hold : chart_.holds) {
        if (hold.end == UINT64_MAX) {
            holders += (holders.empty() ? "" : ", ") + hold.label + ".exe";
        }
    }
    if (!holders.empty()) {
        return "the default orientation is held by " + holders;
    }
    if (rotating_) {
        return "a rotation is under way";
    }
    return {};
}

// A change of attitude that the agent made no request for is told once something later happens.
void Timeline::ResolveAttitude()
{
    AttitudeChange& change = *attitudeChange_;
    // Within the change's own moment the agent may still make its request, so the verdict waits
    // until time has moved on. The line is then dated back to the change.
    if (change.told || change.requested || machine_.Now() <= change.time) {
        return;
    }
    // Besides preventing a second line, this keeps AgentMessage from crediting a later request to
    // this change.
    change.told = true;
    const std::string reason = change.reason.empty() ? "the agent made no request" : change.reason;
    JsonObject json = Base(change.time, "not_requested");
    json.Number("target", change.pair.first)
        .Number("alternate", change.pair.second)
        .Number("line", change.line)
        .Text("reason", reason);
    Emit("TavikCtrl",
         "not requested: " + reason + " (attitude " + change.attitude + " asks for " +
             PairText(change.pair.first, change.pair.second) + ", line " + std::to_string(change.line) + ")",
         json.Str(), false, change.time);
}

// Starts a fresh question and drops any earlier answer. The rest is filled in by CaptureWhy when
// the replay reaches `time`, and by NoteOutcome and OnDisplayChanged.
void Timeline::SetWhy(uint64_t time)
{
    why_.emplace();
    why_->time = time;
}

// The state just before the events of the moment, once the replay has reached it.
void Timeline::CaptureWhy()
{
    Why& why = *why_;
    if (machine_.Now() < why.time) {
        return;
    }
    why.captured = true;
    why.clock = ClockAt(why.time);
    // The JSON part is a bare field without braces. WhyJson joins these into one object, so each
    // needs a key of its own.
    auto add = [&why](const std::string& text, const std::string& json) { why.state.emplace_back(text, json); };
    add("display shows " + OrientationName(displayOrientation_) + " (" + std::to_string(displayOrientation_) + ")",
        "\"orientation\":" + std::to_string(displayOrientation_));
    add(std::string("rotation lock ") + (rotationLockUnknown_ ? "not known yet (counted as on)" : rotationLocked_ ? "on" : "off"),
        std::string("\"rotation_lock\":") + (rotationLockUnknown_ ? "\"unknown\"" : rotationLocked_ ? "true" : "false"));
    std::string holders;
    for (const Interval& hold : chart_.holds) {
        if (hold.end == UINT64_MAX) {
            holders += (holders.empty() ? "" : ",") + hold.label;
        }
    }
    add(holders.empty() ? std::string("no window holds the default orientation") : "default orientation held by " + holders,
        "\"held_by\":" + JsonEscape(holders));
    std::string locked;
    for (const Interval& interval : chart_.sessionLocked) {
        if (interval.end == UINT64_MAX) {
            locked = interval.label;
        }
    }
    add(locked.empty() ? std::string("session unlocked") : "session " + locked,
        std::string("\"locked\":") + (locked.empty() ? "false" : "true"));
    add(std::string("sensor watch ") + (asleep_ ? "asleep" : "awake"), std::string("\"asleep\":") + (asleep_ ? "true" : "false"));
    add(sensorPresent_ ? "accelerometer present" : "accelerometer gone",
        std::string("\"accelerometer\":") + (sensorPresent_ ? "true" : "false"));
    // A change at the moment itself is one of its events, not part of the state before it. The
    // copy does not go stale: an earlier change has by now either been asked for or been told as
    // not requested, and neither is altered later.
    if (attitudeChange_ && attitudeChange_->time < why.time) {
        why.change = attitudeChange_;
    }
    why.pending = pending_;
    // Chooses the request that the answer follows. One still pending has no outcome yet. Without
    // one, the request that NoteOutcome kept earlier stays if it was made no earlier than the
    // request for the last change; otherwise it belongs to an older attitude and is cleared with
    // its outcome.
    if (pending_) {
        why.followed = pending_;
        why.outcome.clear();
        why.outcomeName.clear();
        why.rotation.clear();
    } else if (!(why.change && why.change->requested && why.followed && why.followed->time >= *why.change->requested)) {
        why.followed.reset();
        why.outcome.clear();
        why.outcomeName.clear();
        why.rotation.clear();
    }
    // A worker already turning the display goes before any rotation text kept above.
    // OnDisplayChanged replaces this text if the turn proves to be that of the followed request.
    if (rotating_) {
        why.rotation = "a rotation to " + PairText(rotating_->target, -1) + " is under way (asked at " +
                       FormatTime(rotating_->requestTime) + "), rotation guard " + (guardOn_ ? "on" : "off");
    }
}

// Keeps what became of the request that --why follows.
void Timeline::NoteOutcome(const Pending& pending, const std::string& outcome, const std::string& text)
{
    if (!why_) {
        return;
    }
    Why& why = *why_;
    if (!why.captured) {
        // Resolved before the moment: kept in case the moment asks about this change.
        if (attitudeChange_ && attitudeChange_->requested && *attitudeChange_->requested == pending.time) {
            // The rotation text is cleared because a turn comes after the outcome;
            // OnDisplayChanged fills it in then, also before the moment is reached.
            why.followed = pending;
            why.outcome = text;
            why.outcomeName = outcome;
            why.rotation.clear();
        }
        return;
    }
    // Once the moment has passed, a request is taken up only if it is the one made for the change
    // that the answer tells about. Requests are recognised by the time they were made.
    if (!why.followed && why.change && why.change->requested && *why.change->requested == pending.time) {
        why.followed = pending;
    }
    // The first outcome stands, which the empty outcomeName shows. Requests with another time or
    // pair leave the answer alone.
    if (why.followed && why.followed->time == pending.time && why.followed->pair == pending.pair &&
        why.outcomeName.empty()) {
        why.outcome = text;
        why.outcomeName = outcome;
    }
}

std::string Timeline::WhyText() const
{
    if (!why_) {
        return {};
    }
    const Why& why = *why_;
    std::string text = "Why at " + FormatTime(why.time);
    if (why.clock) {
        text += " (" + FormatClockTime(*why.clock) + ")";
    }
    text += ":\n";
    // A moment after the end of the replay has no captured state, so the answer says that and
    // stops here.
    if (!why.captured) {
        return text + "  the replay ended before this moment\n";
    }
    text += "  the state just before:\n";
    for (const auto& [line, json] : why.state) {
        text += "    " + line + "\n";
    }
    if (why.change) {
        const AttitudeChange& change = *why.change;
        text += "  the last change of attitude: at " + FormatTime(change.time) + " (line " + std::to_string(change.line) +
                "), attitude " + change.attitude + " asks for " + PairText(change.pair.first, change.pair.second) + "\n";
        if (change.requested) {
            text += "    the agent asked for it at " + FormatTime(*change.requested) + "\n";
        } else {
            text += "    not requested: " + (change.reason.empty() ? std::string("the agent made no request") : change.reason) +
                    "\n";
        }
    } else {
        text += "  no change of attitude before it\n";
    }
    if (why.pending) {
        text += "  pending: " + PendingText(*why.pending) + " since " + FormatTime(why.pending->time) + "\n";
    } else {
        text += "  no request pending\n";
    }
    if (why.followed && !why.outcome.empty()) {
        text += "  outcome: " + why.outcome + "\n";
    }
    // Goes from the most to the least definite: a turn made or under way, then the outcome of the
    // followed request, then a change that was not asked for, and last nothing at all.
    if (!why.rotation.empty()) {
        text += "  rotation: " + why.rotation + "\n";
    } else if (why.followed) {
        text += "  rotation: none (" + (why.outcomeName.empty() ? std::string("no outcome yet") : why.outcomeName) + ")\n";
    } else if (why.change && !why.change->requested) {
        text += "  rotation: none (not requested)\n";
    } else {
        text += "  rotation: none\n";
    }
    text += "  events at " + FormatTime(why.time) + ":" + (why.events.empty() ? " none\n" : "\n");
    for (const std::string& event : why.events) {
        text += "    " + event + "\n";
    }
    return text;
}

std::string Timeline::WhyJson() const
{
    if (!why_) {
        return {};
    }
    const Why& why = *why_;
    JsonObject json = Base(why.time, "why");
    if (why.clock) {
        json.Text("clock", FormatClockTime(*why.clock));
    }
    // When this is false, "state" is still written as an empty object and "events" as an empty
    // array, so a reader finds the same keys in both cases.
    json.Bool("reached", why.captured);
    std::string state = "{";
    for (const auto& [line, field] : why.state) {
        state += (state.size() > 1 ? "," : "") + field;
    }
    json.Raw("state", state + "}");
    if (why.change) {
        JsonObject change;
        change.Number("t", static_cast<int64_t>(why.change->time))
            .Number("line", why.change->line)
            .Number("target", why.change->pair.first)
            .Number("alternate", why.change->pair.second)
            .Text("attitude", why.change->attitude);
        if (why.change->requested) {
            change.Number("requested", static_cast<int64_t>(*why.change->requested));
        } else {
            change.Text("not_requested",
                        why.change->reason.empty() ? std::string("the agent made no request") : why.change->reason);
        }
        json.Object("change", change);
    }
    if (why.pending) {
        JsonObject pending;
        pending.Number("t", static_cast<int64_t>(why.pending->time))
            .Number("target", why.pending->pair.first)
            .Number("alternate", why.pending->pair.second);
        json.Object("pending", pending);
    }
    if (!why.outcomeName.empty()) {
        json.Text("outcome", why.outcomeName).Text("outcome_text", why.outcome);
    }
    json.Text("rotation", why.rotation);
    std::string events = "[";
    // These are whole JSON objects as Emit finished them, clock included, so they are joined as
    // they are and not escaped again.
    for (const std::string& event : why.eventsJson) {
        events += (events.size() > 1 ? "," : "") + event;
    }
    json.Raw("events", events + "]");
    return json.Str();
}

bool Timeline::Hidden(const std::string& process) const
{
    return std::find(hiddenProcesses_.begin(), hiddenProcesses_.end(), process) != hiddenProcesses_.end();
}

// Cuts the 4 characters of ".exe" from the two Tavik programs only: "TavikCtrl.exe" gives
// "TavikCtrl", the spelling that other lines here use directly. Other programs keep their full
// image name.
std::string Timeline::ShortName(const std::string& image) const
{
    if (image == "TavikCtrl.exe" || image == "TavikLogon.exe") {
        return image.substr(0, image.size() - 4);
    }
    return image == "System" ? "Windows" : image;
}

void Timeline::BeginInterval(std::vector<Interval>& intervals, const std::string& label)
{
    // A label has at most one open interval. A second lock without an unlock in between is
    // ignored, and the interval keeps its first start.
    for (const Interval& interval : intervals) {
        if (interval.label == label && interval.end == UINT64_MAX) {
            return;
        }
    }
    intervals.push_back({machine_.Now(), UINT64_MAX, label});
}

void Timeline::EndInterval(std::vector<Interval>& intervals, const std::string& label)
{
    // Without an open interval of this label nothing happens, as for an unlock in a recording that
    // began unlocked.
    for (Interval& interval : intervals) {
        if (interval.label == label && interval.end == UINT64_MAX) {
            interval.end = machine_.Now();
        }
    }
}

// Explains a request by the latest input. A report names its own attitude; for any other input the
// last attitude is added, because a key press or an unlock does not say which way the tablet lies.
std::string Timeline::CauseText() const
{
    if (cause_ == nullptr) {
        return haveAccel_ ? "last attitude " + Attitude(lastAccel_) : "at start-up";
    }
    std::string line = "line " + std::to_string(cause_->line);
    if (cause_->kind == EventKind::Accel) {
        return "attitude " + Attitude(*cause_) + ", " + line;
    }
    std::string text = Describe(*cause_) + ", " + line;
    if (haveAccel_) {
        text += "; last attitude " + Attitude(lastAccel_);
    }
    return text;
}

void Timeline::Input(const Event& event)
{
    ShowStateAtWindowStart();
    // Must come before cause_ changes: ResolveDebounceStop looks at the event that was the cause
    // when the timer stopped, to recognise a session that went away.
    ResolvePending();
    ResolveDroppedHolds();
    // Only the pointer is kept, so the caller's event must stay alive and unchanged until the next
    // call has settled what was open under it.
    cause_ = &event;
    if (event.kind == EventKind::Accel) {
        return;   // reported through Report()
    }
    // A new situation: the next request is worth explaining even if it repeats the last one.
    if (event.kind != EventKind::Hotkey && event.kind != EventKind::FirmwareEvent) {
        shownRequest_.reset();
    }

    std::string text;
    JsonObject json = Base(machine_.Now(), "input");
    json.Number("line", event.line);
    switch (event.kind) {
    case EventKind::Hotkey:
        text = "hotkey service broadcasts " + std::to_string(event.code) + " (" + HotkeyName(event.code) + ")";
        json.Text("input", "hotkey").Number("code", event.code);
        // The chart takes keys at any time, as ClipChartToWindow removes those outside later. The
        // summary has no such step, so its count is guarded here.
        chart_.keys.push_back({machine_.Now(), event.code, false});
        if (InWindow(machine_.Now())) {
            Count(summary_.keys, HotkeyName(event.code));
        }
        break;
    case EventKind::FirmwareEvent:
        text = "firmware raises VTWMIEvent " + std::to_string(event.code) + " (" + HotkeyName(event.code) + ")";
        json.Text("input", "firmware-event").Number("code", event.code);
        chart_.keys.push_back({machine_.Now(), event.code, true});
        if (InWindow(machine_.Now())) {
            Count(summary_.keys, HotkeyName(event.code) + " (firmware event)");
        }
        break;
    case EventKind::RotationLock: {
        const bool rotationLockedAlready = rotationLocked_;
        // A lock not known yet counts as on, as the agent counts it until the firmware answers.
        const bool locked = event.on || event.unknown;
        if (event.unknown) {
            text = "rotation lock not known yet (the firmware has not answered): counted as on, as the agent does, "
                   "until the answer";
            json.Text("input", "rotation-lock").Bool("on", true).Bool("unknown", true);
        } else {
            text = std::string("rotation lock switched ") + (event.on ? "on" : "off") +
                   " in the firmware (nothing is broadcast)";
            json.Text("input", "rotation-lock").Bool("on", event.on);
        }
        rotationLocked_ = locked;
        rotationLockUnknown_ = event.unknown;
        // Only a lock that comes on while the request waits marks it, and Outcome then counts it
        // under the lock. A repeated "on" must not mark a request that was made with the lock
        // already in force.
        if (locked && pending_ && !rotationLockedAlready) {
            pending_->underLock = true;
        }
        if (locked) {
            BeginInterval(chart_.rotationLock, "rotation lock");
        } else {
            EndInterval(chart_.rotationLock, "rotation lock");
        }
        break;
    }
    case EventKind::Session: {
        // Indexed by the enum's value, like the tables for WindowChange and ClockReason further
        // down. Their order must follow the declarations, and a new enumerator needs an entry in
        // each table of its kind.
        static const char* texts[] = {"session locked: the lock screen takes the input",
                                      "session unlocked: the user's desktop takes the input",
                                      "console connected to the session", "console disconnected from the session"};
        static const char* names[] = {"lock", "unlock", "console-connect", "console-disconnect"};
        int index = static_cast<int>(event.session);
        text = texts[index];
        json.Text("input", "session").Text("change", names[index]);
        // Lock and disconnect are separate intervals that may overlap: after lock, disconnect and
        // unlock the session still counts as disconnected until the console connects. Covered
        // counts the overlap once.
        const char* label = index < 2 ? "locked" : "disconnected";
        if (event.session == SessionChange::Lock || event.session == SessionChange::ConsoleDisconnect) {
            BeginInterval(chart_.sessionLocked, label);
        } else {
            EndInterval(chart_.sessionLocked, label);
        }
        break;
    }
    case EventKind::Display:
        text = "display mode set to " + std::to_string(event.width) + "x" + std::to_string(event.height) + ", " +
               OrientationName(event.orientation) + " (" + std::to_string(event.orientation) + ")";
        json.Text("input", "display")
            .Number("width", event.width)
            .Number("height", event.height)
            .Number("orientation", event.orientation);
        // A mode set by the recording is not a rotation by the agent: `false` keeps it out of the
        // rotation count and leaves a worker under way as it is.
        OnDisplayChanged(machine_.Now(), event.orientation, false);
        break;
    case EventKind::Hold:
        text = event.program + ".exe asks the agent to hold the default orientation";
        json.Text("input", "hold").Text("program", event.program);
        BeginInterval(chart_.holds, event.program);
        // If the agent's next request replaces one that is pending, AgentMessage gives this hold
        // as the cause instead of the debounce.
        holdBegan_ = event.program;
        break;
    case EventKind::Release:
        text = event.program + ".exe releases its hold of the default orientation";
        json.Text("input", "release").Text("program", event.program);
        // The agent takes the window off its list as the release comes.
        EndHold(event.program, machine_.Now());
        break;
    case EventKind::Window: {
        static const char* verbs[] = {"shows", "hides", "closes"};
        static const char* names[] = {"show", "hide", "close"};
        int index = static_cast<int>(event.window);
        text = event.program + ".exe " + verbs[index] + " its window";
        json.Text("input", "window").Text("program", event.program).Text("change", names[index]);
        // The agent lets a hidden or closed window's hold go at its next check of the holding
        // windows, not as the window goes; a window shown again before that check keeps it.
        auto known = std::find_if(dropping_.begin(), dropping_.end(),
                                  [&event](const Dropping& dropping) { return dropping.program == event.program; });
        if (event.window == WindowChange::Show) {
            if (known != dropping_.end()) {
                dropping_.erase(known);
            }
        } else if (known == dropping_.end()) {
            // Listed only if the window has a hold in force and a check is due. Without a check
            // timer the hold stays open until its release or until the agent lets the display go.
            const bool holding = std::any_of(chart_.holds.begin(), chart_.holds.end(), [&event](const Interval& hold) {
                return hold.label == event.program && hold.end == UINT64_MAX;
            });
            const std::optional<uint64_t> check = NextHoldCheck();
            if (holding && check) {
                dropping_.push_back({event.program, machine_.Now(), *check});
            }
        }
        break;
    }
    case EventKind::HomeKeyType:
        text = event.on ? "HomeKeyType set to " + std::to_string(event.code) : std::string("HomeKeyType removed");
        json.Text("input", "home-key-type");
        if (event.on) {
            json.Number("value", event.code);
        }
        break;
    case EventKind::Sensor:
        reportedAbsence_ = false;
        sensorPresent_ = event.sensor == SensorChange::Arrive;
        text = event.sensor == SensorChange::Arrive ? "the accelerometer arrives" : "the accelerometer leaves";
        json.Text("input", "sensor").Text("change", event.sensor == SensorChange::Arrive ? "arrive" : "leave");
        break;
    case EventKind::Keyboard:
        text = std::string("the system's accessibility tools open the on-screen keyboard on ") +
               (event.place == KeyboardPlace::LockScreen ? "the lock screen" : "the user's desktop");
        json.Text("input", "osk").Text("place", event.place == KeyboardPlace::LockScreen ? "lock-screen" : "desktop");
        break;
    case EventKind::Clock: {
        static const char* reasons[] = {"", " at the start of the recording", " (the hourly mark)",
                                        " after the clock or the time zone changed", " after a resume from sleep"};
        static const char* names[] = {"mark", "start", "hour", "time-change", "resume"};
        // Read before the new mark replaces the old one: it is what the clock would show now if
        // nobody had changed it.
        const std::optional<ClockTime> before = ClockAt(machine_.Now());
        clockMark_ = std::make_pair(machine_.Now(), event.clock);
        text = "local time " + FormatClockTime(event.clock) + reasons[static_cast<int>(event.reason)];
        if (before) {
            // Compared in UTC, so that a change of the offset alone is no jump. If the old mark
            // leads to 11:00+01:00 and the new one says 12:00+02:00, both are 10:00 UTC: the jump
            // is 0 and only the 60 minutes of offset are told.
            const int64_t jump = event.clock.UtcMs() - before->UtcMs();
            const int32_t zone = event.clock.offsetMinutes - before->offsetMinutes;
            // Less than a second either way is not told, so that a little drift between two marks
            // makes no remark.
            if (jump <= -1000 || jump >= 1000) {
                text += "; the clock moved " + std::string(jump < 0 ? "back " : "ahead ") +
                        FormatTime(static_cast<uint64_t>(jump < 0 ? -jump : jump));
            }
            if (zone != 0) {
                text += "; the offset from UTC changed by " + std::to_string(zone) + " min";
            }
        }
        json.Text("input", "clock").Text("reason", names[static_cast<int>(event.reason)]);
        break;
    }
    case EventKind::End:
        text = "end of the session";
        json.Text("input", "end");
        break;
    case EventKind::Accel:
        break;
    }
    Emit("log", "[" + std::to_string(event.line) + "] " + text, json.Str(), false);
}

// Takes the second half of an Accel event, for which Input only sets the cause. `sinksReached`
// above 0 means that the report was delivered, 0 that no sink took it and -2 that the
// accelerometer is gone. The report becomes the last attitude even when nobody received it.
void Timeline::Report(const Event& event, int sinksReached)
{
    ShowStateAtWindowStart();
    if (!dropping_.empty()) {
        ResolveDroppedHolds();
    }
    lastAccel_ = event;
    haveAccel_ = true;
    sensorPresent_ = sinksReached != -2;
    const std::optional<Pair> asked = ClassifyAttitude(event.x, event.y, event.z);
    // Passing through an attitude without a class and back to the old one counts as a change too,
    // because attitudeClass_ is empty in between. The reason is worked out now, from the state at
    // the report, and is used only if no request follows.
    if (asked != attitudeClass_) {
        attitudeClass_ = asked;
        if (asked) {
            attitudeChange_ =
                AttitudeChange{machine_.Now(), *asked, event.line, Attitude(event), NoRequestReason(sinksReached), {}, false};
        }
    }
    const bool delivered = sinksReached > 0;
    // Filtered here and not in ClipChartToWindow: the reducer merges neighbouring samples, so
    // reports from outside the window would coarsen those within it and could not be taken out
    // cleanly afterwards.
    if (InWindow(machine_.Now())) {
        samples_.Add({machine_.Now(), event.x, event.y, event.z, delivered});
    }
    if (verbose_) {
        JsonObject json = Base(machine_.Now(), "input");
        json.Number("line", event.line)
            .Text("input", "accel")
            .Real("x", event.x)
            .Real("y", event.y)
            .Real("z", event.z)
            .Number("sinks", sinksReached);
        Emit("log", "[" + std::to_string(event.line) + "] accelerometer reports " + Attitude(event), json.Str(), false);
    }
    // Told once for an absence; the next Sensor event in Input clears the flag.
    if (sinksReached == -2 && !reportedAbsence_) {
        reportedAbsence_ = true;
        JsonObject json = Base(machine_.Now(), "sensor");
        json.Text("state", "absent").Number("line", event.line);
        Emit("sensor", "report of line " + std::to_string(event.line) +
                           " goes nowhere: the accelerometer is gone (it still holds the attitude for its return)",
             json.Str(), false);
    }
    if (sinksReached == 0) {
        // Only the first lost report gets a line. The rest are counted, and OnTimer tells the
        // number when the watch wakes and sets it back to 0.
        if (droppedReports_ == 0) {
            JsonObject json = Base(machine_.Now(), "sensor");
            json.Text("state", "no sink").Number("line", event.line);
            Emit("sensor", "report of line " + std::to_string(event.line) + " (" + Attitude(event) +
                               ") reaches no sink: the agent's sensor watch sleeps; later reports too until it wakes",
                 json.Str(), false);
        }
        ++droppedReports_;
    }
}

void Timeline::Note(const std::string& who, const std::string& text, const std::string& json, bool flag)
{
    ShowStateAtWindowStart();
    ResolvePending();
    ResolveDroppedHolds();
    // The text itself is the key, so flags whose texts differ in a number or a name are counted
    // apart.
    if (flag && InWindow(machine_.Now())) {
        Count(summary_.flags, text);
    }
    Emit(who, text, json.empty() ? Base(machine_.Now(), "note").Text("text", text).Str() : json, false);
}

std::string Timeline::PendingText(const Pending& pending) const
{
    return "request for " + PairText(pending.pair.first, pending.pair.second);
}

// Closes the account of a request that led to no rotation. `reason` is the counter to raise, or
// nullptr for a request that a hold replaced, which is counted under `program`. Callers clear
// pending_ first and pass a copy, as a reference into it would no longer be valid.
void Timeline::Outcome(const Pending& pending, const std::string& outcome, const std::string& text, uint64_t* reason,
                       uint64_t time, const std::string& program)
{
    if (!pending.shown) {
        return;   // a repeat that was not listed: neither told nor counted
    }
    JsonObject json = Base(time, "debounce");
    json.Number("target", pending.pair.first).Number("alternate", pending.pair.second).Text("outcome", outcome);
    if (!program.empty()) {
        json.Text("program", program);
    }
    std::string told = PendingText(pending) + " " + text;
    // Noted before the remark about the lock is added, so --why gives the outcome without it.
    NoteOutcome(pending, outcome, told);
    // A request the rotation lock caught pending counts under the lock, whatever ended it.
    if (pending.underLock && reason != &summary_.pendingAtEnd) {
        // A request that was still pending when the agent ended is left out of this and keeps its
        // own count. One replaced by a hold moves from its program's count to that of the lock.
        json.Bool("rotation_locked", true);
        told += " (the rotation lock came on while it was pending)";
        reason = &summary_.rotationLocked;
    }
    if (Counts(pending)) {
        if (reason != nullptr) {
            ++*reason;
        } else {
            Count(summary_.heldBy, program);
        }
    }
    Emit("TavikCtrl", told, json.Str(), true, time);
}

void Timeline::AgentMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    ShowStateAtWindowStart();
    ResolvePending();
    ResolveDroppedHolds();
    if (message == WM_ORIENTATION_REQUEST) {
        Pair pair{static_cast<int32_t>(wParam), static_cast<int32_t>(lParam)};
        const uint64_t now = machine_.Now();
        // The agent's debounce times one request; another one replaces it, the same one is ignored.
        if (pending_ && pending_->pair != pair) {
            // Copied out first, because the new request takes its place in pending_ while Outcome
            // still needs the old one.
            const Pending replaced = *pending_;
            pending_.reset();
            if (holdBegan_) {
                Outcome(replaced, "held", "replaced by " + *holdBegan_ + ".exe's hold of the default orientation",
                        nullptr, now, *holdBegan_);
            } else {
                Outcome(replaced, "superseded", "superseded within the debounce", &summary_.superseded, now);
            }
        }
        // Cleared with every request, whether or not it replaced one, so that a hold explains only
        // the first request after it.
        holdBegan_.reset();
        // Credits the first request after a change to that change. If the change was already told
        // as not requested, the request must have another cause.
        if (attitudeChange_ && !attitudeChange_->requested && !attitudeChange_->told) {
            attitudeChange_->requested = now;
        }
        const bool starts = !pending_;
        if (starts) {
            // Starts unlisted; the lines below decide whether it is told. If no report has come
            // yet, the default Event stands for a missing attitude.
            pending_ = Pending{pair, now, false, false, haveAccel_ ? lastAccel_ : Event{}};
        }
        // A repeat of the request told last is not listed again while the display shows it or a
        // rotation worker turns it there.
        const bool met =
            Shows(pair) || (rotating_ && (rotating_->target == pair.first || rotating_->target == pair.second));
        // An unlisted repeat stays in pending_ all the same: the agent's timer runs for it, and
        // its stop has to find the request it belongs to. Outcome then says nothing about it, and
        // ResolveDebounceStop tells it only if the display turns.
        if (pending_->shown || (shownRequest_ == pair && met)) {
            return;
        }
        pending_->shown = true;
        if (!starts) {
            // The debounce was already timing this request, unlisted: it is listed from now on.
            pending_->time = now;
        }
        shownRequest_ = pair;
        if (InWindow(now)) {
            ++summary_.requests;
        }
        JsonObject json = Base(now, "request");
        json.Number("target", pair.first).Number("alternate", pair.second);
        if (cause_ != nullptr) {
            json.Number("line", cause_->line);
        }
        Emit("TavikCtrl", "asks for " + PairText(pair.first, pair.second) + " <- " + CauseText(), json.Str());
    } else if (message == WM_ORIENTATION_RESUME) {
        Emit("TavikCtrl", "no window holds the default orientation any more: resumes the sensor watch and re-reads the lock",
             Base(machine_.Now(), "resume").Str());
    }
}

void Timeline::AgentClosing()
{
    ShowStateAtWindowStart();
    // A debounce that stopped before the close is settled while closing_ is still false, so that
    // it is judged by its own end and not told as pending.
    ResolvePending();
    ResolveDroppedHolds();
    // Stays set, so that a request arriving during the close also ends as pending and not as a
    // rotation. Finish calls this method again, which changes nothing once pending_ is empty.
    closing_ = true;
    if (pending_) {
        // The agent ends with its debounce still timing this request.
        const Pending pending = *pending_;
        pending_.reset();
        Outcome(pending, "pending", "still pending when the agent was closed", &summary_.pendingAtEnd, machine_.Now());
    }
}

// The debounce timer was killed: either the session went away, the agent is closed, or the
// request stood long enough and a rotation worker starts.
void Timeline::ResolveDebounceStop()
{
    // Needs debounceStopped_ to be set. This runs only when something further comes in, so the
    // waits and lines below go by the time of the stop and not by the present.
    const uint64_t stopped = *debounceStopped_;
    debounceStopped_.reset();
    const std::optional<Pending> pending = pending_;
    pending_.reset();
    if (!pending) {
        return;
    }
    // The timer must have stopped at the very time of the lock or disconnect. An earlier one that
    // is still the latest input does not explain a later stop.
    const bool sessionGone = cause_ != nullptr && cause_->kind == EventKind::Session &&
                             (cause_->session == SessionChange::Lock ||
                              cause_->session == SessionChange::ConsoleDisconnect) &&
                             cause_->time == stopped;
    if (closing_) {
        Outcome(*pending, "pending", "still pending when the agent was closed", &summary_.pendingAtEnd, stopped);
        return;
    }
    if (sessionGone) {
        Outcome(*pending, "dropped", "dropped: the session went away", &summary_.sessionLocked, stopped);
        return;
    }
    // What the request waited: the debounce, and on a coarse system timer its ticks, and for as
    // long as a rotation worker that was already turning the display ran.
    const uint64_t waited = stopped - pending->time;
    std::string stood = "stood " + std::to_string(waited) + " ms";
    // A worker that ended between the request and the stop had held the debounce back. Asked at
    // 1000, worker ended at 1400, stopped at 1500: "stood 500 ms (it waited for the rotation in
    // progress)".
    if (workerEnded_ && *workerEnded_ > pending->time && *workerEnded_ <= stopped) {
        stood += " (it waited for the rotation in progress)";
    }
    JsonObject json = Base(stopped, "debounce");
    json.Number("target", pending->pair.first).Number("alternate", pending->pair.second);
    // The request stood its full time, but nothing is left to turn. For an unlisted repeat this
    // adds neither a line nor a count, though NoteOutcome still hears of it.
    if (Shows(pending->pair)) {
        NoteOutcome(*pending, "satisfied", PendingText(*pending) + " " + stood + "; the display already shows it");
        if (pending->shown) {
            if (Counts(*pending)) {
                ++summary_.alreadyThere;
            }
            Emit("TavikCtrl",
                 PendingText(*pending) + " " + stood + "; the display already shows " +
                     OrientationName(displayOrientation_) + ": rotation worker does nothing",
                 json.Text("outcome", "satisfied").Str(), true, stopped);
        }
        return;
    }
    // rotating_ is overwritten below, and without this count the request behind it would be
    // missing from the summary's sums.
    if (rotating_ && rotating_->counted) {
        ++summary_.notTurned;   // a worker whose end was not seen
    }
    NoteOutcome(*pending, "rotate", PendingText(*pending) + " " + stood + ": a rotation worker turns the display");
    // Keeps the time of the request, from which the delay to the display change is measured, and
    // whether it counts, so that the rotation follows its request in the summary wherever the turn
    // falls.
    rotating_ = Rotating{pending->pair.first, pending->time, Counts(*pending)};
    Emit("TavikCtrl",
         PendingText(*pending) + " " + stood + ": rotation worker turns the display to " +
             PairText(pending->pair.first, -1),
         json.Text("outcome", "rotate").Str(), true, stopped);
}

void Timeline::ResolvePending()
{
    // A killed timer alone does not say whether the request ended or its debounce restarted, so
    // OnTimer only notes the stop. Journal checks for a restart first; the callers of this method
    // have none to expect and settle it at once.
    if (debounceStopped_) {
        ResolveDebounceStop();
    }
}

void Timeline::OnDisplayChanged(uint64_t time, uint32_t orientation, bool byAgent)
{
    displayOrientation_ = orientation;
    // Two changes at the same time leave one entry with the later orientation, so the chart has a
    // single value for each moment.
    if (!chart_.orientation.empty() && chart_.orientation.back().first == time) {
        chart_.orientation.back().second = orientation;
    } else {
        chart_.orientation.emplace_back(time, orientation);
    }
    if (byAgent) {
        // The time of the request ties the turn to the one that --why follows; other rotations do
        // not touch its answer.
        if (why_ && why_->followed && rotating_ && rotating_->requestTime == why_->followed->time) {
            why_->rotation = "the display turned to " + PairText(orientation, -1) + " at " + FormatTime(time);
        }
        chart_.rotations.push_back(time);
        // The rotation counts where its request does.
        const bool counted = rotating_ ? rotating_->counted : InWindow(time);
        if (counted && orientation < 4) {
            ++summary_.rotations[orientation];
            if (rotating_) {
                // Delays are kept in 32 bits, which hold about 49.7 days of milliseconds, while a
                // session may last 100 days. A longer delay is stored as the largest value instead
                // of wrapping to a small one.
                summary_.delays.push_back(
                    static_cast<uint32_t>(std::min<uint64_t>(time - rotating_->requestTime, UINT32_MAX)));
            }
        }
        // Cleared at the turn, so that OnFirmware, seeing the guard released afterwards, does not
        // count the same worker as one that did not turn the display.
        rotating_.reset();
    }
}

// Reads the agent's state from the timers it sets and kills, since each of those handled here
// stands for something it is doing. `set` is true for SetTimer and false for KillTimer.
void Timeline::OnTimer(const winsim::JournalEntry& entry, bool set)
{
    const std::string window = entry.Field("window");
    const int64_t id = FieldNumber(entry, "id");
    const std::string who = ShortName(winsim::Narrow(entry.process));
    const uint64_t now = machine_.Now();
    if (window == AGENT_CLASS) {
        switch (id) {
        case TIMER_ROTATION_DEBOUNCE:
            if (!set) {
                debounceStopped_ = now;
            }
            return;   // the debounce shows through the requests and their outcome
        case TIMER_SENSOR_IDLE:
            // The first set starts the watch and each later one counts as a wake; a kill means
            // that the watch has fallen asleep.
            if (set && !sensorTimerStarted_) {
                sensorTimerStarted_ = true;
                Emit(who, "sensor watch starts: the accelerometers sleep after 31 s without a wake",
                     Base(now, "sensor").Text("state", "watching").Str());
            } else if (set) {
                asleep_ = false;
                EndInterval(chart_.asleep, "asleep");
                JsonObject json = Base(now, "sensor");
                json.Text("state", "awake").Number("dropped", static_cast<int64_t>(droppedReports_));
                std::string text = "sensor watch wakes: subscribes again and reads the current attitude";
                if (droppedReports_ > 0) {
                    text += " (" + std::to_string(droppedReports_) + " report" + (droppedReports_ == 1 ? "" : "s") +
                            " reached no sink while it slept)";
                }
                droppedReports_ = 0;
                Emit(who, text, json.Str());
            } else {
                asleep_ = true;
                BeginInterval(chart_.asleep, "asleep");
                Emit(who, "sensor watch sleeps: no wake for 31 s",
                     Base(now, "sensor").Text("state", "asleep").Str());
            }
            return;
        case TIMER_DEFAULT_ORIENTATION_PRUNE: {
            JsonObject json = Base(now, "hold");
            json.Bool("held", set);
            std::string text = set ? "holds the default orientation; checks the holding windows every 5 s"
                                   : "default orientation no longer held";
            if (!set) {
                // Every hold ends here, when the agent lets the display go; a window that was
                // hidden or closed before is named with the time it went.
                std::string closed;
                JsonObject closedJson;
                for (const Dropping& dropping : dropping_) {
                    closed += (closed.empty() ? "" : ", ") + dropping.program + ".exe's window went at " +
                              FormatTime(dropping.closed);
                    closedJson.Number(dropping.program, static_cast<int64_t>(dropping.closed));
                }
                // Emptied so that ResolveDroppedHolds does not tell these windows a second time;
                // the line below already names them.
                dropping_.clear();
                // EndHold changes only the ends of intervals and adds none, so the references of
                // this loop stay valid.
                for (const Interval& hold : chart_.holds) {
                    if (hold.end == UINT64_MAX) {
                        EndHold(hold.label, now);
                    }
                }
                if (!closed.empty()) {
                    text += " (" + closed + ")";
                    json.Object("window_gone", closedJson);
                }
            }
            Emit(who, text, json.Str());
            return;
        }
        case TIMER_SWITCHER:
            Emit(who,
                 set ? "window switcher open: it is confirmed 2 s after the last press" : "stops following the window switcher",
                 Base(now, "switcher").Bool("tracking", set).Str());
            return;
        default:
            break;
        }
    } else if (window == LOGON_CLASS && id == TIMER_KEYBOARD_WATCH) {
        Emit(who, set ? "watches for an on-screen keyboard window (3.1 s at most)" : "keyboard watch ends",
             Base(now, "keyboard-watch").Bool("watching", set).Str());
        return;
    }
    // Reached by timers that have no meaning of their own here; only the verbose timeline tells
    // them.
    if (verbose_) {
        Emit(who, entry.Text(), JournalJson(entry));
    }
}

void Timeline::OnFirmware(const winsim::JournalEntry& entry)
{
    const std::string who = ShortName(winsim::Narrow(entry.process));
    const std::string method = entry.Field("method");
    const int64_t device = FieldNumber(entry, "device_id");
    const int64_t value = FieldNumber(entry, "ctrl_param");
    std::string text;
    if (method == "device_ctrl" && device == DEVICE_ROTATION_GUARD) {
        // The value works in reverse: 0 puts the guard on and anything else releases it. If
        // rotating_ is still set at the release, no display change came from this worker, as
        // OnDisplayChanged would have cleared it.
        if (value != 0) {
            // The worker lets the guard go as it ends: a worker that did not turn the display.
            workerEnded_ = machine_.Now();
            if (rotating_) {
                if (rotating_->counted) {
                    ++summary_.notTurned;
                }
                rotating_.reset();
            }
        }
        guardOn_ = value == 0;
        text = std::string("rotation guard ") + (value == 0 ? "on" : "off") + ": firmware device_ctrl 0x00050011 = " +
               std::to_string(value);
    } else if (method == "device_status" && device == DEVICE_ROTATION_LOCK) {
        // The state told is the timeline's own record of the lock, not a field of the entry. A
        // lock that is not known yet counts as on and so reads "locked".
        text = std::string("reads the rotation lock from the firmware: ") + (rotationLocked_ ? "locked" : "free");
    } else {
        text = "firmware " + entry.Text().substr(entry.event.size() + 1);
    }
    Emit(who, text, JournalJson(entry));
}

void Timeline::Journal(const winsim::JournalEntry& entry)
{
    ShowStateAtWindowStart();
    if (!dropping_.empty()) {
        ResolveDroppedHolds();
    }
    const std::string& event = entry.event;
    if (debounceStopped_) {
        // A debounce that restarts kills and sets its timer in one go.
        if (event == "SetTimer" && entry.Field("window") == AGENT_CLASS &&
            FieldNumber(entry, "id") == TIMER_ROTATION_DEBOUNCE && *debounceStopped_ == machine_.Now()) {
            debounceStopped_.reset();
            return;
        }
        ResolveDebounceStop();
    }
    // Placed after the settling above, so that an entry which is not told itself still moves on
    // what was open.
    for (const char* name : JOURNAL_NOISE) {
        if (event == name) {
            if (verbose_) {
                Emit(ShortName(winsim::Narrow(entry.process)), entry.Text(), JournalJson(entry));
            }
            return;
        }
    }
    const std::string process = winsim::Narrow(entry.process);
    const std::string who = ShortName(process);
    // Window and message entries below are told for the two Tavik programs alone, or for others
    // only when verbose, which keeps foreign programs out of the normal timeline.
    const bool ours = process == "TavikCtrl.exe" || process == "TavikLogon.exe";

    if (event == "SetTimer" || event == "KillTimer") {
        OnTimer(entry, event == "SetTimer");
        return;
    }
    if (event == "firmware") {
        OnFirmware(entry);
        return;
    }
    if (event == "display") {
        // A missing or unreadable orientation falls back to 0, landscape.
        const int64_t orientation = FieldNumber(entry, "orientation", 0);
        // A display entry in the journal counts as the agent's rotation. A mode set by the
        // recording comes through Input, which passes false instead.
        OnDisplayChanged(machine_.Now(), static_cast<uint32_t>(orientation), true);
        Emit(who,
             "display turns to " + entry.Field("width") + "x" + entry.Field("height") + ", " +
                 OrientationName(orientation) + " (" + std::to_string(orientation) + ")",
             JournalJson(entry));
        return;
    }
    if (event == "key") {
        Emit(who, "key " + KeyName(entry.Field("vk")) + (entry.Field("up") == "1" ? " up" : " down"), JournalJson(entry));
        return;
    }
    if (event == "launch") {
        std::string text = "launches " + entry.Field("program");
        if (!entry.Field("desktop").empty()) {
            text += " on desktop " + entry.Field("desktop");
        }
        if (!entry.Field("error").empty()) {
            text += ", which fails with error " + entry.Field("error");
        }
        Emit(who, text, JournalJson(entry));
        return;
    }
    if (event == "shell") {
        const std::string action = entry.Field("action");
        std::string text = action == "switcher-open"     ? "window switcher opens (" + entry.Field("form") + ")"
                           : action == "switcher-next"   ? "window switcher selects the next window"
                           : action == "switcher-close"  ? "window switcher closes (" + entry.Field("form") + ")"
                           : action == "activate"        ? "activates " + entry.Field("window")
                           : action == "show-desktop"    ? "shows the desktop"
                                                         : entry.Text();
        Emit("shell", text, JournalJson(entry));
        return;
    }
    if (event == "task") {
        const std::string action = entry.Field("action");
        std::string text = action == "register" ? "registers scheduled task " + entry.Field("name") + " to start " +
                                                      entry.Field("path") + " as the user"
                           : action == "start"  ? "scheduled task " + entry.Field("name") + " runs"
                           : action == "delete" ? "deletes scheduled task " + entry.Field("name")
                                                : entry.Text();
        // A task that starts is told in the scheduler's name; registering and deleting are told in
        // that of the process that did it.
        Emit(action == "start" ? "scheduler" : who, text, JournalJson(entry));
        return;
    }
    if (event == "sensor subscribe" || event == "sensor unsubscribe") {
        Emit(who,
             (event == "sensor subscribe" ? "subscribes to sensor " : "releases sensor ") + entry.Field("id"),
             JournalJson(entry));
        return;
    }
    if (event == "wmi subscribe" || event == "wmi cancel" || event == "wmi deliver") {
        std::string text = event == "wmi subscribe" ? "subscribes to the firmware's key events (" + entry.Field("query") + ")"
                           : event == "wmi cancel"  ? "cancels its subscription to the firmware's key events"
                                                    : "firmware event delivered to its WMI sink";
        Emit(who, text, JournalJson(entry));
        return;
    }
    if (event == "ShellExecute" || event == "ShellExecuteEx") {
        const std::string verb = entry.Field("verb");
        const std::string parameters = entry.Field("parameters");
        Emit(who,
             "asks the shell to " + (verb.empty() ? std::string("start") : verb) + " " + entry.Field("file") +
                 (parameters.empty() ? "" : " " + parameters),
             JournalJson(entry));
        return;
    }
    if (event == "display rejected") {
        if (InWindow(machine_.Now())) {
            // Counted per result, so that different kinds of rejection stay apart in the summary's
            // list of flags.
            Count(summary_.flags, "display change rejected: " + entry.Field("result"));
        }
        Emit(who, "display change rejected: " + entry.Field("result"), JournalJson(entry));
        return;
    }
    if (ours && (event == "DestroyWindow" || event == "ShowWindow" || event == "SetWindowPos")) {
        const std::string window = entry.Field("window");
        std::string text = event == "DestroyWindow" ? "destroys window " + window
                           : event == "ShowWindow"  ? "shows window " + window + " (command " + entry.Field("cmd") + ")"
                                                    : "moves window " + window + " to " + entry.Field("x") + "," +
                                                         entry.Field("y") + " (" + entry.Field("width") + "x" +
                                                         entry.Field("height") + ")";
        Emit(who, text, JournalJson(entry));
        return;
    }
    if (event == "ProcessStart" || event == "ProcessExit") {
        const std::string image = entry.Field("image");
        // Goes by the image that the entry is about, not by the process it is filed under, and the
        // line is told in that image's name.
        if (Hidden(image) && !verbose_) {
            return;
        }
        std::string text = event == "ProcessStart"
                               ? "starts (session " + entry.Field("session") + ", desktop " + entry.Field("desktop") +
                                     (entry.Field("elevated") == "1" ? ", elevated)" : ")")
                               : "ends with exit code " + entry.Field("code");
        Emit(ShortName(image), text, JournalJson(entry));
        return;
    }
    if (event == "SetEvent") {
        const std::string name = entry.Field("name");
        std::string text = "signals " + name;
        // rfind with position 0 tests for the prefix only; it does not look through the rest of
        // the name.
        if (name.rfind("Global\\TavikEvent_", 0) == 0) {
            text += ": hands the on-screen keyboard over to the user's desktop";
        }
        Emit(who, text, JournalJson(entry));
        return;
    }
    if (event == "PostMessage" || event == "SendMessage") {
        if (!ours && !verbose_) {
            return;   // what others send to our programs is told by the log's own lines
        }
        const std::string message = entry.Field("msg");
        std::string text;
        if (message == "TabletInputPanelDeskBandClicked") {
            text = "toggles the touch keyboard (" + message + " to " + entry.Field("to") + ")";
        } else if (entry.Field("to") == "OSKMainClass" && entry.Field("wParam") == "61536") {
            text = "closes the on-screen keyboard (WM_SYSCOMMAND SC_CLOSE)";
        } else {
            text = (event == "PostMessage" ? "posts " : "sends ") + message + " to " + entry.Field("to") +
                   " (wParam " + entry.Field("wParam") + ", lParam " + entry.Field("lParam") + ")";
        }
        Emit(who, text, JournalJson(entry));
        return;
    }
    // Entries that no branch above knows are told in the journal's own words: those of the two
    // Tavik programs always, others only when verbose.
    if (ours || verbose_) {
        Emit(who, entry.Text(), JournalJson(entry));
    }
}

namespace {

// How long the intervals cover of [begin, end], overlaps counted once.
uint64_t Covered(std::vector<Interval> intervals, uint64_t begin, uint64_t end)
{
    std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
    // `reached` is how far the range is already counted. For 0 to 100 and 50 to 120 within 0 to
    // 110, the first adds 100; the second starts at 100 instead of 50, stops at 110 and adds 10,
    // which makes 110. The order by begin is what lets one pass suffice.
    uint64_t total = 0, reached = begin;
    for (const Interval& interval : intervals) {
        const uint64_t from = std::max(interval.begin, reached);
        const uint64_t to = std::min(interval.end, end);
        if (to > from) {
            total += to - from;
            reached = to;
        }
    }
    return total;
}

}  // namespace

void Timeline::Finish()
{
    ShowStateAtWindowStart();
    // A debounce that has already stopped gets its real outcome first; only then does AgentClosing
    // tell what is left as still pending.
    ResolvePending();
    AgentClosing();
    // The end of this worker will not be seen any more, so it counts as one that did not turn the
    // display. Without that its request would be missing from the sums.
    if (rotating_) {
        if (rotating_->counted) {
            ++summary_.notTurned;
        }
        rotating_.reset();
    }
    chart_.endTime = machine_.Now();
    chart_.samples = samples_.Samples();
    for (auto* intervals : {&chart_.rotationLock, &chart_.sessionLocked, &chart_.holds, &chart_.asleep}) {
        // Intervals still open end at UINT64_MAX; cutting them at the end of the replay gives the
        // chart real ends to draw.
        for (Interval& interval : *intervals) {
            interval.end = std::min(interval.end, chart_.endTime);
        }
    }
    // Bounds beyond the replay are pulled back to its end: a window from 100 to 200 in a replay
    // that ends at 50 becomes 50 to 50 and covers nothing.
    summary_.begin = std::min(from_, chart_.endTime);
    summary_.end = std::min(to_, chart_.endTime);
    summary_.sessionLockedMs = Covered(chart_.sessionLocked, summary_.begin, summary_.end);
    summary_.rotationLockedMs = Covered(chart_.rotationLock, summary_.begin, summary_.end);
    summary_.heldMs = Covered(chart_.holds, summary_.begin, summary_.end);
    summary_.asleepMs = Covered(chart_.asleep, summary_.begin, summary_.end);
    // Has to come after the lines above, since it cuts the chart by the summary's begin and end.
    if (windowed_) {
        ClipChartToWindow();
    }
}

// The chart of a window starts with the state at its start and keeps what happened within it.
void Timeline::ClipChartToWindow()
{
    const uint64_t begin = summary_.begin, end = summary_.end;
    chart_.beginTime = begin;
    chart_.endTime = end;
    // The orientation at the window's start is that of the last change at or before it. The
    // history is in the order of time, so the last one seen by the loop below wins.
    uint32_t starting = chart_.orientation.empty() ? 0 : chart_.orientation.front().second;
    std::vector<std::pair<uint64_t, uint32_t>> orientation;
    // What happens at the window's end belongs to the next window, but for a window to the end.
    const bool toTheEnd = to_ >= chart_.endTime;
    for (const auto& change : chart_.orientation) {
        if (change.first <= begin) {
            starting = change.second;
        } else if (change.first < end || (toTheEnd && change.first == end)) {
            orientation.push_back(change);
        }
    }
    // Put in front as if it had changed right at the start, so that the chart has a value from its
    // first moment on.
    orientation.insert(orientation.begin(), {begin, starting});
    chart_.orientation = std::move(orientation);
    auto outside = [begin, end, toTheEnd](uint64_t time) {
        return time < begin || time > end || (time == end && !toTheEnd);
    };
    chart_.rotations.erase(std::remove_if(chart_.rotations.begin(), chart_.rotations.end(), outside),
                           chart_.rotations.end());
    chart_.keys.erase(std::remove_if(chart_.keys.begin(), chart_.keys.end(),
                                     [&outside](const ChartData::Key& key) { return outside(key.time); }),
                      chart_.keys.end());
    // Intervals wholly outside are dropped, but the others are not trimmed: one that began before
    // the window keeps its own begin.
    for (auto* intervals : {&chart_.rotationLock, &chart_.sessionLocked, &chart_.holds, &chart_.asleep}) {
        intervals->erase(std::remove_if(intervals->begin(), intervals->end(),
                                        [begin, end](const Interval& interval) {
                                            return interval.end < begin || interval.begin > end;
                                        }),
                         intervals->end());
    }
}

// Unlike EndInterval this takes the time, since a hold may have ended at a check that already lies
// in the past. The entry in dropping_ goes too, or ResolveDroppedHolds would end and tell the same
// hold again.
void Timeline::EndHold(const std::string& program, uint64_t time)
{
    for (Interval& hold : chart_.holds) {
        if (hold.label == program && hold.end == UINT64_MAX) {
            hold.end = time;
        }
    }
    dropping_.erase(std::remove_if(dropping_.begin(), dropping_.end(),
                                   [&program](const Dropping& dropping) { return dropping.program == program; }),
                    dropping_.end());
}

// When the agent checks its holding windows next: its check timer's next tick.
std::optional<uint64_t> Timeline::NextHoldCheck()
{
    static const std::wstring agentClass = winsim::Widen(AGENT_CLASS);
    const winsim::Window* window = machine_.FindWindowByClass(agentClass, machine_.FirstSession().userDesktop.get());
    // Without the agent's window or its thread there is no timer to ask, and Input then lists no
    // drop.
    if (window == nullptr || window->thread == nullptr) {
        return std::nullopt;
    }
    for (const winsim::Timer& timer : window->thread->timers) {
        // Only a repeating timer is taken, one whose period is not 0, and it must belong to the
        // agent's window because ids repeat between windows. If it is overdue, the check cannot
        // run earlier than now, so now is the answer.
        if (timer.window == window->handle && timer.id == TIMER_DEFAULT_ORIENTATION_PRUNE && timer.period != 0) {
            return std::max(timer.due, machine_.Now());
        }
    }
    return std::nullopt;
}

// A hidden or closed window's hold ends at the agent's check that finds it gone while other
// windows still hold (when none does, the agent's release of the display ends it).
void Timeline::ResolveDroppedHolds()
{
    if (dropping_.empty()) {
        return;
    }
    const uint64_t now = machine_.Now();
    for (size_t i = 0; i < dropping_.size();) {
        // Copied because EndHold erases the entry from dropping_. The next entry then moves up to
        // index i, so i advances only when an entry stays.
        const Dropping dropping = dropping_[i];
        // At the check's own moment the window may still be shown again, or the agent may let go
        // of the display altogether, so the verdict waits for a later one. A window hidden at
        // 12000 with the check due at 15000 ends its hold at 15000, told by the first call after
        // that.
        if (dropping.check >= now) {
            ++i;
            continue;
        }
        EndHold(dropping.program, dropping.check);
        Emit("TavikCtrl",
             "no longer holds the default orientation for " + dropping.program + ".exe, whose window went at " +
                 FormatTime(dropping.closed),
             Base(dropping.check, "hold")
                 .Text("program", dropping.program)
                 .Bool("held", false)
                 .Number("window_gone", static_cast<int64_t>(dropping.closed))
                 .Str(),
             true, dropping.check);
    }
}

}  // namespace replay
