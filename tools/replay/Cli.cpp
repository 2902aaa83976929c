#include "replay/Cli.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>

#include "BuildPaths.h"
#include "replay/Chart.h"
#include "replay/OutputFile.h"
#include "replay/Replay.h"

namespace replay {

namespace {

constexpr char USAGE[] =
    "usage: tavik-replay SESSION [--journal FILE] [--svg FILE] [--verbose] [--quiet] [--summary]\n"
    "                            [--from TIME] [--to TIME]\n"
    "                            [--agent MODULE] [--logon MODULE | --no-logon]\n"
    "                            [--timer-resolution MS]\n"
    "Runs the agent over a recorded tablet session in virtual time and prints what it did.\n"
    "  --journal FILE  also write the timeline as JSON Lines (its last line: the summary)\n"
    "  --svg FILE      also draw the session as an SVG chart\n"
    "  --verbose       list every accelerometer report and every journal entry too\n"
    "  --quiet         print no timeline and no summary\n"
    "  --summary       print the summary only, without the timeline\n"
    "  --from TIME, --to TIME\n"
    "                  tell, write and draw only that span of the session, in the timeline's\n"
    "                  own format (14:30, 1:02:03.5); the replay still runs from the start\n"
    "  --agent MODULE  the agent's host module (default: the one of this build)\n"
    "  --logon MODULE  TavikLogon's host module, started on the lock screen; --no-logon: none\n"
    "  --timer-resolution MS\n"
    "                  the period of Windows' system timer, e.g. 15.625 (its default); timers,\n"
    "                  Sleep and time-outs then end at its ticks (default: 0, exact timing)\n";

// "15.625" -> 15625: milliseconds with up to three decimals, at most 1000 ms.
bool ParseResolution(const std::string& text, uint32_t& microseconds)
{
    uint64_t whole = 0, fraction = 0;
    size_t i = 0, digits = 0, decimals = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 5; ++i, ++digits) {
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && decimals < 3; ++i, ++decimals) {
            fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        if (decimals == 0) {
            return false;
        }
        for (size_t d = decimals; d < 3; ++d) {
            fraction *= 10;
        }
    }
    const uint64_t value = whole * 1000 + fraction;
    if (i != text.size() || value > 1'000'000) {
        return false;
    }
    microseconds = static_cast<uint32_t>(value);
    return true;
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TimelineText(const Line& line)
{
    std::string who = line.who;
    if (who.size() < 11) {
        who.resize(11, ' ');
    }
    return FormatTime(line.time) + "  " + who + " " + line.text + "\n";
}


// The session file read a second time, for the replay, after a first pass checked all of it.
class FileEvents : public EventSource {
public:
    bool Open(const std::string& path, std::string& error) { return reader_.Open(path, error); }
    bool Next(Event& event) override { return reader_.Next(event, error_); }
    std::string Failure() const override
    {
        return error_.empty() ? std::string() : error_ + " (the session file changed while it was replayed)";
    }

private:
    SessionReader reader_;
    std::string error_;
};

// One self-updating line on standard error: virtual time replayed of the whole, reports a
// second, time left. It shows only after the replay has run for SHOW_AFTER seconds.
class ProgressLine {
public:
    static constexpr double SHOW_AFTER = 2.0;
    static constexpr double EVERY = 0.25;

    ProgressLine(std::ostream& err, std::function<double()> clock, uint64_t totalMs)
        : err_(err), clock_(std::move(clock)), totalMs_(totalMs), start_(clock_())
    {
    }

    void Update(uint64_t virtualMs, uint64_t reports)
    {
        const double now = clock_();
        const double elapsed = now - start_;
        if (elapsed < SHOW_AFTER || (shown_ && now - lastShown_ < EVERY)) {
            return;
        }
        const uint64_t done = std::min(virtualMs, totalMs_);
        const double fraction = totalMs_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(totalMs_);
        char text[160];
        std::string left = "--";
        if (fraction > 0) {
            left = FormatDuration(elapsed * (1 - fraction) / fraction);
        }
        std::snprintf(text, sizeof(text), "replayed %s of %s (%.0f%%), %.0f reports/s, about %s left",
                      FormatTime(done).c_str(), FormatTime(totalMs_).c_str(), fraction * 100,
                      static_cast<double>(reports) / elapsed, left.c_str());
        err_ << "\r" << text << "\x1b[K" << std::flush;
        shown_ = true;
        lastShown_ = now;
    }

    // Takes the line away (before other output, and at the end).
    void Clear()
    {
        if (shown_) {
            err_ << "\r\x1b[K" << std::flush;
            shown_ = false;
        }
    }

private:
    static std::string FormatDuration(double seconds)
    {
        const auto whole = static_cast<unsigned long long>(seconds + 0.5);
        char text[32];
        if (whole >= 3600) {
            std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
        } else {
            std::snprintf(text, sizeof(text), "%llu:%02llu", whole / 60, whole % 60);
        }
        return text;
    }

    std::ostream& err_;
    std::function<double()> clock_;
    uint64_t totalMs_;
    double start_;
    bool shown_ = false;
    double lastShown_ = 0;
};

}  // namespace

Console ConsoleOf(int outDescriptor, int errDescriptor)
{
    Console console;
    console.outIsTerminal = isatty(outDescriptor) == 1;
    console.errIsTerminal = isatty(errDescriptor) == 1;
    return console;
}

int RunTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    return RunTool(arguments, out, err, Console{});
}

int RunTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, const Console& console)
{
    std::string sessionPath, journalPath, svgPath;
    Options options;
    options.agentModule = tavik::build::AGENT_MODULE;
    options.logonModule = tavik::build::LOGON_MODULE;
    bool quiet = false, summaryOnly = false;
    std::string fromText, toText;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                err << "tavik-replay: " << argument << " needs a value\n" << USAGE;
                return false;
            }
            target = arguments[++i];
            return true;
        };
        if (argument == "--journal" || argument == "--svg" || argument == "--agent" || argument == "--logon") {
            std::string& target = argument == "--journal" ? journalPath
                                  : argument == "--svg"   ? svgPath
                                  : argument == "--agent" ? options.agentModule
                                                          : options.logonModule;
            if (!value(target)) {
                return EXIT_BAD_INPUT;
            }
        } else if (argument == "--timer-resolution") {
            std::string text;
            if (!value(text)) {
                return EXIT_BAD_INPUT;
            }
            if (!ParseResolution(text, options.timerResolutionMicroseconds)) {
                err << "tavik-replay: --timer-resolution needs milliseconds from 0 to 1000 with up to three "
                       "decimals, e.g. 15.625 (not \"" << text << "\")\n" << USAGE;
                return EXIT_BAD_INPUT;
            }
        } else if (argument == "--from" || argument == "--to") {
            std::string& text = argument == "--from" ? fromText : toText;
            uint64_t& target = argument == "--from" ? options.from : options.to;
            if (!value(text)) {
                return EXIT_BAD_INPUT;
            }
            if (!ParseTime(text, target)) {
                err << "tavik-replay: " << argument << " needs a time as the timeline writes it, e.g. 14:30 or "
                       "1:02:03.5 (not \"" << text << "\")\n" << USAGE;
                return EXIT_BAD_INPUT;
            }
            options.windowed = true;
        } else if (argument == "--summary") {
            summaryOnly = true;
        } else if (argument == "--no-logon") {
            options.logonModule.clear();
        } else if (argument == "--verbose") {
            options.verbose = true;
        } else if (argument == "--quiet") {
            quiet = true;
        } else if (argument == "--help" || argument == "-h") {
            out << USAGE;
            return EXIT_REPLAYED;
        } else if (!argument.empty() && argument[0] == '-') {
            err << "tavik-replay: unknown option " << argument << "\n" << USAGE;
            return EXIT_BAD_INPUT;
        } else if (sessionPath.empty()) {
            sessionPath = argument;
        } else {
            err << "tavik-replay: one session file only (" << sessionPath << ", " << argument << ")\n" << USAGE;
            return EXIT_BAD_INPUT;
        }
    }
    if (sessionPath.empty()) {
        err << "tavik-replay: no session file given\n" << USAGE;
        return EXIT_BAD_INPUT;
    }

    // The whole file is checked before anything is replayed, so that bad input gives no output
    // at all; the replay then reads it again as it goes.
    SessionSummary summary;
    std::string error;
    if (!CheckSession(sessionPath, summary, error)) {
        err << "tavik-replay: " << error << "\n";
        return EXIT_BAD_INPUT;
    }
    // A window must start within the session and not end before it starts.
    if (options.windowed) {
        if (options.from > summary.lastTime) {
            err << "tavik-replay: --from " << fromText << " is past the end of the session ("
                << FormatTime(summary.lastTime) << ")\n";
            return EXIT_BAD_INPUT;
        }
        if (options.to < options.from) {
            err << "tavik-replay: --to " << toText << " is before --from " << (fromText.empty() ? "0" : fromText)
                << "\n";
            return EXIT_BAD_INPUT;
        }
    }

    if (!ModuleReadable(options.agentModule)) {
        err << "tavik-replay: the agent module \"" << options.agentModule
            << "\" cannot be read (build the host build first, or name it with --agent)\n";
        return EXIT_FAILED;
    }

    FileEvents events;
    OutputFile journal;
    if (!events.Open(sessionPath, error) || (!journalPath.empty() && !journal.Open(journalPath, error))) {
        err << "tavik-replay: " << error << "\n";
        return EXIT_FAILED;
    }

    const bool showTimeline = !quiet && !summaryOnly;
    if (showTimeline) {
        out << "Replay of " << sessionPath << ": " << summary.events << " events, " << FormatTime(summary.lastTime)
            << " of log";
        if (options.windowed) {
            out << "; told from " << FormatTime(options.from) << " to "
                << (options.to == UINT64_MAX ? std::string("the end") : FormatTime(options.to));
        }
        out << "\n";
        if (const uint32_t period = options.timerResolutionMicroseconds) {
            char decimals[8];
            std::snprintf(decimals, sizeof(decimals), "%03u", period % 1000);
            std::string fraction = decimals;
            while (!fraction.empty() && fraction.back() == '0') {
                fraction.pop_back();
            }
            out << "System timer: ticks every " << period / 1000 << (fraction.empty() ? "" : "." + fraction)
                << " ms; timers, Sleep and time-outs end at its ticks\n";
        }
        out.flush();
    }
    std::function<double()> clock = console.seconds;
    if (!clock) {
        clock = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    }
    std::optional<ProgressLine> progress;
    if (console.errIsTerminal && !quiet) {
        progress.emplace(err, clock, summary.lastTime);
    }
    const bool clearBeforeLines = progress && console.outIsTerminal;
    ProgressSink progressSink;
    if (progress) {
        progressSink = [&progress](uint64_t virtualMs, uint64_t reports) { progress->Update(virtualMs, reports); };
    }
    Result result = Run(
        events, options,
        [&](const Line& line) {
            if (showTimeline) {
                if (clearBeforeLines) {
                    progress->Clear();
                }
                out << TimelineText(line);
            }
            if (!journalPath.empty() && !line.json.empty()) {
                journal.Write(line.json);
                journal.Write("\n");
            }
        },
        progressSink);
    if (progress) {
        progress->Clear();
    }
    if (!result.ran) {
        err << "tavik-replay: " << result.failure << "\n";
        return EXIT_FAILED;
    }

    std::ostringstream summaryText;
    summaryText << "TavikCtrl ";
    if (result.agentExitCode == STILL_ACTIVE) {
        summaryText << "did not end when it was closed";
    } else {
        summaryText << "ended with exit code " << result.agentExitCode;
    }
    if (result.agentLeaks.empty()) {
        summaryText << ", nothing leaked";
    } else {
        summaryText << "; it still held:";
        for (const std::string& leak : result.agentLeaks) {
            summaryText << " [" << leak << "]";
        }
    }
    if (showTimeline) {
        out << summaryText.str() << "\n";
    }
    if (result.agentExitCode != 0) {
        Count(result.summary.flags, result.agentExitCode == STILL_ACTIVE ? "TavikCtrl did not end when it was closed"
                                                                         : "TavikCtrl ended with an exit code not 0");
    }
    for (const std::string& leak : result.agentLeaks) {
        Count(result.summary.flags, "TavikCtrl still held " + leak + " at its end");
    }
    if (!quiet) {
        out << SummaryText(result.summary);
    }
    if (!journalPath.empty()) {
        journal.Write(SummaryJson(result.summary));
        journal.Write("\n");
    }

    // Both outputs are complete before either replaces its target.
    OutputFile chart;
    if (!svgPath.empty()) {
        if (!chart.Open(svgPath, error)) {
            err << "tavik-replay: " << error << "\n";
            return EXIT_FAILED;
        }
        chart.Write(RenderChart(result.chart, "Replay of " + BaseName(sessionPath)));
    }
    if ((!journalPath.empty() && !journal.Commit(error)) || (!svgPath.empty() && !chart.Commit(error))) {
        err << "tavik-replay: " << error << "\n";
        return EXIT_FAILED;
    }
    if (showTimeline) {
        if (!journalPath.empty()) {
            out << "Journal (JSON Lines): " << journalPath << "\n";
        }
        if (!svgPath.empty()) {
            out << "Chart (SVG): " << svgPath << "\n";
        }
    }
    return EXIT_REPLAYED;
}

}  // namespace replay
