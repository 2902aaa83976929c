// The chart as a picture: every text within the drawing, a long span counted per interval, the
// requests refused and the sensor's absence marked, and the step at a window's left edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "replay/Chart.h"
#include "replay/Cli.h"
#include "replay/Timeline.h"

#include "support/Files.h"
#include "support/TempFolder.h"

using namespace replay;

namespace {

constexpr uint64_t MINUTE = 60000;
constexpr uint64_t HOUR = 60 * MINUTE;

// An element's attributes as written.
std::map<std::string, std::string> Attributes(const std::string& tag)
{
    std::map<std::string, std::string> attributes;
    for (size_t at = tag.find(' '); at != std::string::npos && at < tag.size();) {
        const size_t equals = tag.find("=\"", at);
        if (equals == std::string::npos) {
            break;
        }
        const size_t close = tag.find('"', equals + 2);
        std::string name = tag.substr(at, equals - at);
        name.erase(0, name.find_first_not_of(' '));
        attributes[name] = tag.substr(equals + 2, close - equals - 2);
        at = close + 1;
    }
    return attributes;
}

// The characters a text shows: its entities count one each, as do UTF-8 sequences.
size_t Characters(const std::string& text)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '&') {
            i = text.find(';', i);
        }
        count += (c & 0xc0) != 0x80 ? 1 : 0;
    }
    return count;
}

struct Box {
    std::string text;
    double left, top, right, bottom;
};

struct Drawing {
    double width = 0, height = 0;
    std::vector<Box> texts;
};

// The texts of an SVG with the room each can take, from its font size (inherited from its
// groups), anchor and length: 0.65 em a character (0.75 bold), more than DejaVu Sans's glyphs
// average for such texts (its digits are 0.64 em); 0.95 em above the baseline and 0.25 below.
Drawing Measure(const std::string& svg)
{
    Drawing drawing;
    struct Style {
        double size = 16;
        std::string anchor = "start";
        bool bold = false;
    };
    std::vector<Style> groups{Style{}};
    auto styled = [](Style style, std::map<std::string, std::string>& attributes) {
        if (attributes.count("font-size")) style.size = std::stod(attributes["font-size"]);
        if (attributes.count("text-anchor")) style.anchor = attributes["text-anchor"];
        if (attributes.count("font-weight")) style.bold = attributes["font-weight"] == "bold";
        return style;
    };
    for (size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        const size_t end = svg.find('>', at);
        const std::string tag = svg.substr(at, end - at + 1);
        auto attributes = Attributes(tag.substr(0, tag.size() - 1));
        if (tag.rfind("<svg ", 0) == 0) {
            std::istringstream box(attributes["viewBox"]);
            double x0, y0;
            box >> x0 >> y0 >> drawing.width >> drawing.height;
            EXPECT_EQ(x0, 0);
            EXPECT_EQ(y0, 0);
            EXPECT_EQ(std::stod(attributes["width"]), drawing.width);
            EXPECT_EQ(std::stod(attributes["height"]), drawing.height);
            groups.back() = styled(groups.back(), attributes);
        } else if (tag.rfind("<g", 0) == 0 && tag[2] != 'r') {
            groups.push_back(tag.back() == '>' && tag[tag.size() - 2] == '/' ? groups.back()
                                                                            : styled(groups.back(), attributes));
        } else if (tag == "</g>") {
            groups.pop_back();
        } else if (tag.rfind("<text", 0) == 0) {
            const Style style = styled(groups.back(), attributes);
            const size_t close = svg.find("</text>", end);
            const std::string text = svg.substr(end + 1, close - end - 1);
            EXPECT_EQ(text.find('<'), std::string::npos) << text;
            const double length = static_cast<double>(Characters(text)) * style.size * (style.bold ? 0.75 : 0.65);
            const double ascent = 0.95 * style.size, descent = 0.25 * style.size;
            double x, y;
            bool upright = true;
            if (attributes.count("transform")) {
                // Only a turn upwards about a point is drawn.
                const std::string& transform = attributes["transform"];
                double tx = 0, ty = 0;
                EXPECT_EQ(std::sscanf(transform.c_str(), "translate(%lf,%lf) rotate(-90)", &tx, &ty), 2) << transform;
                EXPECT_EQ(transform.substr(transform.find(')') + 1), " rotate(-90)");
                x = tx;
                y = ty;
                upright = false;
            } else {
                x = std::stod(attributes["x"]);
                y = std::stod(attributes["y"]);
            }
            const double before = style.anchor == "middle" ? length / 2 : style.anchor == "end" ? length : 0;
            Box box{text, 0, 0, 0, 0};
            if (upright) {
                box = {text, x - before, y - ascent, x - before + length, y + descent};
            } else {
                // Reads upwards: its start is at the bottom, its ascent to the left.
                box = {text, x - ascent, y - (length - before), x + descent, y + before};
            }
            drawing.texts.push_back(box);
            at = close;
        }
    }
    return drawing;
}

// Texts that would be cut off at the drawing's edges.
std::vector<std::string> OutsideTexts(const std::string& svg)
{
    const Drawing drawing = Measure(svg);
    EXPECT_GT(drawing.width, 0);
    EXPECT_GT(drawing.texts.size(), 10u);
    std::vector<std::string> outside;
    for (const Box& box : drawing.texts) {
        if (box.left < 0 || box.top < 0 || box.right > drawing.width || box.bottom > drawing.height) {
            char where[96];
            std::snprintf(where, sizeof(where), " [%.1f..%.1f x %.1f..%.1f of %.0fx%.0f]", box.left, box.right, box.top,
                          box.bottom, drawing.width, drawing.height);
            outside.push_back(box.text + where);
        }
    }
    return outside;
}

std::vector<std::string> Titles(const std::string& svg)
{
    std::vector<std::string> titles;
    for (size_t at = 0; (at = svg.find("<title>", at)) != std::string::npos; ++at) {
        titles.push_back(svg.substr(at + 7, svg.find("</title>", at) - at - 7));
    }
    return titles;
}

std::vector<std::string> TitlesStarting(const std::string& svg, const std::string& start)
{
    std::vector<std::string> found;
    for (const std::string& title : Titles(svg)) {
        if (title.rfind(start, 0) == 0) {
            found.push_back(title);
        }
    }
    return found;
}

// A busy stretch of a session as the chart gets it, cut to [begin, end]: a turn every 7 s, the
// wake key every 10 s, other keys now and then and at both ends, and every kind of band, some
// at the ends and some with long labels.
ChartData BusyChart(uint64_t begin, uint64_t end)
{
    ChartData chart;
    chart.beginTime = begin;
    chart.endTime = end;
    chart.orientation.emplace_back(begin, 0);
    for (uint64_t time = begin + 7000; time <= end; time += 7000) {
        chart.orientation.emplace_back(time, static_cast<uint32_t>(time / 7000 % 4));
        chart.rotations.push_back(time);
    }
    for (uint64_t time = begin; time <= end; time += 250) {
        const float turn = static_cast<float>(time / 7000 % 4);
        chart.samples.push_back({time, -0.9f + 0.5f * turn, 0.1f, -0.2f, time % HOUR > 5 * MINUTE});
    }
    for (uint64_t time = begin; time <= end; time += 10000) {
        chart.keys.push_back({time, 247, false});
    }
    const uint64_t span = end - begin;
    for (uint64_t time : {begin, begin + span / 3, begin + span / 3 + 100, end}) {
        chart.keys.push_back({time, time == end ? 243u : 246u, time == end});
    }
    std::sort(chart.keys.begin(), chart.keys.end(), [](auto& a, auto& b) { return a.time < b.time; });
    chart.holds = {{begin, begin + span / 10, "PresentationProgramWithAVeryLongName"},
                   {end - span / 8, end, "AnotherViewerWhoseNameIsLongerThanItsBand"}};
    chart.rotationLock = {{begin + span / 4, begin + span / 2, "rotation lock"}};
    chart.sessionLocked = {{end - span / 20, end, "disconnected"}};
    chart.asleep = {{begin + span / 2, begin + span / 2 + span / 30, "asleep"}, {end - 1000, end, "asleep"}};
    return chart;
}

ChartNotes BusyNotes(uint64_t begin, uint64_t end)
{
    ChartNotes notes;
    notes.orientationBefore = 3;
    notes.refused = {begin, begin + (end - begin) / 2, end};
    notes.sensorGone = {{begin + (end - begin) / 5, begin + (end - begin) / 4, "gone"},
                        {end - 500, UINT64_MAX, "gone"}};
    return notes;
}

}  // namespace

// No text is cut off at the drawing's edges, whatever the span and wherever its window lies:
// the tick labels at both ends, band labels at the right edge, key labels at the end, a long
// file name in the title, a clock time beside it.
TEST(ChartTexts, EveryTextLiesWithinTheDrawing)
{
    struct Case {
        const char* what;
        uint64_t begin, end;
    } cases[] = {
        {"short, at the start", 0, 40 * MINUTE},
        {"short, in the middle", 5 * HOUR + 17 * MINUTE, 5 * HOUR + 59 * MINUTE},
        {"short, at the end", 23 * HOUR, 24 * HOUR},
        {"short, two and a half minutes", 0, 150000},
        {"long, at the start", 0, 3 * HOUR},
        {"long, in the middle", 4 * HOUR + 12345, 11 * HOUR},
        {"long, at the end", 16 * HOUR, 24 * HOUR},
        {"long, a whole day", 0, 24 * HOUR},
        {"just over an hour", 2 * HOUR, 3 * HOUR + 1},
    };
    const std::string names[] = {
        "Replay of day.session",
        "Replay of the-recording-of-the-field-engineers-tablet-during-the-meeting-with-the-customer-on-tuesday-"
        "afternoon.session.gz",
    };
    for (const Case& c : cases) {
        for (const std::string& name : names) {
            for (const std::string& clock : {std::string(), std::string("09:14 to 17:14 on 2027-05-03")}) {
                const std::string svg =
                    RenderChart(BusyChart(c.begin, c.end), BusyNotes(c.begin, c.end), {name, clock});
                EXPECT_EQ(OutsideTexts(svg), std::vector<std::string>{}) << c.what << ", " << name << ", " << clock;
            }
        }
        // As the tool renders it without the notes.
        EXPECT_EQ(OutsideTexts(RenderChart(BusyChart(c.begin, c.end), "Replay of day.session")),
                  std::vector<std::string>{})
            << c.what;
    }
}

// Up to an hour every rotation has its mark and the orientation is drawn as steps; above, the
// rotations are counted per interval of 5 minutes up to 6 hours and of 10 minutes above, and
// each interval shows its share of time in each orientation.
TEST(LongChart, CountsRotationsAndOrientationTimePerInterval)
{
    EXPECT_EQ(ChartInterval(HOUR + 1), 5 * MINUTE);
    EXPECT_EQ(ChartInterval(6 * HOUR), 5 * MINUTE);
    EXPECT_EQ(ChartInterval(6 * HOUR + 1), 10 * MINUTE);
    EXPECT_EQ(ChartInterval(24 * HOUR), 10 * MINUTE);

    // An hour exactly keeps today's chart: a mark for each rotation.
    ChartData hour;
    hour.endTime = HOUR;
    hour.orientation = {{0, 0}, {2 * MINUTE, 1}, {50 * MINUTE, 0}};
    hour.rotations = {2 * MINUTE, 50 * MINUTE};
    std::string svg = RenderChart(hour, "Replay of an hour");
    EXPECT_EQ(TitlesStarting(svg, "rotation at "),
              (std::vector<std::string>{"rotation at 02:00.000", "rotation at 50:00.000"}));
    EXPECT_NE(svg.find("display orientation</text>"), std::string::npos);
    EXPECT_EQ(svg.find("rotations per"), std::string::npos);

    // Three hours from 1:02:30: intervals on multiples of 5 minutes, the first cut to its span.
    ChartData chart;
    chart.beginTime = HOUR + 2 * MINUTE + 30000;
    chart.endTime = 4 * HOUR + 2 * MINUTE + 30000;
    chart.orientation = {{chart.beginTime, 0}, {HOUR + 3 * MINUTE, 1}, {HOUR + 4 * MINUTE, 0},
                         {HOUR + 4 * MINUTE + 1000, 3}, {2 * HOUR, 0}};
    chart.rotations = {HOUR + 3 * MINUTE, HOUR + 4 * MINUTE, HOUR + 4 * MINUTE + 1000, 2 * HOUR, chart.endTime};
    ChartNotes notes;
    notes.refused = {HOUR + 3 * MINUTE + 100, HOUR + 3 * MINUTE + 120, 3 * HOUR};
    svg = RenderChart(chart, notes, {"Replay of three hours", ""});
    EXPECT_NE(svg.find(">Replay of three hours, 1:02:30.000 to 4:02:30.000 (3 hours)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">5 minutes</text>"), std::string::npos);
    // Bars only where there were rotations, each counting its own; the last holds the one at the end.
    EXPECT_EQ(TitlesStarting(svg, "rotation at "),
              (std::vector<std::string>{"rotation at 2:00:00.000", "rotation at 4:02:30.000"}));
    EXPECT_EQ(TitlesStarting(svg, "3 rotations, "),
              (std::vector<std::string>{"3 rotations, 1:03:00.000 to 1:04:01.000"}));
    // What share of each interval the display spent in each orientation.
    EXPECT_EQ(TitlesStarting(svg, "1:02:30.000 to "),
              std::vector<std::string>{
                  "1:02:30.000 to 1:05:00.000, landscape 21%, portrait 40%, portrait flipped 39%"});
    EXPECT_EQ(TitlesStarting(svg, "1:05:00.000 to "),
              (std::vector<std::string>{"1:05:00.000 to 1:10:00.000, portrait flipped 100%"}));
    EXPECT_EQ(TitlesStarting(svg, "4:00:00.000 to "),
              (std::vector<std::string>{"4:00:00.000 to 4:02:30.000, landscape 100%"}));
    size_t shares = 0;
    for (const std::string& title : Titles(svg)) {
        shares += title.find(" to ") == 11 && title.find('%') != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(shares, 37u);   // 1:02:30 to 4:02:30: a cut interval at each end and 35 whole ones
    // Over the whole span: 31 s and 2:00:00 to 4:02:30 in landscape, 1:03:00 to 1:04:00 in portrait.
    EXPECT_NE(svg.find(">1 portrait 1%</text>"), std::string::npos);
    EXPECT_NE(svg.find(">2 landscape flipped 0%</text>"), std::string::npos);
    EXPECT_NE(svg.find(">3 portrait flipped 31%</text>"), std::string::npos);
    EXPECT_NE(svg.find(">0 landscape 68%</text>"), std::string::npos);
    // The refused requests: close ones share a mark that counts them.
    EXPECT_EQ(TitlesStarting(svg, "refused request at "), std::vector<std::string>{"refused request at 3:00:00.000"});
    EXPECT_EQ(TitlesStarting(svg, "2 refused requests, "),
              std::vector<std::string>{"2 refused requests, 1:03:00.100 to 1:03:00.120"});

    // Seven hours: 10-minute intervals.
    chart.endTime = chart.beginTime + 7 * HOUR;
    svg = RenderChart(chart, notes, {"Replay of seven hours", "10:00 to 17:00"});
    EXPECT_NE(svg.find(">10 minutes</text>"), std::string::npos);
    EXPECT_NE(svg.find(" (7 hours); 10:00 to 17:00</text>"), std::string::npos);
    EXPECT_EQ(TitlesStarting(svg, "1:00:00.000 to "),
              std::vector<std::string>{})
        << "the first interval is cut to the span";
    EXPECT_EQ(TitlesStarting(svg, "1:02:30.000 to "),
              std::vector<std::string>{
                  "1:02:30.000 to 1:10:00.000, landscape 7%, portrait 13%, portrait flipped 80%"});
    EXPECT_EQ(TitlesStarting(svg, "3 rotations, "),
              (std::vector<std::string>{"3 rotations, 1:03:00.000 to 1:04:01.000"}));
}

// Every state has its own lane with its name in the margin; a band's label is inside it only
// where it fits, and its tooltip tells the whole span.
TEST(LongChart, LanesForEveryStateWithLabelsThatFit)
{
    ChartData chart;
    chart.endTime = 8 * HOUR;
    chart.orientation = {{0, 0}};
    chart.holds = {{HOUR, 2 * HOUR, "Viewer"}, {3 * HOUR, 3 * HOUR + 1000, "Presenter"}};
    chart.rotationLock = {{4 * HOUR, 4 * HOUR + 55 * MINUTE, "rotation lock"}};
    chart.sessionLocked = {{5 * HOUR, 6 * HOUR, "locked"}};
    chart.asleep = {{6 * HOUR, 6 * HOUR + 30000, "asleep"}};
    ChartNotes notes;
    notes.sensorGone = {{7 * HOUR, UINT64_MAX, "gone"}};
    const std::string svg = RenderChart(chart, notes, {"Replay of eight hours", ""});
    for (const char* lane :
         {">rotation lock<", ">held<", ">session locked<", ">sensor watch asleep<", ">sensor gone<"}) {
        EXPECT_NE(svg.find(lane), std::string::npos) << lane;
    }
    EXPECT_NE(svg.find(">Viewer</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">Presenter</text>"), std::string::npos);   // a second is far narrower than its name
    EXPECT_NE(svg.find(">55 minutes</text>"), std::string::npos);
    EXPECT_NE(svg.find(">locked</text>"), std::string::npos);
    for (const char* title : {"default orientation held 3:00:00.000 to 3:00:01.000 (Presenter)",
                              "rotation lock on 4:00:00.000 to 4:55:00.000 (rotation lock)",
                              "session locked or disconnected 5:00:00.000 to 6:00:00.000 (locked)",
                              "sensor watch asleep 6:00:00.000 to 6:00:30.000 (asleep)",
                              "accelerometer gone 7:00:00.000 to 8:00:00.000 (gone)"}) {
        EXPECT_NE(svg.find("<title>" + std::string(title) + "</title>"), std::string::npos) << title;
    }
}

// A window that starts at the very moment the display changes: the timeline tells the state
// just before it and then the change, so the chart starts in that state and steps at its left
// edge, as it does for a change a moment later. The long chart's shares keep to the window.
TEST(ChartLeftEdge, StepsWhereTheWindowStartsAtADisplayChange)
{
    ChartData chart;
    chart.beginTime = 60000;
    chart.endTime = 120000;
    chart.orientation = {{60000, 1}};   // the change at 60000 folded into the window's first state
    chart.rotations = {60000};
    auto points = [](const std::string& svg) {
        const size_t at = svg.find("<polyline fill=\"none\" stroke=\"#111\"");
        const size_t from = svg.find("points=\"", at) + 8;
        return svg.substr(from, svg.find('"', from) - from);
    };
    // Orientation 0 at y 447, 1 at 483.7 (its panel runs from 432, 15 px in, 36.7 px a step).
    ChartNotes before;
    before.orientationBefore = 0;
    EXPECT_EQ(points(RenderChart(chart, before, {"Replay", ""})), "160.0,447.0 160.0,483.7 1170.0,483.7");
    // Without a change at the window's start, or without the state before it known, no step.
    ChartNotes same;
    same.orientationBefore = 1;
    EXPECT_EQ(points(RenderChart(chart, same, {"Replay", ""})), "160.0,483.7 1170.0,483.7");
    EXPECT_EQ(points(RenderChart(chart, "Replay")), "160.0,483.7 1170.0,483.7");
    // A step down is one stroke, not there and back.
    chart.orientation = {{60000, 1}, {90000, 0}};
    EXPECT_EQ(points(RenderChart(chart, same, {"Replay", ""})), "160.0,483.7 665.0,483.7 665.0,447.0 1170.0,447.0");
}

namespace {

class ChartOfAReplay : public tavik::test::TempFolderTest {
protected:
    // Seventy minutes at 10 Hz: a request replaced within the debounce at 1:00, one replaced by
    // a hold at 10:00, one dropped by the session's lock at 20:00, the accelerometer gone from
    // 30:00 to 31:00, and the user setting the display to portrait at 40:00.
    std::string Session() const
    {
        const char* const landscape = "-0.97,0.03,-0.2";
        const char* const portrait = "0.04,-0.96,-0.2";
        const char* const landscapeFlipped = "0.97,0.02,-0.2";
        const char* const portraitFlipped = "0.03,0.96,-0.2";
        const std::map<uint64_t, std::string> events = {
            {0, "display,1280,800,0\n0,rotation-lock,off"},
            {10 * MINUTE, "hold,Viewer"},
            {11 * MINUTE, "release,Viewer"},
            {20 * MINUTE, "session,lock"},
            {21 * MINUTE, "session,unlock"},
            {30 * MINUTE, "sensor,leave"},
            {31 * MINUTE, "sensor,arrive"},
            {40 * MINUTE, "display,800,1280,1"},
        };
        std::string text;
        for (uint64_t time = 0; time < 70 * MINUTE; time += 100) {
            const std::string at = std::to_string(time) + ",";
            if (auto event = events.find(time); event != events.end()) {
                text += at + event->second + "\n";
            }
            if (time % 10000 == 0) {
                text += at + "hotkey,247\n";
            }
            if (time >= 30 * MINUTE && time < 31 * MINUTE) {
                continue;
            }
            const char* attitude = landscape;
            if (time >= MINUTE && time < MINUTE + 200) {
                attitude = portrait;
            } else if (time >= MINUTE + 200 && time < 2 * MINUTE) {
                attitude = landscapeFlipped;
            } else if ((time >= 10 * MINUTE - 100 && time < 10 * MINUTE + 40000) ||
                       (time >= 40 * MINUTE && time < 50 * MINUTE)) {
                attitude = portrait;
            } else if (time >= 20 * MINUTE - 100 && time < 20 * MINUTE + 30000) {
                attitude = portraitFlipped;
            }
            text += at + "accel," + attitude + "\n";
        }
        return text + std::to_string(70 * MINUTE) + ",end\n";
    }

    std::string Chart(const std::vector<std::string>& window)
    {
        std::vector<std::string> arguments = {session_, "--svg", Path("out.svg"), "--quiet"};
        arguments.insert(arguments.end(), window.begin(), window.end());
        std::ostringstream out, err;
        EXPECT_EQ(RunTool(arguments, out, err), EXIT_REPLAYED) << err.str();
        return tavik::test::ReadFile(Path("out.svg"));
    }

    void SetUp() override
    {
        TempFolderTest::SetUp();
        session_ = Write("meeting.session", Session());
    }

    std::string session_;
};

}  // namespace

// The tool's chart of a replay over an hour marks each request that the summary counts as not
// rotated for a reason other than the display being there already, and the accelerometer's
// absence; every window of it keeps its texts within the drawing.
TEST_F(ChartOfAReplay, MarksTheRefusedRequestsAndTheSensorsAbsence)
{
    std::string svg = Chart({});
    EXPECT_NE(svg.find(">Replay of meeting.session, 00:00.000 to 1:10:00.000 (1 hour 10 minutes)</text>"),
              std::string::npos);
    EXPECT_EQ(TitlesStarting(svg, "refused request"),
              (std::vector<std::string>{"refused request at 01:00.200", "refused request at 10:00.000",
                                        "refused request at 20:00.000"}));
    std::ostringstream out, err;
    ASSERT_EQ(RunTool({session_, "--summary"}, out, err), EXIT_REPLAYED);
    EXPECT_NE(out.str().find("requests that did not become rotations: 8 (superseded within the debounce 1, rotation "
                             "locked 0, held by a window Viewer.exe 1, session locked 1, display already there 5, "
                             "display did not turn 0, pending at the end 0)"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(TitlesStarting(svg, "accelerometer gone"),
              std::vector<std::string>{"accelerometer gone 30:00.000 to 31:00.000 (gone)"});
    EXPECT_EQ(OutsideTexts(svg), std::vector<std::string>{});

    // Windows at the start, in the middle and at the end keep the detailed chart, and theirs.
    for (const auto& window : std::vector<std::vector<std::string>>{
             {"--to", "40:00"}, {"--from", "15:00", "--to", "45:00"}, {"--from", "40:00"}}) {
        svg = Chart(window);
        EXPECT_NE(svg.find("display orientation</text>"), std::string::npos) << window[1];
        EXPECT_EQ(OutsideTexts(svg), std::vector<std::string>{}) << window[1];
    }
}

// The user's change of the display at 40:00, with a window from that very moment: the chart
// starts in landscape and steps to portrait at its left edge; from a moment later it starts
// in portrait (the agent turns it back 50 ms later).
TEST_F(ChartOfAReplay, WindowFromADisplayChangeStepsAtItsLeftEdge)
{
    auto firstPoints = [](const std::string& svg) {
        const size_t at = svg.find("<polyline fill=\"none\" stroke=\"#111\"");
        const size_t from = svg.find("points=\"", at) + 8;
        return svg.substr(from, 24);
    };
    EXPECT_EQ(firstPoints(Chart({"--from", "40:00", "--to", "41:00"})), "160.0,447.0 160.0,483.7 ");
    EXPECT_EQ(firstPoints(Chart({"--from", "40:00.001", "--to", "41:00"})).substr(0, 12), "160.0,483.7 ");
}

// What the chart takes from the timeline's lines: the state before a window, the requests given
// up (by the outcome line that every listed request has: one met by the display already is not
// given up, nor is one still pending at the end), and the accelerometer's absence, also when it
// began before the lines did.
TEST(ChartNoteTaker, TakesRefusalsAbsenceAndTheStateBefore)
{
    ChartNoteTaker taker;
    auto line = [&taker](uint64_t time, const std::string& fields) {
        taker.Observe({time, "", "", "{\"t\":" + std::to_string(time) + "," + fields + "}", {}});
    };
    line(1000, "\"event\":\"state\",\"orientation\":0");
    line(1000, "\"event\":\"state\",\"rotation_lock\":false");
    line(2000, "\"event\":\"input\",\"line\":9,\"input\":\"sensor\",\"change\":\"arrive\"");
    line(3000, "\"event\":\"request\",\"target\":1,\"alternate\":-1,\"line\":10");
    line(3100, "\"event\":\"request\",\"target\":3,\"alternate\":-1,\"line\":11");
    line(3100, "\"event\":\"debounce\",\"target\":1,\"alternate\":-1,\"outcome\":\"superseded\"");
    line(3400, "\"event\":\"debounce\",\"target\":3,\"alternate\":-1,\"outcome\":\"rotate\"");
    line(3450, "\"event\":\"display\",\"width\":800,\"height\":1280,\"orientation\":3,\"flags\":9");
    line(4000, "\"event\":\"request\",\"target\":3,\"alternate\":-1,\"line\":12");
    line(4300, "\"event\":\"debounce\",\"target\":3,\"alternate\":-1,\"outcome\":\"satisfied\"");
    line(4500, "\"event\":\"request\",\"target\":0,\"alternate\":-1,\"line\":13");
    line(4600, "\"event\":\"debounce\",\"target\":0,\"alternate\":-1,\"outcome\":\"held\",\"program\":\"Viewer\"");
    line(5000, "\"event\":\"request\",\"target\":0,\"alternate\":-1,\"line\":14");
    line(5200, "\"event\":\"debounce\",\"target\":0,\"alternate\":-1,\"outcome\":\"dropped\"");
    line(5500, "\"event\":\"request\",\"target\":1,\"alternate\":-1,\"line\":15");
    line(5600, "\"event\":\"debounce\",\"target\":1,\"alternate\":-1,\"outcome\":\"pending\"");
    line(6000, "\"event\":\"input\",\"line\":20,\"input\":\"sensor\",\"change\":\"leave\"");
    line(6100, "\"event\":\"sensor\",\"state\":\"absent\",\"line\":21");
    line(7000, "\"event\":\"input\",\"line\":22,\"input\":\"sensor\",\"change\":\"arrive\"");
    line(8000, "\"event\":\"sensor\",\"state\":\"absent\",\"line\":30");
    const ChartNotes& notes = taker.Notes();
    EXPECT_EQ(notes.orientationBefore, std::optional<uint32_t>(0));
    EXPECT_EQ(notes.refused, (std::vector<uint64_t>{3100, 4600, 5200}));
    ASSERT_EQ(notes.sensorGone.size(), 3u);
    EXPECT_EQ(notes.sensorGone[0].begin, 0u);
    EXPECT_EQ(notes.sensorGone[0].end, 2000u);
    EXPECT_EQ(notes.sensorGone[1].begin, 6000u);
    EXPECT_EQ(notes.sensorGone[1].end, 7000u);
    EXPECT_EQ(notes.sensorGone[2].begin, 8000u);
    EXPECT_EQ(notes.sensorGone[2].end, UINT64_MAX);
}

// Where the accelerometer was gone the acceleration's lines stop instead of joining across.
TEST(ChartLines, StopWhereTheAccelerometerWasGone)
{
    ChartData chart;
    chart.endTime = 10000;
    chart.orientation = {{0, 0}};
    for (uint64_t time = 0; time <= 10000; time += 100) {
        if (time < 4000 || time > 6000) {
            chart.samples.push_back({time, -0.9f, 0.1f, -0.2f, time < 8000});
        }
    }
    auto lines = [](const std::string& svg) {
        size_t count = 0;
        for (size_t at = 0; (at = svg.find("<polyline fill=\"none\" stroke=\"#", at)) != std::string::npos; ++at) {
            count += svg.compare(at + 31, 7, "111\" st") != 0 ? 1 : 0;   // not the orientation's
        }
        return count;
    };
    // Each axis: a run to the absence, one after it, and the faint one of the reports that
    // reached no sink, joined to the one before it.
    ChartNotes notes;
    notes.sensorGone = {{3950, 6050, "gone"}};
    EXPECT_EQ(lines(RenderChart(chart, notes, {"Replay", ""})), 9u);
    EXPECT_EQ(lines(RenderChart(chart, "Replay")), 6u);
    chart.endTime = 2 * HOUR;
    EXPECT_EQ(lines(RenderChart(chart, notes, {"Replay", ""})), 9u);
}
