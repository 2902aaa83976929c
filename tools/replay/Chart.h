// The chart of a replay as SVG. A span of an hour or less shows the three acceleration
// components and the display orientation over time, with a mark at each rotation and the
// rotation lock, session locks, default-orientation holds and the sensor watch's sleep shaded.
// A longer span shows what a reader can take in at that scale: the acceleration, rotations
// counted per interval (5 minutes up to 6 hours, 10 minutes above), the share of time in each
// orientation per interval and over the span, marks for the requests that did not become
// rotations, and one labelled lane each for the rotation lock, holds, the session lock, the
// sensor watch's sleep and the sensor's absence.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replay/Timeline.h"

namespace replay {

// What the chart takes from the timeline's lines beside ChartData.
struct ChartNotes {
    // The display orientation told as the state at a window's start: the one just before it. It
    // differs from the chart's first orientation when the display changed at that very moment.
    std::optional<uint32_t> orientationBefore;
    // When requests were given up without a rotation: replaced by another request or a hold
    // within the debounce, or dropped when the session went away or the rotation lock came on.
    std::vector<uint64_t> refused;
    // When the accelerometer was gone (end UINT64_MAX while still gone).
    std::vector<Interval> sensorGone;
};

// Gathers ChartNotes from the lines a replay's timeline gives its sink (their JSON form).
class ChartNoteTaker {
public:
    void Observe(const Line& line);
    const ChartNotes& Notes() const { return notes_; }

private:
    ChartNotes notes_;
    bool sensorSeen_ = false;
};

struct ChartTitle {
    std::string text;        // "Replay of day.session"
    // The wall-clock time of the span, when the recording gives it (e.g. "09:14 to 17:14 on
    // 2027-05-03"); empty: only virtual time is known, and the title gives that alone.
    std::string clockTime;
};

// Spans up to this long keep a mark for every rotation.
constexpr uint64_t DETAILED_CHART_SPAN = 3600000;

std::string RenderChart(const ChartData& chart, const ChartNotes& notes, const ChartTitle& title);
std::string RenderChart(const ChartData& chart, const std::string& title);

// The interval the chart of a long span counts rotations in.
uint64_t ChartInterval(uint64_t span);

}  // namespace replay
