/*
 * Draws recorded log data as one SVG document, returned as a string. RenderChart picks a detailed
 * or a long layout by the chart's span; both map time to x through one Frame and share the helpers
 * for acceleration, wake keys, time axis and legend. Elements are appended in painting order, so
 * whatever is written later lies on top. Crowded data is merged per whole pixel column, which
 * relies on samples, keys, rotations and refused requests being in time order. ChartNoteTaker is
 * fed log lines one at a time beforehand and gathers the notes that the layouts add: refused
 * requests, sensor absences and the orientation before a window.
 */
#include "replay/Chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace replay {

namespace {

constexpr double WIDTH = 1200;
constexpr double LEFT = 160;    // room for the orientation names
constexpr double RIGHT = 30;
// 1200 - 160 - 30 = 1010 units of plot, so every time falls between x = 160 and x = 1170.
constexpr double PLOT_WIDTH = WIDTH - LEFT - RIGHT;
constexpr double EDGE = 4;      // no text comes nearer the chart's edges than this

// The detailed chart of an hour or less.
constexpr double ACCEL_TOP = 70;
constexpr double ACCEL_HEIGHT = 300;
constexpr double KEYS_Y = ACCEL_TOP + ACCEL_HEIGHT + 22;
constexpr double ORIENT_TOP = ACCEL_TOP + ACCEL_HEIGHT + 62;
constexpr double ORIENT_HEIGHT = 140;
constexpr double AXIS_Y = ORIENT_TOP + ORIENT_HEIGHT;
constexpr double LEGEND_Y = AXIS_Y + 55;
// The detailed legend takes two rows, with baselines at 627 and 649, so a fixed height of 672
// holds it. An added or longer entry that wraps onto a third row needs more height here.
constexpr double HEIGHT = LEGEND_Y + 45;

// The chart of a longer span.
constexpr double LONG_ACCEL_HEIGHT = 180;
constexpr double LANES_TOP = ACCEL_TOP + LONG_ACCEL_HEIGHT + 12;
constexpr double LANE_HEIGHT = 15;
// Must equal the number of entries in LongChart's `lanes`: the lanes are placed by their index,
// while this count sizes their frame (5 * 15 = 75 units) and pushes down everything below it.
constexpr double LANES = 5;
constexpr double LONG_KEYS_Y = LANES_TOP + LANES * LANE_HEIGHT + 20;
constexpr double ROT_TOP = LONG_KEYS_Y + 34;
constexpr double ROT_HEIGHT = 110;
constexpr double REFUSED_Y = ROT_TOP + ROT_HEIGHT + 16;
constexpr double SHARE_TOP = REFUSED_Y + 34;
constexpr double SHARE_HEIGHT = 70;
constexpr double LONG_AXIS_Y = SHARE_TOP + SHARE_HEIGHT;
constexpr double LONG_LEGEND_Y = LONG_AXIS_Y + 62;
constexpr double LONG_HEIGHT = LONG_LEGEND_Y + 50;

// Indexed by axis, in the x, y, z order in which AccelTraces reads a sample.
const char* const AXIS_COLOURS[] = {"#d62728", "#2ca02c", "#1f77b4"};
const char* const AXIS_NAMES[] = {"X", "Y", "Z"};
// Indexed by orientation, 0 to 3; LongChart's legend and stacked bars use the same index, so both
// change together.
const char* const ORIENTATION_COLOURS[] = {"#4e79a7", "#f28e2b", "#76b7b2", "#b07aa1"};
const char* const REFUSED_COLOUR = "#c0392b";

// One kind of shaded span in the detailed chart. The intervals are borrowed from the ChartData,
// which must outlive the band.
struct Band {
    const std::vector<Interval>* intervals;
    const char* colour;
    const char* label;   // colour of its label
    const char* name;
    const char* shortName;
    // True shades down through the orientation panel to the time axis, false stops at the bottom
    // of the acceleration panel.
    bool bothPanels;
};

// Formats a coordinate to a tenth of a unit, which keeps the long point lists of the polylines
// short: 123.456 becomes "123.5".
std::string Num(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

// Makes a text fit for element content and for double-quoted attributes. The bytes of multi-byte
// UTF-8 characters pass through unchanged. Shorten a text before escaping it, never after, or an
// entity such as "&amp;" could be cut in half.
std::string Escape(const std::string& text)
{
    std::string result;
    for (char c : text) {
        switch (c) {
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '"':
            result += "&quot;";
            break;
        default:
            result += c;
        }
    }
    return result;
}

// How wide a text is drawn, at most: DejaVu Sans's glyphs average under 0.6 em for these texts
// (its digits 0.64), so 0.65 em a character (0.75 bold) errs on the wide side.
double TextWidth(const std::string& text, double fontSize, bool bold = false)
{
    size_t characters = 0;
    for (unsigned char c : text) {
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // skipped, so a two-byte letter counts once.
        characters += (c & 0xc0) != 0x80 ? 1 : 0;
    }
    return static_cast<double>(characters) * fontSize * (bold ? 0.75 : 0.65);
}

// A text anchored at `x` (its middle) that stays within [low, high]: anchored at its start or
// end instead where its middle would put it across an edge.
std::string AnchoredX(double x, double width, double low, double high, const char** anchor)
{
    // The low edge is tested first, so a text wider than the whole range starts at `low` and runs
    // past `high`.
    if (x - width / 2 < low) {
        *anchor = "start";
        return Num(std::max(x - width / 2, low));
    }
    // For a time label at x = 1170 that is 62.4 wide, with high = 1196, the right half would reach
    // 1201.2, so the label is anchored at its end, at 1196.
    if (x + width / 2 > high) {
        *anchor = "end";
        return Num(std::min(x + width / 2, high));
    }
    *anchor = "middle";
    return Num(x);
}

// Shortens a text to `width` at `fontSize`, keeping its start and end.
std::string Shortened(const std::string& text, double width, double fontSize, bool bold = false)
{
    if (TextWidth(text, fontSize, bold) <= width) {
        return text;
    }
    // Split into whole UTF-8 characters first, so that the cut never falls inside a multi-byte
    // one.
    std::vector<std::string> characters;
    for (size_t i = 0; i < text.size();) {
        size_t next = i + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xc0) == 0x80) {
            ++next;
        }
        characters.push_back(text.substr(i, next - i));
        i = next;
    }
    const double each = fontSize * (bold ? 0.75 : 0.65);
    // Three characters' room goes to the dots. With width 100 at size 10, each character takes
    // 6.5, so 15 fit and 12 are kept, six from each end; an odd count gives the extra one to the
    // start. Only a text too wide gets here, so it has more characters than `keep` and the indexes
    // below stay in range. A very small width leaves just the dots.
    const long keep = std::max(0L, static_cast<long>(width / each) - 3);
    std::string result;
    for (long i = 0; i < (keep + 1) / 2; ++i) {
        result += characters[static_cast<size_t>(i)];
    }
    result += "...";
    for (size_t i = characters.size() - static_cast<size_t>(keep / 2); i < characters.size(); ++i) {
        result += characters[i];
    }
    return result;
}

// The title's line: at the plot's left edge when it fits there, else further left, smaller, or
// shortened in its middle.
std::string TitleText(const std::string& text)
{
    double x = LEFT;
    double size = 20;
    // At x = 160 there are 1036 units, enough for 69 bold characters of size 20 at 15 units each.
    // A longer title moves to x = 10, where 1186 units are left.
    if (TextWidth(text, size, true) > WIDTH - EDGE - x) {
        x = 10;
        // TextWidth at size 1 gives the width per unit of size, so the division yields the largest
        // size that fits: 100 characters give 1186 / 75, rounded down to 15. Size 12 is the floor,
        // and a title beyond 131 characters is then shortened.
        size = std::min(size, std::max(12.0, std::floor((WIDTH - EDGE - x) / TextWidth(text, 1, true))));
    }
    std::ostringstream svg;
    svg << "<text x=\"" << x << "\" y=\"32\" font-size=\"" << size << "\" font-weight=\"bold\">"
        << Escape(Shortened(text, WIDTH - EDGE - x, size, true)) << "</text>\n";
    return svg.str();
}

// Picks the distance between ticks of the time axis, in milliseconds: the smallest listed step of
// which at most ten whole ones fit the span. One hour holds twelve steps of 300000 but six of
// 600000, so its ticks are ten minutes apart.
uint64_t TickStep(uint64_t span)
{
    static const uint64_t steps[] = {100,    200,    500,    1000,    2000,    5000,    10000,
                                     15000,  30000,  60000,  120000,  300000,  600000,  900000,
                                     1800000, 3600000, 7200000, 21600000, 43200000, 86400000};
    for (uint64_t step : steps) {
        if (span / step <= 10) {
            return step;
        }
    }
    // Beyond the table the step stays at one day, so the number of ticks grows with the span.
    return 86400000;
}

// "8 hours", "3 hours 20 minutes", "1 day 2 hours".
std::string SpanWords(uint64_t span)
{
    // Rounded to the nearest minute before it is split, so that a carry reaches the hours: 3570000
    // ms is 60 minutes and reads "1 hour", not "60 minutes".
    const uint64_t minutes = (span + 30000) / 60000;
    const uint64_t days = minutes / 1440, hours = minutes / 60 % 24, rest = minutes % 60;
    auto part = [](uint64_t count, const char* unit) {
        return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
    };
    std::string words;
    const std::pair<uint64_t, const char*> parts[] = {{days, "day"}, {hours, "hour"}, {rest, "minute"}};
    for (const auto& [count, unit] : parts) {
        if (count != 0) {
            words += (words.empty() ? "" : " ") + part(count, unit);
        }
    }
    // Parts that are zero are left out, so a span under half a minute has no words at all and
    // needs this text.
    return words.empty() ? "0 minutes" : words;
}

// What both kinds of chart share: the span and the mapping of time to x.
struct Frame {
    // `span` is end - begin and at least 1000, as FrameOf makes it; XOf divides by it.
    uint64_t begin, span, end;
    double XOf(uint64_t time) const
    {
        // Clamped before the subtraction, which would wrap around for a time before `begin`. It
        // also puts an interval still open at UINT64_MAX on the right edge of the plot.
        const uint64_t clamped = std::min(std::max(time, begin), end);
        return LEFT + PLOT_WIDTH * static_cast<double>(clamped - begin) / static_cast<double>(span);
    }
    // The pixel column of a time, x rounded down. Events with the same column are merged into one
    // mark throughout, which bounds the size of the drawing however long the log is.
    int Column(uint64_t time) const { return static_cast<int>(XOf(time)); }
};

Frame FrameOf(const ChartData& chart)
{
    // The chart runs from its begin (0, or the start of a window) to its end.
    const uint64_t begin = std::min(chart.beginTime, chart.endTime);
    // At least a second, so that an empty chart still has a width to divide by: begin = end = 5000
    // gives a frame from 5000 to 6000. The frame's end can therefore lie after chart.endTime, and
    // texts that name the end of the data must use chart.endTime.
    const uint64_t span = std::max<uint64_t>(chart.endTime - begin, 1000);
    return {begin, span, begin + span};
}

// The acceleration that the top and bottom of the panel stand for: the largest magnitude on any
// axis, but at least 1.5, so that a quiet log is not blown up to fill the panel.
double AccelLimit(const ChartData& chart)
{
    double limit = 1.5;
    for (const auto& sample : chart.samples) {
        limit = std::max({limit, std::fabs(static_cast<double>(sample.x)), std::fabs(static_cast<double>(sample.y)),
                          std::fabs(static_cast<double>(sample.z))});
    }
    // Rounded up to a half: a peak of 2.1 gives ceil(4.2) / 2 = 2.5.
    return std::ceil(limit * 2) / 2;
}

// The acceleration panel's grid, labels and frame.
void AccelAxes(std::ostringstream& svg, double top, double height, double limit, double step)
{
    // Puts +limit at the top and -limit at the bottom. With top 70, height 300 and limit 1.5, 1 g
    // lies at 70 + 300 * 0.5 / 3 = 120. AccelTraces repeats this formula, and the two must agree
    // or the curves no longer match the grid.
    auto yOf = [=](double g) { return top + height * (limit - g) / (2 * limit); };
    svg << "<rect x=\"" << LEFT << "\" y=\"" << top << "\" width=\"" << PLOT_WIDTH << "\" height=\"" << height
        << "\" fill=\"none\" stroke=\"#444\"/>\n";
    svg << "<g font-size=\"12\" fill=\"#333\">\n";
    // The small tolerance keeps the topmost line, should the added steps land slightly above the
    // limit.
    for (double g = -limit; g <= limit + 1e-9; g += step) {
        double y = yOf(g);
        svg << "<line x1=\"" << LEFT << "\" x2=\"" << LEFT + PLOT_WIDTH << "\" y1=\"" << Num(y) << "\" y2=\"" << Num(y)
            << "\" stroke=\"" << (std::fabs(g) < 1e-9 ? "#888" : "#ddd") << "\"/>\n";
        char label[16];
        std::snprintf(label, sizeof(label), "%+.1f", g);
        svg << "<text x=\"" << LEFT - 8 << "\" y=\"" << Num(y + 4) << "\" text-anchor=\"end\">" << label << "</text>\n";
    }
    svg << "<text transform=\"translate(" << LEFT - 55 << "," << top + height / 2
        << ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">acceleration (g)</text>\n</g>\n";
}

// The three components: per pixel column the first, lowest, highest and last value, so that a
// day of reports keeps its peaks without a point for each report. Reports that reached no
// sink are drawn faint and dashed. Where the accelerometer was gone the lines stop: nothing
// was reported there.
void AccelTraces(std::ostringstream& svg, const ChartData& chart, const ChartNotes& notes, const Frame& frame,
                 double top, double height, double limit)
{
    auto yOfAccel = [=](double g) { return top + height * (limit - g) / (2 * limit); };
    const auto& samples = chart.samples;
    // gapBefore[i] says that the line must break before sample i.
    std::vector<bool> gapBefore(samples.size(), false);
    // The first sample after the sensor went away is where the line takes up again, so the break
    // belongs before it; only the absence's begin is needed. The binary search relies on samples
    // sorted by time, and a sample at the very moment of leaving still counts as before the gap.
    for (const Interval& gone : notes.sensorGone) {
        const auto after = std::upper_bound(samples.begin(), samples.end(), gone.begin,
                                            [](uint64_t time, const ChartData::Sample& s) { return time < s.time; });
        // Without a sample before the absence there is no line to break, and without one after it
        // there is nothing to mark.
        if (after != samples.begin() && after != samples.end()) {
            gapBefore[static_cast<size_t>(after - samples.begin())] = true;
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        auto value = [axis](const ChartData::Sample& sample) {
            return static_cast<double>(axis == 0 ? sample.x : axis == 1 ? sample.y : sample.z);
        };
        // Each axis is cut into runs of samples with the same `delivered` and no gap inside,
        // because the stroke style belongs to a whole polyline.
        size_t run = 0;
        while (run < samples.size()) {
            const bool delivered = samples[run].delivered;
            size_t runEnd = run + 1;
            while (runEnd < samples.size() && samples[runEnd].delivered == delivered && !gapBefore[runEnd]) {
                ++runEnd;
            }
            svg << "<polyline fill=\"none\" stroke=\"" << AXIS_COLOURS[axis] << "\" stroke-width=\"1.6\""
                << (delivered ? "" : " stroke-opacity=\"0.45\" stroke-dasharray=\"4,3\"")
                << " stroke-linejoin=\"round\" points=\"";
            // Joined to the run before, so that the line has no gap where there was none.
            size_t i = run > 0 && !gapBefore[run] ? run - 1 : run;
            // Each pass takes the samples of one pixel column and writes at most four points for
            // them.
            while (i < runEnd) {
                int column = frame.Column(samples[i].time);
                size_t j = i;
                size_t low = i, high = i;
                while (j < runEnd && frame.Column(samples[j].time) == column) {
                    // Strict comparisons, so of several equal extremes the earliest is kept.
                    if (value(samples[j]) < value(samples[low])) low = j;
                    if (value(samples[j]) > value(samples[high])) high = j;
                    ++j;
                }
                // Every pass must move on by at least one sample, or the loop would not end.
                j = std::max(j, i + 1);
                // In time order, so that the line never runs backwards. Five samples 10 to 14 with
                // values 0.1, 0.9, 0.5, -0.2 and 0.3 have their high at 11 and their low at 13,
                // which picks 10, 11, 13 and 14.
                size_t picks[] = {i, std::min(low, high), std::max(low, high), j - 1};
                // The picks never decrease, so a repeat is always next to its twin and comparing
                // with the previous one is enough; a column with a single sample gives one point.
                // SIZE_MAX matches no index.
                size_t previous = SIZE_MAX;
                for (size_t pick : picks) {
                    if (pick != previous) {
                        svg << Num(frame.XOf(samples[pick].time)) << "," << Num(yOfAccel(value(samples[pick]))) << " ";
                        previous = pick;
                    }
                }
                i = j;
            }
            svg << "\"/>\n";
            run = runEnd;
        }
    }
}

// Wake presses are drawn as ticks by WakeTicks, and the loops over the other keys skip them by
// this same test. A firmware event with the same code is not one and is drawn with the other keys.
bool IsWake(const ChartData::Key& key) { return key.code == 247 && !key.firmwareEvent; }

// A code without a name here is shown as its number, for instance a 247 that came as a firmware
// event.
std::string KeyName(const ChartData::Key& key)
{
    return key.code == 243 ? "keyboard" : key.code == 245 ? "lock key" : key.code == 246 ? "home"
                                                                                       : std::to_string(key.code);
}

// The wake key, pressed every few seconds all day, as one tick a pixel column.
void WakeTicks(std::ostringstream& svg, const ChartData& chart, const Frame& frame, double keysY)
{
    const auto& keys = chart.keys;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!IsWake(keys[i])) {
            continue;
        }
        const int column = frame.Column(keys[i].time);
        size_t last = i;
        int presses = 1;
        // Other keys in the same column are stepped over without ending the search, so wake
        // presses on both sides of one still share a tick.
        for (size_t j = i + 1; j < keys.size() && frame.Column(keys[j].time) == column; ++j) {
            if (IsWake(keys[j])) {
                last = j;
                ++presses;
            }
        }
        svg << "<path d=\"M" << Num(frame.XOf(keys[i].time)) << "," << keysY - 4
            << " l-3,7 h6 z\" fill=\"#999\"><title>";
        if (presses == 1) {
            svg << "sensor wake at " << FormatTime(keys[i].time);
        } else {
            svg << presses << " sensor wakes, " << FormatTime(keys[i].time) << " to " << FormatTime(keys[last].time);
        }
        svg << "</title></path>\n";
        // Goes on after the last wake press counted. The other keys passed on the way are not
        // lost: each layout draws them in a loop of its own.
        i = last;
    }
}

// The time axis: ticks, their labels (none across the chart's edges) and a faint line up
// through the panels from `top`.
void TimeAxis(std::ostringstream& svg, const Frame& frame, double top, double axisY)
{
    svg << "<g font-size=\"12\" fill=\"#333\">\n";
    const uint64_t step = TickStep(frame.span);
    // The first tick is the first multiple of the step at or after the begin, so that labels stay
    // round in a window: begin 12345 with step 5000 starts at 15000.
    for (uint64_t tick = (frame.begin + step - 1) / step * step; tick <= frame.end; tick += step) {
        double x = frame.XOf(tick);
        svg << "<line x1=\"" << Num(x) << "\" x2=\"" << Num(x) << "\" y1=\"" << axisY << "\" y2=\"" << axisY + 6
            << "\" stroke=\"#444\"/>\n";
        // Drawn at 6% black, so that where it crosses the panels the data stays readable.
        svg << "<line x1=\"" << Num(x) << "\" x2=\"" << Num(x) << "\" y1=\"" << top << "\" y2=\"" << axisY
            << "\" stroke=\"#000\" stroke-opacity=\"0.06\"/>\n";
        const std::string label = FormatTime(tick);
        const char* anchor = "middle";
        const std::string labelX = AnchoredX(x, TextWidth(label, 12), EDGE, WIDTH - EDGE, &anchor);
        svg << "<text x=\"" << labelX << "\" y=\"" << axisY + 20 << "\" text-anchor=\"" << anchor << "\">" << label
            << "</text>\n";
    }
    svg << "<text x=\"" << LEFT + PLOT_WIDTH / 2 << "\" y=\"" << axisY + 38
        << "\" text-anchor=\"middle\" font-size=\"13\">time (virtual, from the start of the log)</text>\n</g>\n";
}

// A legend's entries in a row, each a swatch and its name, wrapped onto a further row where
// the next would cross the right edge.
class LegendRow {
public:
    // Keeps a reference to the stream, which must outlive the row. x_ and y_ are where the next
    // entry goes, with y_ as the text's baseline.
    LegendRow(std::ostringstream& svg, double y) : svg_(svg), y_(y) {}
    // `swatch` draws the swatch at (x, baseline y) in 24 px.
    template <typename Swatch>
    void Add(const std::string& name, Swatch swatch)
    {
        // 24 units of swatch and a gap of 6 before the name; a further 14 part one entry from the
        // next.
        const double width = 30 + TextWidth(name, 12);
        // The second condition leaves an entry that is wider than a whole row at the start of its
        // row, instead of putting an empty row above it.
        if (x_ + width > WIDTH - EDGE && x_ > LEFT) {
            x_ = LEFT;
            y_ += 22;
        }
        // The swatch is drawn at once, inside Add, so a caller's lambda may capture loop variables
        // and locals by reference.
        swatch(x_, y_);
        svg_ << "<text x=\"" << Num(x_ + 30) << "\" y=\"" << y_ << "\">" << Escape(name) << "</text>\n";
        x_ += width + 14;
    }
    // The baseline of the current row; after the last entry it tells LongChart how tall the
    // picture must be.
    double Y() const { return y_; }
    void NewRow()
    {
        x_ = LEFT;
        y_ += 22;
    }

private:
    std::ostringstream& svg_;
    double x_ = LEFT;
    double y_;
};

void LineSwatch(std::ostringstream& svg, double x, double y, const char* colour)
{
    svg << "<line x1=\"" << x << "\" x2=\"" << x + 24 << "\" y1=\"" << y - 4 << "\" y2=\"" << y - 4 << "\" stroke=\""
        << colour << "\" stroke-width=\"3\"/>";
}

// The box is 18 wide with 3 on either side, which centres it in the swatch's 24 units.
void BoxSwatch(std::ostringstream& svg, double x, double y, const char* colour, double opacity)
{
    svg << "<rect x=\"" << x + 3 << "\" y=\"" << y - 11 << "\" width=\"18\" height=\"13\" fill=\"" << colour
        << "\" fill-opacity=\"" << opacity << "\"/>";
}

// Opens the root element, which the caller closes with "</svg>", and paints a white ground that
// must come before everything else. The height is a parameter because LongChart knows it only once
// its legend is laid out.
std::string SvgStart(double height)
{
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << WIDTH << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << WIDTH << " " << height << "\" font-family=\"DejaVu Sans, Arial, sans-serif\">\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    return svg.str();
}

std::string Subtitle(const std::string& text)
{
    return "<text x=\"" + Num(LEFT) + "\" y=\"54\" font-size=\"13\" fill=\"#555\">" +
           Escape(Shortened(text, WIDTH - EDGE - LEFT, 13)) + "</text>\n";
}

// The orientations a pixel column's stroke passes through, from `first` to `last` by way of
// the lowest and highest between them, each once.
std::vector<uint32_t> StrokeLevels(uint32_t first, uint32_t low, uint32_t high, uint32_t last)
{
    // The path visits the extreme beyond the start first and then the one beyond the end. From 1
    // to 2 with low 0 and high 3 it gives 1, 0, 3, 2; from 2 to 1 it gives 2, 3, 0, 1. A column in
    // which nothing changed gives one level.
    std::vector<uint32_t> levels{first};
    auto add = [&levels](uint32_t level) {
        if (levels.back() != level) {
            levels.push_back(level);
        }
    };
    if (first <= last) {
        if (low < first) add(low);
        if (high > last) add(high);
    } else {
        if (high > first) add(high);
        if (low < last) add(low);
    }
    add(last);
    return levels;
}

// The display's orientation over the chart: the changes in it, with the state just before a
// window first when the display changed at the window's very start, so that the chart shows
// that change as a step at its left edge as the timeline tells it.
std::vector<std::pair<uint64_t, uint32_t>> OrientationSteps(const ChartData& chart, const ChartNotes& notes)
{
    // A copy, since a step may be put in front and the chart's own data must stay as it is.
    std::vector<std::pair<uint64_t, uint32_t>> orientation = chart.orientation;
    if (notes.orientationBefore && !orientation.empty() && orientation.front().first == chart.beginTime &&
        orientation.front().second != *notes.orientationBefore) {
        // Both entries now carry the same time. With a window from 60000, a first entry (60000, 1)
        // and an orientation of 0 before, the list starts (60000, 0), (60000, 1): a vertical
        // stroke in the detailed chart, and no added time in the long chart's shares.
        orientation.insert(orientation.begin(), {chart.beginTime, *notes.orientationBefore});
    }
    return orientation;
}

std::string DetailedChart(const ChartData& chart, const ChartNotes& notes, const ChartTitle& title)
{
    const Frame frame = FrameOf(chart);
    const uint64_t end = frame.end;
    auto xOf = [&frame](uint64_t time) { return frame.XOf(time); };
    const double limit = AccelLimit(chart);
    // Orientation 0 lies at y = 447 and 3 at y = 557, 15 units inside the panel's frame at either
    // end.
    auto yOfOrientation = [](double orientation) { return ORIENT_TOP + 15 + (ORIENT_HEIGHT - 30) * orientation / 3; };

    std::ostringstream svg;
    svg << SvgStart(HEIGHT);
    svg << TitleText(title.clockTime.empty() ? title.text : title.text + "; " + title.clockTime);
    svg << Subtitle("acceleration reported by the sensor and the display orientation that the agent set, over "
                    "virtual time");

    // Shaded spans first, under everything else.
    const Band bands[] = {
        {&chart.sessionLocked, "#9e9e9e", "#555555", "session locked or disconnected", "locked", true},
        {&chart.rotationLock, "#ff9f1c", "#a35f00", "rotation lock on", "rotation lock", true},
        {&chart.holds, "#9467bd", "#5b3a7a", "default orientation held", "held", true},
        {&chart.asleep, "#6baed6", "#2f6a92", "sensor watch asleep", "sensor watch asleep", false},
    };
    for (const Band& band : bands) {
        for (const Interval& interval : *band.intervals) {
            double x0 = xOf(interval.begin);
            // At least one unit wide, so that a very short interval can still be seen.
            double x1 = std::max(x0 + 1, xOf(std::min(interval.end, end)));
            double top = ACCEL_TOP;
            double bottom = band.bothPanels ? AXIS_Y : ACCEL_TOP + ACCEL_HEIGHT;
            // The tooltip ends at chart.endTime rather than at the frame's end, which may have
            // been padded to a full second.
            svg << "<rect x=\"" << Num(x0) << "\" y=\"" << top << "\" width=\"" << Num(x1 - x0) << "\" height=\""
                << bottom - top << "\" fill=\"" << band.colour << "\" fill-opacity=\"0.22\"><title>" << band.name << " "
                << FormatTime(interval.begin) << " to " << FormatTime(std::min(interval.end, chart.endTime)) << " ("
                << Escape(interval.label) << ")</title></rect>\n";
            // A narrower band has its name only in the tooltip.
            if (x1 - x0 >= 46) {
                // From the band's start, or ending at the plot's right edge where it would cross it.
                const std::string label = Shortened(
                    std::string(band.shortName) + (band.intervals == &chart.holds ? ": " + interval.label : ""),
                    PLOT_WIDTH - 8, 11);
                const double width = TextWidth(label, 11);
                // The label was shortened to the plot's width less 8, so even the longest one
                // moved left still starts 4 units inside the plot.
                const double x = std::min(x0 + 4, LEFT + PLOT_WIDTH - 4 - width);
                // Each kind of band has a text line of its own, at y = 84, 97, 110 and 123 in the
                // order of `bands`, so labels of bands that overlap in time do not cover each
                // other.
                svg << "<text x=\"" << Num(x) << "\" y=\"" << ACCEL_TOP + 14 + 13 * (&band - bands)
                    << "\" font-size=\"11\" fill=\"" << band.label << "\">" << Escape(label) << "</text>\n";
            }
        }
    }

    // Frames, grid and axis labels.
    AccelAxes(svg, ACCEL_TOP, ACCEL_HEIGHT, limit, 0.5);
    svg << "<rect x=\"" << LEFT << "\" y=\"" << ORIENT_TOP << "\" width=\"" << PLOT_WIDTH << "\" height=\""
        << ORIENT_HEIGHT << "\" fill=\"none\" stroke=\"#444\"/>\n";
    svg << "<g font-size=\"12\" fill=\"#333\">\n";
    for (int orientation = 0; orientation <= 3; ++orientation) {
        double y = yOfOrientation(orientation);
        svg << "<line x1=\"" << LEFT << "\" x2=\"" << LEFT + PLOT_WIDTH << "\" y1=\"" << Num(y) << "\" y2=\"" << Num(y)
            << "\" stroke=\"#eee\"/>\n";
        svg << "<text x=\"" << LEFT - 8 << "\" y=\"" << Num(y + 4) << "\" text-anchor=\"end\">" << orientation << " "
            << OrientationName(orientation) << "</text>\n";
    }
    svg << "<text x=\"" << LEFT - 8 << "\" y=\"" << KEYS_Y + 4 << "\" text-anchor=\"end\">keys</text>\n";
    svg << "<text x=\"" << LEFT << "\" y=\"" << ORIENT_TOP - 6 << "\" font-size=\"13\">display orientation</text>\n";
    svg << "</g>\n";
    TimeAxis(svg, frame, ACCEL_TOP, AXIS_Y);
    // After the grid and the axes, so that the curves lie over their lines.
    AccelTraces(svg, chart, notes, frame, ACCEL_TOP, ACCEL_HEIGHT, limit);

    // Keys: the wake key as a small tick, the others as labels; presses of one key close together
    // share a label ("home x3"), and labels that would overlap go to a second row.
    const auto& keys = chart.keys;
    // The right end of the last label in each of the two rows; the large negative value stands for
    // an empty row.
    double lastLabelEnd[2] = {-1e9, -1e9};
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto& key = keys[i];
        double keyX = xOf(key.time);
        if (IsWake(key)) {
            continue;
        }
        std::string name = KeyName(key);
        double width = 8 + TextWidth(name, 10);
        size_t last = i;
        int presses = 1;
        // Collects the presses that share a label. Wake presses in between are ignored, while
        // another key, or a distance from the last press wider than a single label, ends the
        // group. "home" is 8 + 4 * 6.5 = 34 wide, so presses at x = 200, 230 and 260 join as "home
        // x3", centred on 230.
        for (size_t j = i + 1; j < keys.size(); ++j) {
            if (IsWake(keys[j])) {
                continue;
            }
            if (keys[j].code != key.code || keys[j].firmwareEvent != key.firmwareEvent ||
                xOf(keys[j].time) - xOf(keys[last].time) > width) {
                break;
            }
            last = j;
            ++presses;
        }
        if (presses > 1) {
            name += " x" + std::to_string(presses);
            // The count makes the label longer, and the placing below needs its new width.
            width = 8 + TextWidth(name, 10);
        }
        // Centred on the presses, but not across the chart's right edge.
        double centre = std::min((keyX + xOf(keys[last].time)) / 2, WIDTH - EDGE - width / 2);
        // The upper row is taken when the label starts at least 2 units after the last one there,
        // else the lower row.
        int row = centre - width / 2 >= lastLabelEnd[0] + 2 ? 0 : 1;
        lastLabelEnd[row] = centre + width / 2;
        double y = KEYS_Y - 16 + row * 17;
        const char* colour = key.firmwareEvent ? "#8c564b" : "#333333";
        svg << "<g><title>" << (key.firmwareEvent ? "firmware event " : "hotkey ") << key.code << " at "
            << FormatTime(key.time) << "</title><rect x=\"" << Num(centre - width / 2) << "\" y=\"" << Num(y)
            << "\" width=\"" << Num(width) << "\" height=\"15\" rx=\"4\" fill=\"#fff\" stroke=\"" << colour
            << "\"/><text x=\"" << Num(centre) << "\" y=\"" << Num(y + 11)
            << "\" font-size=\"10\" text-anchor=\"middle\" fill=\"" << colour << "\">" << Escape(name)
            << "</text></g>\n";
        // Every press in the group is covered by this label; wake presses skipped on the way are
        // drawn by WakeTicks.
        i = last;
    }
    WakeTicks(svg, chart, frame, KEYS_Y);

    // The display orientation as steps, and a mark at each rotation the agent made.
    // Changes within one pixel column are drawn as one vertical stroke over every orientation
    // they passed through, and the rotations in it as one mark that counts them.
    svg << "<polyline fill=\"none\" stroke=\"#111\" stroke-width=\"2.5\" points=\"";
    const auto orientation = OrientationSteps(chart, notes);
    for (size_t i = 0; i < orientation.size();) {
        const int column = frame.Column(orientation[i].first);
        const double x = xOf(orientation[i].first);
        uint32_t low = orientation[i].second, high = orientation[i].second;
        size_t j = i;
        while (j < orientation.size() && frame.Column(orientation[j].first) == column) {
            low = std::min(low, orientation[j].second);
            high = std::max(high, orientation[j].second);
            ++j;
        }
        // The stroke starts at the level where the line stood before this column, or at the first
        // level of all for the first column.
        const uint32_t first = i > 0 ? orientation[i - 1].second : orientation[i].second;
        const uint32_t last = orientation[j - 1].second;
        // The level carried in may lie outside those seen in the column, so it widens both bounds:
        // coming from 3 into a column with 0 and then 1, the stroke passes 3, 0, 1.
        for (uint32_t level : StrokeLevels(first, std::min(low, first), std::max(high, first), last)) {
            // All points of a column share one x, which makes the stroke vertical. The next column
            // begins at this one's last level, which draws the horizontal part between them.
            svg << Num(x) << "," << Num(yOfOrientation(level)) << " ";
        }
        i = j;
    }
    if (!orientation.empty()) {
        // Carries the last orientation on to the right edge. Without any orientation the polyline
        // stays empty and draws nothing.
        svg << Num(xOf(end)) << "," << Num(yOfOrientation(orientation.back().second));
    }
    svg << "\"/>\n";
    const auto& rotations = chart.rotations;
    for (size_t i = 0; i < rotations.size();) {
        const int column = frame.Column(rotations[i]);
        size_t j = i;
        while (j < rotations.size() && frame.Column(rotations[j]) == column) {
            ++j;
        }
        double x = xOf(rotations[i]);
        svg << "<path d=\"M" << Num(x - 5) << "," << ORIENT_TOP + 2 << " h10 l-5,8 z\" fill=\"#111\"><title>";
        if (j - i == 1) {
            svg << "rotation at " << FormatTime(rotations[i]);
        } else {
            svg << j - i << " rotations, " << FormatTime(rotations[i]) << " to " << FormatTime(rotations[j - 1]);
        }
        svg << "</title></path>\n";
        i = j;
    }

    // Legend.
    svg << "<g font-size=\"12\" fill=\"#222\">\n";
    LegendRow legend(svg, LEGEND_Y);
    for (int axis = 0; axis < 3; ++axis) {
        legend.Add(AXIS_NAMES[axis], [&](double x, double y) { LineSwatch(svg, x, y, AXIS_COLOURS[axis]); });
    }
    legend.Add("orientation (marks: rotations)", [&](double x, double y) { LineSwatch(svg, x, y, "#111"); });
    const std::pair<const char*, const char*> keyKinds[] = {{"#333333", "hotkey broadcast"},
                                                            {"#8c564b", "firmware event (lock screen)"}};
    for (const auto& [colour, name] : keyKinds) {
        // `colour = colour` makes a copy with a name of its own, because a C++17 lambda cannot
        // capture a structured binding directly.
        legend.Add(name, [&svg, colour = colour](double x, double y) {
            svg << "<rect x=\"" << x + 3 << "\" y=\"" << y - 11
                << "\" width=\"18\" height=\"13\" rx=\"3\" fill=\"#fff\" "
                << "stroke=\"" << colour << "\"/>";
        });
    }
    legend.Add("sensor-wake key", [&](double x, double y) {
        svg << "<path d=\"M" << x + 12 << "," << y - 10 << " l-4,9 h8 z\" fill=\"#999\"/>";
    });
    legend.NewRow();
    for (const Band& band : bands) {
        legend.Add(band.name, [&](double x, double y) { BoxSwatch(svg, x, y, band.colour, 0.35); });
    }
    svg << "</g>\n</svg>\n";
    return svg.str();
}

// 1, 2, 3, 4, 5, 6, 8, 10, 15, 20, 25, 30, 40, ...: the least at or above `value`.
uint64_t NiceCeiling(uint64_t value)
{
    // The steps are ten times their value, so that 1.5 and 2.5 stay integers; at scale 1 those two
    // are not whole and are skipped. A value of 7 gives 8, 9 finds nothing up to 8 and gives 10 at
    // the next scale, and 11 gives 15.
    for (uint64_t scale = 1;; scale *= 10) {
        for (uint64_t step : {10, 15, 20, 25, 30, 40, 50, 60, 80}) {
            if (step * scale % 10 == 0 && step * scale / 10 >= value) {
                return step * scale / 10;
            }
        }
    }
}

std::string Percent(double share)
{
    // Rounding would turn a small share into "0%", as if it had not occurred: 0.004 reads "<1%".
    // The "<" means that the result must be escaped before it goes into the SVG.
    if (share > 0 && share < 0.005) {
        return "<1%";
    }
    char text[16];
    std::snprintf(text, sizeof(text), "%.0f%%", share * 100);
    return text;
}

// Expects whole minutes, more than one, as ChartInterval returns: 300000 reads "5 minutes".
std::string IntervalWords(uint64_t interval) { return std::to_string(interval / 60000) + " minutes"; }

// One line of the left margin's label, ending at the plot.
std::string MarginText(double y, const std::string& text, double fontSize = 12)
{
    return "<text x=\"" + Num(LEFT - 8) + "\" y=\"" + Num(y) + "\" font-size=\"" + Num(fontSize) +
           "\" text-anchor=\"end\" fill=\"#333\">" + Escape(text) + "</text>\n";
}

// One row of LongChart's state lanes. The intervals are borrowed from the chart or its notes,
// which must outlive it.
struct Lane {
    const std::vector<Interval>* intervals;
    const char* colour;
    const char* labelColour;
    const char* name;       // in the tooltip
    const char* laneName;   // in the margin
    bool labelled;          // its intervals' labels say more than the lane's name
};

std::string LongChart(const ChartData& chart, const ChartNotes& notes, const ChartTitle& title)
{
    const Frame frame = FrameOf(chart);
    const uint64_t begin = frame.begin, end = frame.end;
    auto xOf = [&frame](uint64_t time) { return frame.XOf(time); };
    const uint64_t interval = ChartInterval(frame.span);
    const double limit = AccelLimit(chart);

    // The opening tag is missing from this stream on purpose: its height depends on how many rows
    // the legend takes, so it is put in front at the very end.
    std::ostringstream svg;
    std::string heading = title.text + ", " + FormatTime(begin) + " to " + FormatTime(chart.endTime) + " (" +
                          SpanWords(chart.endTime - begin) + ")";
    if (!title.clockTime.empty()) {
        heading += "; " + title.clockTime;
    }
    svg << TitleText(heading);
    svg << Subtitle("rotations and the share of time in each orientation per " + IntervalWords(interval) +
                    "; refused requests; what kept the display still");

    // The states, one lane each, shaded faintly over the acceleration too.
    const Lane lanes[] = {
        {&chart.rotationLock, "#ff9f1c", "#6b3e00", "rotation lock on", "rotation lock", false},
        {&chart.holds, "#9467bd", "#ffffff", "default orientation held", "held", true},
        {&chart.sessionLocked, "#9e9e9e", "#ffffff", "session locked or disconnected", "session locked", true},
        {&chart.asleep, "#6baed6", "#123d5c", "sensor watch asleep", "sensor watch asleep", false},
        {&notes.sensorGone, "#e377c2", "#5c1747", "accelerometer gone", "sensor gone", false},
    };
    // Drawn before the acceleration grid and curves, so that the shading lies beneath them.
    for (const Lane& lane : lanes) {
        for (const Interval& span : *lane.intervals) {
            const double x0 = xOf(span.begin);
            const double x1 = std::max(x0 + 1, xOf(std::min(span.end, end)));
            svg << "<rect x=\"" << Num(x0) << "\" y=\"" << ACCEL_TOP << "\" width=\"" << Num(x1 - x0) << "\" height=\""
                << LONG_ACCEL_HEIGHT << "\" fill=\"" << lane.colour << "\" fill-opacity=\"0.15\"/>\n";
        }
    }
    // This panel is 180 units high against the detailed chart's 300, so above 2 g the grid lines
    // are set 1 g apart.
    AccelAxes(svg, ACCEL_TOP, LONG_ACCEL_HEIGHT, limit, limit > 2 ? 1.0 : 0.5);
    AccelTraces(svg, chart, notes, frame, ACCEL_TOP, LONG_ACCEL_HEIGHT, limit);

    svg << "<rect x=\"" << LEFT << "\" y=\"" << LANES_TOP << "\" width=\"" << PLOT_WIDTH << "\" height=\""
        << LANES * LANE_HEIGHT << "\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
    for (const Lane& lane : lanes) {
        // The lane's index in the array, from its address, gives its row.
        const double top = LANES_TOP + LANE_HEIGHT * static_cast<double>(&lane - lanes);
        svg << MarginText(top + 11, lane.laneName, 11);
        for (const Interval& span : *lane.intervals) {
            // Texts use the end of the data, shapes the end of the frame, which may be later.
            const uint64_t spanEnd = std::min(span.end, chart.endTime);
            const double x0 = xOf(span.begin);
            const double x1 = std::max(x0 + 1, xOf(std::min(span.end, end)));
            svg << "<rect x=\"" << Num(x0) << "\" y=\"" << top + 2 << "\" width=\"" << Num(x1 - x0) << "\" height=\""
                << LANE_HEIGHT - 3 << "\" fill=\"" << lane.colour << "\" fill-opacity=\"0.8\"><title>" << lane.name
                << " " << FormatTime(std::max(span.begin, begin)) << " to " << FormatTime(spanEnd) << " ("
                << Escape(span.label) << ")</title></rect>\n";
            // Inside the band where it fits: who held or locked, else how long it lasted.
            const uint64_t lasted = spanEnd - std::min(spanEnd, std::max(span.begin, begin));
            // `lasted` counts only the part inside the chart, and its inner minimum keeps the
            // subtraction from wrapping when a span begins after the end. A stay of 90000 ms reads
            // "2 minutes"; one under a minute gets no text.
            const std::string label = lane.labelled ? span.label : lasted >= 60000 ? SpanWords(lasted) : "";
            // Needs 3 units free on either side of the text; otherwise the tooltip alone tells it.
            if (!label.empty() && TextWidth(label, 10) + 6 <= x1 - x0) {
                svg << "<text x=\"" << Num(x0 + 3) << "\" y=\"" << top + 11 << "\" font-size=\"10\" fill=\""
                    << lane.labelColour << "\">" << Escape(label) << "</text>\n";
            }
        }
    }

    // Keys: the wake key's ticks, and one mark a pixel column for the other keys.
    svg << MarginText(LONG_KEYS_Y + 4, "keys");
    const auto& keys = chart.keys;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (IsWake(keys[i])) {
            continue;
        }
        // Unlike in the detailed chart, different keys in one column share a mark; its colour is
        // that of the first of them.
        const int column = frame.Column(keys[i].time);
        size_t last = i;
        int presses = 1;
        for (size_t j = i + 1; j < keys.size() && frame.Column(keys[j].time) == column; ++j) {
            if (!IsWake(keys[j])) {
                last = j;
                ++presses;
            }
        }
        const char* colour = keys[i].firmwareEvent ? "#8c564b" : "#333333";
        svg << "<rect x=\"" << Num(xOf(keys[i].time) - 2.5) << "\" y=\"" << LONG_KEYS_Y - 14
            << "\" width=\"5\" height=\"9\" fill=\"" << colour << "\"><title>";
        if (presses == 1) {
            svg << (keys[i].firmwareEvent ? "firmware event " : "hotkey ") << keys[i].code << " at "
                << FormatTime(keys[i].time);
        } else {
            svg << presses << " keys, " << FormatTime(keys[i].time) << " to " << FormatTime(keys[last].time);
        }
        svg << "</title></rect>\n";
        i = last;
    }
    WakeTicks(svg, chart, frame, LONG_KEYS_Y);

    // Rotations per interval. The intervals lie on multiples of their length from the start of
    // the log; the first and the last may be cut by the span.
    struct Slot {
        // The part of the interval that lies within the chart: `from` belongs to it, `to` to the
        // next slot.
        uint64_t from, to;
        size_t rotations = 0, refused = 0;
        uint64_t firstRotation = 0, lastRotation = 0;
        // Milliseconds spent in each orientation, by its number.
        uint64_t time[4] = {};
    };
    std::vector<Slot> slots;
    // With begin 1000000 and an interval of 300000 the first multiple is 900000, so the first slot
    // runs from 1000000 to 1200000. The frame is at least a second long, so there is always one
    // slot, which slotOf needs for its upper bound.
    for (uint64_t at = begin / interval * interval; at < end; at += interval) {
        slots.push_back({std::max(at, begin), std::min(at + interval, end)});
    }
    auto slotOf = [&](uint64_t time) {
        const uint64_t clamped = std::min(std::max(time, begin), end);
        // Counted from the uncut start of the first slot: in the same example 1250000 gives
        // (1250000 - 900000) / 300000 = 1. A time equal to `end` can come out one past the last
        // slot, hence the minimum below.
        const uint64_t index = (clamped - begin / interval * interval) / interval;
        return std::min<size_t>(static_cast<size_t>(index), slots.size() - 1);
    };
    for (uint64_t rotation : chart.rotations) {
        Slot& slot = slots[slotOf(rotation)];
        // The first and last rotation for the tooltip come from the list's order, so it must be
        // sorted by time.
        if (slot.rotations++ == 0) {
            slot.firstRotation = rotation;
        }
        slot.lastRotation = rotation;
    }
    // Time in each orientation, spread over the intervals.
    const auto orientation = OrientationSteps(chart, notes);
    uint64_t totals[4] = {};
    for (size_t i = 0; i < orientation.size(); ++i) {
        const uint32_t shown = orientation[i].second;
        // Time before the first known orientation is counted for none, so the shares can add up to
        // less than the whole.
        uint64_t from = std::max(orientation[i].first, begin);
        // Each orientation lasts until the next entry, the last one until the end of the frame.
        const uint64_t to = i + 1 < orientation.size() ? std::min(orientation[i + 1].first, end) : end;
        // Only 0 to 3 have a place in the arrays; any other value would write beyond them.
        if (shown >= 4) {
            continue;
        }
        // Divides the stay at the slots' borders: 1100000 to 1300000 with a border at 1200000 adds
        // 100000 to each of two slots.
        while (from < to) {
            Slot& slot = slots[slotOf(from)];
            const uint64_t until = std::min(to, slot.to);
            // A piece without length would leave `from` where it is and the loop would never end.
            if (until <= from) {
                break;
            }
            slot.time[shown] += until - from;
            totals[shown] += until - from;
            from = until;
        }
    }

    // Starts at 1, so that the scale is never 0 where it is divided by, even without any rotation.
    size_t most = 1;
    for (const Slot& slot : slots) {
        most = std::max(most, slot.rotations);
    }
    const uint64_t scale = NiceCeiling(most);
    const double barsTop = ROT_TOP + 12;   // room for the tallest bar's count
    const double bottom = ROT_TOP + ROT_HEIGHT;
    svg << "<rect x=\"" << LEFT << "\" y=\"" << ROT_TOP << "\" width=\"" << PLOT_WIDTH << "\" height=\"" << ROT_HEIGHT
        << "\" fill=\"none\" stroke=\"#444\"/>\n";
    // The lower line lies at half the scale in whole numbers, so for a scale of 5 it marks 2.
    for (uint64_t level : {scale / 2, scale}) {
        const double y = bottom - (bottom - barsTop) * static_cast<double>(level) / static_cast<double>(scale);
        svg << "<line x1=\"" << LEFT << "\" x2=\"" << LEFT + PLOT_WIDTH << "\" y1=\"" << Num(y) << "\" y2=\"" << Num(y)
            << "\" stroke=\"#ddd\"/>\n";
    }
    svg << MarginText(barsTop + 4, std::to_string(scale)) << MarginText(bottom, "0");
    svg << MarginText(ROT_TOP + ROT_HEIGHT / 2 - 2, "rotations per") << MarginText(ROT_TOP + ROT_HEIGHT / 2 + 13,
                                                                                   IntervalWords(interval));
    for (const Slot& slot : slots) {
        if (slot.rotations == 0) {
            continue;
        }
        const double x0 = xOf(slot.from), x1 = xOf(slot.to);
        // Neighbouring bars are kept apart by a unit on each side, except where the slots are too
        // narrow to spare it.
        const double gap = x1 - x0 > 4 ? 1 : 0;
        // The tallest bars may use 98 units: on a scale of 20, 15 rotations are 73.5 high.
        const double height = (bottom - barsTop) * static_cast<double>(slot.rotations) / static_cast<double>(scale);
        svg << "<rect x=\"" << Num(x0 + gap) << "\" y=\"" << Num(bottom - height) << "\" width=\""
            << Num(std::max(1.0, x1 - x0 - 2 * gap)) << "\" height=\"" << Num(height) << "\" fill=\"#333\"><title>";
        if (slot.rotations == 1) {
            svg << "rotation at " << FormatTime(slot.firstRotation);
        } else {
            svg << slot.rotations << " rotations, " << FormatTime(slot.firstRotation) << " to "
                << FormatTime(slot.lastRotation);
        }
        svg << "</title></rect>\n";
        const std::string count = std::to_string(slot.rotations);
        // The count is drawn only where the slot is wide enough. In a chart of one day a 10-minute
        // slot is 1010 / 144 = 7.0 wide, less than the 7.85 that one digit needs, so the counts
        // are left to the tooltips.
        if (TextWidth(count, 9) + 2 <= x1 - x0) {
            svg << "<text x=\"" << Num((x0 + x1) / 2) << "\" y=\"" << Num(bottom - height - 2)
                << "\" font-size=\"9\" text-anchor=\"middle\" fill=\"#333\">" << count << "</text>\n";
        }
    }

    // The requests given up, one mark a pixel column.
    svg << MarginText(REFUSED_Y + 4, "refused requests");
    svg << "<line x1=\"" << LEFT << "\" x2=\"" << LEFT + PLOT_WIDTH << "\" y1=\"" << REFUSED_Y << "\" y2=\""
        << REFUSED_Y << "\" stroke=\"#eee\"/>\n";
    const auto& refused = notes.refused;
    // The mark stands at the first request of its column, and the tooltip gives the number and the
    // times of all of them.
    for (size_t i = 0; i < refused.size();) {
        const int column = frame.Column(refused[i]);
        size_t j = i;
        while (j < refused.size() && frame.Column(refused[j]) == column) {
            ++j;
        }
        const double x = xOf(refused[i]);
        svg << "<path d=\"M" << Num(x - 3) << "," << REFUSED_Y - 4 << " l6,8 m0,-8 l-6,8\" stroke=\"" << REFUSED_COLOUR
            << "\" stroke-width=\"1.5\"><title>";
        if (j - i == 1) {
            svg << "refused request at " << FormatTime(refused[i]);
        } else {
            svg << j - i << " refused requests, " << FormatTime(refused[i]) << " to " << FormatTime(refused[j - 1]);
        }
        svg << "</title></path>\n";
        i = j;
    }

    // The share of each interval's time in each orientation, stacked in the orientations' order.
    svg << MarginText(SHARE_TOP + SHARE_HEIGHT / 2 - 2, "time in each") << MarginText(SHARE_TOP + SHARE_HEIGHT / 2 + 13,
                                                                                     "orientation");
    svg << "<rect x=\"" << LEFT << "\" y=\"" << SHARE_TOP << "\" width=\"" << PLOT_WIDTH << "\" height=\""
        << SHARE_HEIGHT << "\" fill=\"none\" stroke=\"#444\"/>\n";
    for (const Slot& slot : slots) {
        const double x0 = xOf(slot.from), x1 = xOf(slot.to);
        // The slot's own length, not the nominal interval, so a first or last slot cut short by
        // the span still fills the full height.
        const double length = static_cast<double>(slot.to - slot.from);
        if (length <= 0) {
            continue;
        }
        svg << "<g><title>" << FormatTime(slot.from) << " to " << FormatTime(slot.to);
        const char* separator = ", ";
        for (int shown = 0; shown < 4; ++shown) {
            if (slot.time[shown] != 0) {
                // Escaped because Percent can return "<1%".
                svg << separator << OrientationName(shown) << " "
                    << Escape(Percent(static_cast<double>(slot.time[shown]) / length));
                separator = ", ";
            }
        }
        svg << "</title>";
        double y = SHARE_TOP;
        for (int shown = 0; shown < 4; ++shown) {
            const double height = SHARE_HEIGHT * static_cast<double>(slot.time[shown]) / length;
            if (height > 0) {
                svg << "<rect x=\"" << Num(x0) << "\" y=\"" << Num(y) << "\" width=\"" << Num(std::max(1.0, x1 - x0))
                    << "\" height=\"" << Num(height) << "\" fill=\"" << ORIENTATION_COLOURS[shown] << "\"/>";
            }
            // Each piece starts where the one before ended, with orientation 0 on top: a 40% share
            // takes 28 of the 70 units.
            y += height;
        }
        svg << "</g>\n";
    }
    TimeAxis(svg, frame, ACCEL_TOP, LONG_AXIS_Y);

    // Legend, with each orientation's share of the whole span.
    svg << "<g font-size=\"12\" fill=\"#222\">\n";
    LegendRow legend(svg, LONG_LEGEND_Y);
    for (int axis = 0; axis < 3; ++axis) {
        legend.Add(AXIS_NAMES[axis], [&](double x, double y) { LineSwatch(svg, x, y, AXIS_COLOURS[axis]); });
    }
    legend.Add("rotations per " + IntervalWords(interval),
               [&](double x, double y) { BoxSwatch(svg, x, y, "#333", 1); });
    legend.Add("refused request", [&](double x, double y) {
        svg << "<path d=\"M" << x + 8 << "," << y - 9 << " l8,9 m0,-9 l-8,9\" stroke=\"" << REFUSED_COLOUR
            << "\" stroke-width=\"1.5\"/>";
    });
    legend.Add("hotkey or firmware key", [&](double x, double y) {
        svg << "<rect x=\"" << x + 9 << "\" y=\"" << y - 11 << "\" width=\"5\" height=\"9\" fill=\"#333\"/>";
    });
    legend.Add("sensor-wake key", [&](double x, double y) {
        svg << "<path d=\"M" << x + 12 << "," << y - 10 << " l-4,9 h8 z\" fill=\"#999\"/>";
    });
    legend.NewRow();
    // The length of the frame, at least 1000, so the shares below never divide by zero.
    const double whole = static_cast<double>(end - begin);
    for (int shown = 0; shown < 4; ++shown) {
        legend.Add(std::to_string(shown) + " " + OrientationName(shown) + " " +
                       Percent(static_cast<double>(totals[shown]) / whole),
                   [&](double x, double y) { BoxSwatch(svg, x, y, ORIENTATION_COLOURS[shown], 1); });
    }
    svg << "</g>\n</svg>\n";
    // Now the legend's last baseline is known, and the picture ends 16 units below it, however
    // many rows were needed.
    return SvgStart(legend.Y() + 16) + svg.str();
}

// A number or a string of one of the line's JSON fields, as written there; empty when absent.
std::string Field(const std::string& json, const char* key)
{
    // Matches the quoted key directly followed by its colon, so it expects JSON without a space
    // there. The first match in the line counts, at whatever depth it stands.
    const std::string name = std::string("\"") + key + "\":";
    const size_t at = json.find(name);
    if (at == std::string::npos) {
        return {};
    }
    size_t from = at + name.size();
    if (from < json.size() && json[from] == '"') {
        size_t to = from + 1;
        while (to < json.size() && json[to] != '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. The result keeps its escapes.
            to += json[to] == '\\' ? 2 : 1;
        }
        // A backslash at the very end can carry `to` past the text, and an unclosed string ends
        // with the line; the minimum covers both.
        return json.substr(from + 1, std::min(to, json.size()) - from - 1);
    }
    // Numbers, true, false and null run to the next comma or closing brace. A nested object or
    // array would be cut at its first one.
    size_t to = json.find_first_of(",}", from);
    return json.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::optional<int64_t> NumberField(const std::string& json, const char* key)
{
    const std::string text = Field(json, key);
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // No digit was read, as for null or a word. Text after the digits is ignored, so "12.7" gives
    // 12.
    if (end == text.c_str()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// The length in milliseconds of one slot in the long chart: five minutes up to six times the
// detailed chart's longest span, ten beyond that. Other lengths must stay whole minutes for
// IntervalWords.
uint64_t ChartInterval(uint64_t span) { return span <= 6 * DETAILED_CHART_SPAN ? 300000 : 600000; }

// Takes one log line; the lines must come in time order, as refused times and absences are
// appended in the order seen.
void ChartNoteTaker::Observe(const Line& line)
{
    const std::string& json = line.json;
    const std::string event = Field(json, "event");
    const uint64_t time = line.time;
    if (event == "state") {
        if (auto orientation = NumberField(json, "orientation")) {
            // Each state line replaces the one before, so the value is that of the last state line
            // observed.
            notes_.orientationBefore = static_cast<uint32_t>(*orientation);
        }
    } else if (event == "debounce") {
        // Every listed request has one outcome line: those that the summary counts as not
        // rotated for a reason other than the display being there already are refused.
        const std::string outcome = Field(json, "outcome");
        if (outcome == "superseded" || outcome == "held" || outcome == "dropped" ||
            Field(json, "rotation_locked") == "true") {
            notes_.refused.push_back(time);
        }
    }
    // The accelerometer's absence: from its leave (or the first report that found it gone) to
    // its arrival.
    auto& gone = notes_.sensorGone;
    // An absence whose end is not known yet carries UINT64_MAX, and only the last one can be open.
    const bool open = !gone.empty() && gone.back().end == UINT64_MAX;
    const bool leaves = (event == "input" && Field(json, "input") == "sensor" && Field(json, "change") == "leave") ||
                        (event == "sensor" && Field(json, "state") == "absent");
    const bool arrives = event == "input" && Field(json, "input") == "sensor" && Field(json, "change") == "arrive";
    // Further reports of the absence while one is open change nothing, so it keeps its earliest
    // time.
    if (leaves && !open) {
        gone.push_back({time, UINT64_MAX, "gone"});
    } else if (arrives) {
        if (open) {
            // If the sensor never returns the end stays at UINT64_MAX, which Frame clamps to the
            // chart's right edge.
            gone.back().end = time;
        } else if (!sensorSeen_) {
            gone.push_back({0, time, "gone"});   // gone since before the lines began
        }
    }
    // Set last, since the branch above asks whether an earlier line spoke of the sensor. A first
    // arrival at 5000 adds an absence from 0 to 5000; another at 9000 with no leave between adds
    // none.
    sensorSeen_ = sensorSeen_ || leaves || arrives;
}

std::string RenderChart(const ChartData& chart, const ChartNotes& notes, const ChartTitle& title)
{
    // Decided on the frame's span, which is never below a second, and a span of exactly the limit
    // still gets the detailed chart.
    if (FrameOf(chart).span <= DETAILED_CHART_SPAN) {
        return DetailedChart(chart, notes, title);
    }
    return LongChart(chart, notes, title);
}

std::string RenderChart(const ChartData& chart, const std::string& title)
{
    // Without notes there are no refused requests, no sensor gaps and no orientation from before
    // the window, and the title carries no clock time.
    return RenderChart(chart, ChartNotes{}, ChartTitle{title, {}});
}

}  // namespace replay
