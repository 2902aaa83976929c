/*
 * Turns the data of one replayed run into a single SVG document, returned as text. RenderChart
 * first fixes the mappings from time to x and from acceleration or orientation to y, then appends
 * the layers in painting order: shaded spans, frames and grid, acceleration curves, keys, the
 * orientation line, rotation marks and legend. Curves, wake ticks, orientation changes and
 * rotations are thinned to whole pixel columns by walking neighbouring entries, so those lists
 * must be in time order. The helpers above it format coordinates, escape text and choose the
 * spacing of the time ticks.
 */
#include "replay/Chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace replay {

namespace {

// The vertical positions build on one another from top to bottom, so a taller panel moves all that
// lies below it: with these values KEYS_Y is 392, ORIENT_TOP 432, AXIS_Y 572, LEGEND_Y 627 and
// HEIGHT 672. PLOT_WIDTH comes to 1020.
constexpr double WIDTH = 1200;
constexpr double LEFT = 150;    // room for the orientation names
constexpr double RIGHT = 30;
constexpr double PLOT_WIDTH = WIDTH - LEFT - RIGHT;
constexpr double ACCEL_TOP = 70;
constexpr double ACCEL_HEIGHT = 300;
constexpr double KEYS_Y = ACCEL_TOP + ACCEL_HEIGHT + 22;
constexpr double ORIENT_TOP = ACCEL_TOP + ACCEL_HEIGHT + 62;
constexpr double ORIENT_HEIGHT = 140;
constexpr double AXIS_Y = ORIENT_TOP + ORIENT_HEIGHT;
constexpr double LEGEND_Y = AXIS_Y + 55;
constexpr double HEIGHT = LEGEND_Y + 45;

// Indexed by axis number, as is AXIS_NAMES. The order must match the choice of x, y and z in the
// curve loop, or the legend would name the wrong curve.
const char* const AXIS_COLOURS[] = {"#d62728", "#2ca02c", "#1f77b4"};
const char* const AXIS_NAMES[] = {"X", "Y", "Z"};

struct Band {
    // Points into the ChartData being drawn and owns nothing. Its address also tells the drawing
    // loop which band it has, so it must stay a pointer to the chart's own list.
    const std::vector<Interval>* intervals;
    const char* colour;
    const char* label;   // colour of its label
    const char* name;
    const char* shortName;
    // True shades down through the orientation panel as well, false only the acceleration panel.
    bool bothPanels;
};

// One decimal is a tenth of a pixel, which keeps the long point lists short: 412.3456 becomes
// 412.3.
std::string Num(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

// Makes text fit for element content and for attributes in double quotes. Each input character is
// handled once, so the ampersands it adds are not escaped again. Bytes outside these four pass
// unchanged, which keeps UTF-8 sequences whole.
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

// Returns the smallest listed step that fits into the span at most ten times, by integer division.
// A span of 60000 gives 12 at step 5000, which is too many, and 6 at step 10000, which is taken.
// The list must stay in ascending order for the first match to be the smallest.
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
    // Reached only by spans of eleven or more of the largest step. The number of ticks then grows
    // with the span.
    return 86400000;
}

}  // namespace

// Empty lists are fine: the frames, axes and legend are still drawn. SVG paints in document order,
// so moving a block here changes what covers what.
std::string RenderChart(const ChartData& chart, const std::string& title)
{
    // The chart runs from its begin (0, or the start of a window) to its end.
    const uint64_t begin = std::min(chart.beginTime, chart.endTime);
    // At least 1000, so that xOf never divides by zero and an empty or very short log still gets a
    // usable axis. The axis may therefore end later than chart.endTime.
    const uint64_t span = std::max<uint64_t>(chart.endTime - begin, 1000);
    const uint64_t end = begin + span;
    // Times outside the window are pinned to its edges, so nothing is drawn beyond the plot. The
    // comparison with begin comes before the subtraction, which would wrap around for an earlier
    // unsigned time. With begin 0 and span 60000, time 15000 gives 150 + 1020 / 4 = 405.
    auto xOf = [begin, span](uint64_t time) {
        const uint64_t clamped = std::min(std::max(time, begin), begin + span);
        return LEFT + PLOT_WIDTH * static_cast<double>(clamped - begin) / static_cast<double>(span);
    };

    // The smallest scale is 1.5 either way, so a device at rest does not fill the panel with
    // noise. Larger readings widen it evenly on both sides, which keeps zero in the middle.
    double limit = 1.5;
    for (const auto& sample : chart.samples) {
        limit = std::max({limit, std::fabs(static_cast<double>(sample.x)), std::fabs(static_cast<double>(sample.y)),
                          std::fabs(static_cast<double>(sample.z))});
    }
    // Rounded up to the next half, so that the grid, which steps by 0.5 from -limit, meets both
    // zero and the top edge: a peak of 1.62 gives ceil(3.24) / 2 = 2.0.
    limit = std::ceil(limit * 2) / 2;
    auto yOfAccel = [limit](double g) { return ACCEL_TOP + ACCEL_HEIGHT * (limit - g) / (2 * limit); };
    // Orientation 0 lies 15 pixels below the top of its panel and 3 lies 15 above the bottom, at
    // 447 and 557. Values are expected in 0 to 3, since larger ones would fall outside the panel.
    auto yOfOrientation = [](double orientation) { return ORIENT_TOP + 15 + (ORIENT_HEIGHT - 30) * orientation / 3; };

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << WIDTH << "\" height=\"" << HEIGHT
        << "\" viewBox=\"0 0 " << WIDTH << " " << HEIGHT << "\" font-family=\"DejaVu Sans, Arial, sans-serif\">\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg << "<text x=\"" << LEFT << "\" y=\"32\" font-size=\"20\" font-weight=\"bold\">" << Escape(title) << "</text>\n";
    svg << "<text x=\"" << LEFT << "\" y=\"54\" font-size=\"13\" fill=\"#555\">acceleration reported by the sensor "
        << "and the display orientation that the agent set, over virtual time</text>\n";

    // Shaded spans first, under everything else.
    const Band bands[] = {
        {&chart.sessionLocked, "#9e9e9e", "#555555", "session locked or disconnected", "locked", true},
        {&chart.rotationLock, "#ff9f1c", "#a35f00", "rotation lock on", "rotation lock", true},
        {&chart.holds, "#9467bd", "#5b3a7a", "default orientation held", "held", true},
        {&chart.asleep, "#6baed6", "#2f6a92", "sensor watch asleep", "sensor watch asleep", false},
    };
    // Must iterate by reference: the label's row is computed from the element's position in the
    // array.
    for (const Band& band : bands) {
        for (const Interval& interval : *band.intervals) {
            double x0 = xOf(interval.begin);
            // An interval that runs past the axis is cut at its end, and a very short one is still
            // one pixel wide so that it can be seen.
            double x1 = std::max(x0 + 1, xOf(std::min(interval.end, end)));
            double top = ACCEL_TOP;
            double bottom = band.bothPanels ? AXIS_Y : ACCEL_TOP + ACCEL_HEIGHT;
            svg << "<rect x=\"" << Num(x0) << "\" y=\"" << top << "\" width=\"" << Num(x1 - x0) << "\" height=\""
                << bottom - top << "\" fill=\"" << band.colour << "\" fill-opacity=\"0.22\"><title>" << band.name << " "
                << FormatTime(interval.begin) << " to " << FormatTime(std::min(interval.end, chart.endTime)) << " ("
                << Escape(interval.label) << ")</title></rect>\n";
            // Narrower spans have no room for a label and keep only the tooltip. Each band writes
            // on a line of its own, 13 pixels apart, so labels of overlapping bands do not cover
            // each other.
            if (x1 - x0 >= 46) {
                svg << "<text x=\"" << Num(x0 + 4) << "\" y=\"" << ACCEL_TOP + 14 + 13 * (&band - bands)
                    << "\" font-size=\"11\" fill=\"" << band.label << "\">" << Escape(band.shortName)
                    << (band.intervals == &chart.holds ? ": " + Escape(interval.label) : std::string()) << "</text>\n";
            }
        }
    }

    // Frames, grid and axis labels.
    svg << "<g stroke=\"#444\" fill=\"none\">\n";
    // The enclosing group sets no fill, so the shaded spans already painted stay visible inside
    // the frames.
    svg << "<rect x=\"" << LEFT << "\" y=\"" << ACCEL_TOP << "\" width=\"" << PLOT_WIDTH << "\" height=\"" << ACCEL_HEIGHT
        << "\"/>\n";
    svg << "<rect x=\"" << LEFT << "\" y=\"" << ORIENT_TOP << "\" width=\"" << PLOT_WIDTH << "\" height=\""
        << ORIENT_HEIGHT << "\"/>\n</g>\n";
    svg << "<g font-size=\"12\" fill=\"#333\">\n";
    // The small tolerance keeps the last line, at +limit, from being lost to floating-point
    // rounding.
    for (double g = -limit; g <= limit + 1e-9; g += 0.5) {
        double y = yOfAccel(g);
        svg << "<line x1=\"" << LEFT << "\" x2=\"" << LEFT + PLOT_WIDTH << "\" y1=\"" << Num(y) << "\" y2=\"" << Num(y)
            << "\" stroke=\"" << (std::fabs(g) < 1e-9 ? "#888" : "#ddd") << "\"/>\n";
        char label[16];
        std::snprintf(label, sizeof(label), "%+.1f", g);
        svg << "<text x=\"" << LEFT - 8 << "\" y=\"" << Num(y + 4) << "\" text-anchor=\"end\">" << label << "</text>\n";
    }
    svg << "<text transform=\"translate(" << LEFT - 55 << "," << ACCEL_TOP + ACCEL_HEIGHT / 2
        << ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">acceleration (g)</text>\n";
    for (int orientation = 0; orientation <= 3; ++orientation) {
        double y = yOfOrientation(orientation);
        svg << "<line x1=\"" << LEFT << "\" x2=\"" << LEFT + PLOT_WIDTH << "\" y1=\"" << Num(y) << "\" y2=\"" << Num(y)
            << "\" stroke=\"#eee\"/>\n";
        svg << "<text x=\"" << LEFT - 8 << "\" y=\"" << Num(y + 4) << "\" text-anchor=\"end\">" << orientation << " "
            << OrientationName(orientation) << "</text>\n";
    }
    svg << "<text x=\"" << LEFT - 8 << "\" y=\"" << KEYS_Y + 4 << "\" text-anchor=\"end\">keys</text>\n";
    svg << "<text x=\"" << LEFT << "\" y=\"" << ORIENT_TOP - 6 << "\" font-size=\"13\">display orientation</text>\n";
    const uint64_t step = TickStep(span);
    // Starts at the first multiple of the step not before begin, so ticks fall on round times even
    // in a window: begin 12300 with step 5000 gives 17299 / 5000 * 5000 = 15000.
    for (uint64_t tick = (begin + step - 1) / step * step; tick <= end; tick += step) {
        double x = xOf(tick);
        svg << "<line x1=\"" << Num(x) << "\" x2=\"" << Num(x) << "\" y1=\"" << AXIS_Y << "\" y2=\"" << AXIS_Y + 6
            << "\" stroke=\"#444\"/>\n";
        svg << "<line x1=\"" << Num(x) << "\" x2=\"" << Num(x) << "\" y1=\"" << ACCEL_TOP << "\" y2=\"" << AXIS_Y
            << "\" stroke=\"#000\" stroke-opacity=\"0.06\"/>\n";
        svg << "<text x=\"" << Num(x) << "\" y=\"" << AXIS_Y + 20 << "\" text-anchor=\"middle\">" << FormatTime(tick)
            << "</text>\n";
    }
    svg << "<text x=\"" << LEFT + PLOT_WIDTH / 2 << "\" y=\"" << AXIS_Y + 38
        << "\" text-anchor=\"middle\" font-size=\"13\">time (virtual, from the start of the log)</text>\n</g>\n";

    // The three components: per pixel column the first, lowest, highest and last value, so that a
    // day of reports keeps its peaks without a point for each report. Reports that reached no
    // sink are drawn faint and dashed.
    const auto& samples = chart.samples;
    for (int axis = 0; axis < 3; ++axis) {
        auto value = [axis](const ChartData::Sample& sample) {
            return static_cast<double>(axis == 0 ? sample.x : axis == 1 ? sample.y : sample.z);
        };
        // A polyline has one stroke style, so the samples are split into runs of equal delivered
        // state and each run becomes a polyline of its own.
        size_t run = 0;
        while (run < samples.size()) {
            const bool delivered = samples[run].delivered;
            size_t runEnd = run;
            while (runEnd < samples.size() && samples[runEnd].delivered == delivered) {
                ++runEnd;
            }
            svg << "<polyline fill=\"none\" stroke=\"" << AXIS_COLOURS[axis] << "\" stroke-width=\"1.6\""
                << (delivered ? "" : " stroke-opacity=\"0.45\" stroke-dasharray=\"4,3\"")
                << " stroke-linejoin=\"round\" points=\"";
            // Joined to the run before, so that the line has no gap.
            size_t i = run > 0 ? run - 1 : run;
            while (i < runEnd) {
                // The column is the x position cut to a whole pixel. Samples sharing it are summed
                // up together, from i up to but not including j.
                int column = static_cast<int>(xOf(samples[i].time));
                size_t j = i;
                size_t low = i, high = i;
                while (j < runEnd && static_cast<int>(xOf(samples[j].time)) == column) {
                    if (value(samples[j]) < value(samples[low])) low = j;
                    if (value(samples[j]) > value(samples[high])) high = j;
                    ++j;
                }
                // Guarantees that the loop moves on by at least one sample.
                j = std::max(j, i + 1);
                // Ordered by index, hence by time, so the line never runs backwards and equal
                // picks are neighbours that one comparison removes. Values 0.1, 0.9, -0.3, 0.2 at
                // indices 10 to 13 have high 11 and low 12, giving 10, 11, 12, 13. A constant
                // column leaves just its first and last sample.
                size_t picks[] = {i, std::min(low, high), std::max(low, high), j - 1};
                size_t previous = SIZE_MAX;
                for (size_t pick : picks) {
                    if (pick != previous) {
                        svg << Num(xOf(samples[pick].time)) << "," << Num(yOfAccel(value(samples[pick]))) << " ";
                        previous = pick;
                    }
                }
                i = j;
            }
            svg << "\"/>\n";
            run = runEnd;
        }
    }

    // Keys: the wake key as a small tick, the others as labels; presses of one key close together
    // share a label ("home x3"), and labels that would overlap go to a second row.
    const auto& keys = chart.keys;
    // A firmware event with the same code does not count as the wake key. It gets a label like the
    // other keys.
    auto isWake = [](const ChartData::Key& key) { return key.code == 247 && !key.firmwareEvent; };
    // Right edge of the last label in each row, started far to the left so that the first label
    // always fits in the upper row.
    double lastLabelEnd[2] = {-1e9, -1e9};
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto& key = keys[i];
        double keyX = xOf(key.time);
        if (isWake(key)) {
            continue;
        }
        std::string name = key.code == 243 ? "keyboard" : key.code == 245 ? "lock key" : key.code == 246 ? "home"
                                                                                       : std::to_string(key.code);
        // An estimate, as the text cannot be measured here: 6.5 pixels a character plus 8 of
        // padding, so "home" takes 34.
        double width = 8 + 6.5 * name.size();
        size_t last = i;
        int presses = 1;
        for (size_t j = i + 1; j < keys.size(); ++j) {
            // Wake keys between two presses do not end the group. The loop further down draws
            // them.
            if (keys[j].code == 247 && !keys[j].firmwareEvent) {
                continue;
            }
            // The gap is measured from the latest press in the group, not the first, so a steady
            // series stays one label however long it lasts.
            if (keys[j].code != key.code || keys[j].firmwareEvent != key.firmwareEvent ||
                xOf(keys[j].time) - xOf(keys[last].time) > width) {
                break;
            }
            last = j;
            ++presses;
        }
        if (presses > 1) {
            name += " x" + std::to_string(presses);
            width += 6.5 * 3;
        }
        double centre = (keyX + xOf(keys[last].time)) / 2;
        // The upper row is used if it leaves two pixels free. After a label ending at 317, one
        // starting at 310 goes to the lower row and one starting at 319 stays in the upper.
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
        // Resumes after the group. The keys jumped over are its members or wake keys, so no label
        // is lost.
        i = last;
    }

    // The wake key, pressed every few seconds all day, as one tick a pixel column.
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!isWake(keys[i])) {
            continue;
        }
        const int column = static_cast<int>(xOf(keys[i].time));
        size_t last = i;
        int presses = 1;
        // Other keys in the same column are passed over without ending the count, since they
        // already have their labels.
        for (size_t j = i + 1; j < keys.size() && static_cast<int>(xOf(keys[j].time)) == column; ++j) {
            if (isWake(keys[j])) {
                last = j;
                ++presses;
            }
        }
        svg << "<path d=\"M" << Num(xOf(keys[i].time)) << "," << KEYS_Y - 4 << " l-3,7 h6 z\" fill=\"#999\"><title>";
        if (presses == 1) {
            svg << "sensor wake at " << FormatTime(keys[i].time);
        } else {
            svg << presses << " sensor wakes, " << FormatTime(keys[i].time) << " to " << FormatTime(keys[last].time);
        }
        svg << "</title></path>\n";
        i = last;
    }

    // The display orientation as steps, and a mark at each rotation the agent made.
    // Changes within one pixel column are drawn as one vertical stroke over every orientation
    // they passed through, and the rotations in it as one mark that counts them.
    svg << "<polyline fill=\"none\" stroke=\"#111\" stroke-width=\"2.5\" points=\"";
    const auto& orientation = chart.orientation;
    for (size_t i = 0; i < orientation.size();) {
        const int column = static_cast<int>(xOf(orientation[i].first));
        const double x = xOf(orientation[i].first);
        uint32_t low = orientation[i].second, high = orientation[i].second;
        size_t j = i;
        while (j < orientation.size() && static_cast<int>(xOf(orientation[j].first)) == column) {
            low = std::min(low, orientation[j].second);
            high = std::max(high, orientation[j].second);
            ++j;
        }
        // The points to draw at this x. Starting from the level before makes the line arrive
        // horizontally, then it covers the lowest and highest level and ends on the one that holds
        // afterwards. Coming from 0 with changes to 1 and back to 0, the levels 0, 0, 1, 0 are
        // drawn as 0, 1, 0.
        std::vector<uint32_t> levels;
        if (i > 0) {
            levels.push_back(orientation[i - 1].second);
            low = std::min(low, orientation[i - 1].second);
            high = std::max(high, orientation[i - 1].second);
        }
        levels.push_back(low);
        levels.push_back(high);
        levels.push_back(orientation[j - 1].second);
        for (size_t k = 0; k < levels.size(); ++k) {
            if (k == 0 || levels[k] != levels[k - 1]) {
                svg << Num(x) << "," << Num(yOfOrientation(levels[k])) << " ";
            }
        }
        i = j;
    }
    // The last orientation holds until the end of the axis. The check is needed because back() on
    // an empty list is undefined.
    if (!orientation.empty()) {
        svg << Num(xOf(end)) << "," << Num(yOfOrientation(orientation.back().second));
    }
    svg << "\"/>\n";
    const auto& rotations = chart.rotations;
    for (size_t i = 0; i < rotations.size();) {
        const int column = static_cast<int>(xOf(rotations[i]));
        size_t j = i;
        while (j < rotations.size() && static_cast<int>(xOf(rotations[j])) == column) {
            ++j;
        }
        double x = xOf(rotations[i]);
        // The path starts five pixels left of x and is ten wide, so the tip of the triangle points
        // at the time of the column's first rotation.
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
    svg << "<g font-size=\"13\" fill=\"#222\">\n";
    // Runs along the legend as a cursor, moved on after each entry by its estimated width.
    double x = LEFT;
    for (int axis = 0; axis < 3; ++axis) {
        svg << "<line x1=\"" << x << "\" x2=\"" << x + 24 << "\" y1=\"" << LEGEND_Y - 4 << "\" y2=\"" << LEGEND_Y - 4
            << "\" stroke=\"" << AXIS_COLOURS[axis] << "\" stroke-width=\"3\"/>";
        svg << "<text x=\"" << x + 30 << "\" y=\"" << LEGEND_Y << "\">" << AXIS_NAMES[axis] << "</text>\n";
        x += 60;
    }
    svg << "<line x1=\"" << x << "\" x2=\"" << x + 24 << "\" y1=\"" << LEGEND_Y - 4 << "\" y2=\"" << LEGEND_Y - 4
        << "\" stroke=\"#111\" stroke-width=\"3\"/><text x=\"" << x + 30 << "\" y=\"" << LEGEND_Y
        << "\">orientation (marks: rotations)</text>\n";
    x += 245;
    const std::pair<const char*, const char*> keyKinds[] = {{"#333333", "hotkey broadcast"},
                                                            {"#8c564b", "firmware event (lock screen)"}};
    for (const auto& [colour, name] : keyKinds) {
        svg << "<rect x=\"" << x << "\" y=\"" << LEGEND_Y - 11 << "\" width=\"18\" height=\"13\" rx=\"3\" fill=\"#fff\" stroke=\""
            << colour << "\"/><text x=\"" << x + 24 << "\" y=\"" << LEGEND_Y << "\">" << name << "</text>\n";
        // Room for the symbol and gaps plus 7.2 pixels a character: "hotkey broadcast", with 16,
        // moves on by 155.2. A longer name shifts the entries after it.
        x += 40 + 7.2 * std::string(name).size();
    }
    svg << "<path d=\"M" << x + 9 << "," << LEGEND_Y - 10 << " l-4,9 h8 z\" fill=\"#999\"/><text x=\"" << x + 24
        << "\" y=\"" << LEGEND_Y << "\">sensor-wake key</text>\n";
    // The bands get a second row, drawn from the same array as the shading, so a new band appears
    // here without further change.
    x = LEFT;
    for (const Band& band : bands) {
        svg << "<rect x=\"" << x << "\" y=\"" << LEGEND_Y + 10 << "\" width=\"18\" height=\"14\" fill=\"" << band.colour
            << "\" fill-opacity=\"0.35\"/><text x=\"" << x + 24 << "\" y=\"" << LEGEND_Y + 22 << "\">" << band.name
            << "</text>\n";
        x += 40 + 7.2 * std::string(band.name).size();
    }
    svg << "</g>\n</svg>\n";
    return svg.str();
}

}  // namespace replay
