#include "replay/Cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <tuple>

#include "BuildPaths.h"
#include "replay/Chart.h"
#include "replay/Json.h"
#include "replay/OutputFile.h"
#include "replay/Replay.h"
#include "replay/TempFiles.h"

namespace replay {

namespace {

constexpr char USAGE[] =
    "usage: tavik-replay SESSION [--journal FILE] [--svg FILE] [--verbose] [--quiet] [--summary]\n"
    "                            [--from TIME] [--to TIME] [--why TIME]\n"
    "                            [--agent MODULE] [--logon MODULE | --no-logon]\n"
    "                            [--timer-resolution MS]\n"
    "Runs the agent over a recorded tablet session in virtual time and prints what it did.\n"
    "SESSION may be - (standard input), a pipe or any file that can be read; FILE may be -\n"
    "(standard output, with --quiet).\n"
    "  --journal FILE  also write the timeline as JSON Lines (its last line: the summary)\n"
    "  --svg FILE      also draw the session as an SVG chart\n"
    "  --verbose       list every accelerometer report and every journal entry too\n"
    "  --quiet         print no timeline and no summary\n"
    "  --summary       print the summary only, without the timeline\n"
    "  --from TIME, --to TIME\n"
    "                  tell, write, draw and sum up only that span of the session, --to left\n"
    "                  out (windows that meet split the figures), in the timeline's own\n"
    "                  format (14:30, 1:02:03.5), or as a clock time of the recording's clock\n"
    "                  marks: @10:42 (its first occurrence), @2026-12-18T10:42[:05.250][+01:00];\n"
    "                  the replay still runs from the start\n"
    "  --why TIME      explain that moment instead of the timeline: the state just before it,\n"
    "                  the last change of attitude, the request it made or why none, its outcome\n"
    "                  and the rotation that followed, and the events at TIME (in the journal too)\n"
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
    if (!line.clock.empty()) {
        return FormatTime(line.time) + "  " + line.clock + "  " + who + " " + line.text + "\n";
    }
    return FormatTime(line.time) + "  " + who + " " + line.text + "\n";
}


// The session file read a second time, for the replay, after a first pass checked all of it.
class FileEvents : public EventSource {
public:
    bool Open(const std::string& path, const std::string& name, std::string& error)
    {
        return reader_.Open(path, name, error);
    }
    bool Next(Event& event) override { return reader_.Next(event, error_); }
    std::string Failure() const override
    {
        return error_.empty() ? std::string() : error_ + " (the session file changed while it was replayed)";
    }

private:
    SessionReader reader_;
    std::string error_;
};

// The session file, which is read twice (checked whole, then replayed): the file itself, or for
// what can be read only once (standard input, a pipe, a process substitution, a terminal) a copy
// made first in TMPDIR (default /tmp), removed at the end and on a signal.
class SessionInput {
public:
    SessionInput() = default;
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;
    ~SessionInput()
    {
        if (!copy_.empty()) {
            unlink(copy_.c_str());
            tempfiles::Unregister(slot_);
        }
    }

    // EXIT_REPLAYED, or the exit code with one message in `error`.
    int Open(const std::string& given, std::string& error)
    {
        name_ = given == "-" ? "standard input" : given;
        path_ = given;
        int source = STDIN_FILENO;
        if (given != "-") {
            struct stat info {};
            if (stat(given.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
                return EXIT_REPLAYED;   // read where it is (and a fault found as it is read)
            }
            source = open(given.c_str(), O_RDONLY | O_CLOEXEC);
            if (source < 0) {
                error = name_ + ": cannot read the session file: " + std::strerror(errno);
                return EXIT_BAD_INPUT;
            }
        }
        const int code = Copy(source, error);
        if (source != STDIN_FILENO) {
            close(source);
        }
        return code;
    }

    const std::string& Path() const { return path_; }   // what is read
    const std::string& Name() const { return name_; }   // what messages name

private:
    int Copy(int source, std::string& error)
    {
        const char* folder = std::getenv("TMPDIR");
        const std::string tmp = folder != nullptr && *folder != 0 ? folder : "/tmp";
        std::string copy = tmp + "/tavik-replay-session-XXXXXX";
        int file = -1;
        int failure = 0;
        {
            tempfiles::SignalsHeld held;
            file = mkstemp(copy.data());
            failure = errno;
            if (file >= 0) {
                copy_ = copy;
                slot_ = tempfiles::Register(copy_);
            }
        }
        if (file < 0) {
            error = name_ + ": cannot copy the session to " + tmp + ": " + std::strerror(failure);
            return EXIT_FAILED;
        }
        path_ = copy_;
        std::vector<char> buffer(1 << 16);
        int code = EXIT_REPLAYED;
        for (;;) {
            const ssize_t count = read(source, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                error = name_ + ": cannot read the session file: " + std::strerror(errno);
                code = EXIT_BAD_INPUT;
                break;
            }
            if (count == 0) {
                break;
            }
            for (ssize_t done = 0; done < count;) {
                const ssize_t written = write(file, buffer.data() + done, static_cast<size_t>(count - done));
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written <= 0) {
                    error = name_ + ": cannot copy the session to " + tmp + ": " +
                            std::strerror(written < 0 ? errno : EIO);
                    close(file);
                    return EXIT_FAILED;
                }
                done += written;
            }
        }
        if (close(file) != 0 && code == EXIT_REPLAYED) {
            error = name_ + ": cannot copy the session to " + tmp + ": " + std::strerror(errno);
            code = EXIT_FAILED;
        }
        return code;
    }

    std::string name_, path_, copy_;
    int slot_ = -1;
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

// "10:42:05 to 11:42:05 on 2026-12-18" (dates on both sides when they differ), or empty where the
// recording tells no clock time.
std::string ClockSpan(const ClockMarks& marks, uint64_t begin, uint64_t end)
{
    const std::optional<ClockTime> from = ClockAtTime(marks, begin), to = ClockAtTime(marks, end);
    if (!from || !to) {
        return {};
    }
    const std::string a = FormatClockTime(*from), b = FormatClockTime(*to);
    const std::string offset = a.substr(23);
    const std::string zone = offset != b.substr(23) ? "" : offset == "Z" ? " (UTC)" : " (UTC" + offset + ")";
    if (a.compare(0, 10, b, 0, 10) == 0) {
        return a.substr(11, 8) + " to " + b.substr(11, 8) + " on " + a.substr(0, 10) + zone;
    }
    return a.substr(0, 10) + " " + a.substr(11, 8) + " to " + b.substr(0, 10) + " " + b.substr(11, 8) + zone;
}

}  // namespace

Console ConsoleOf(int outDescriptor, int errDescriptor)
{
    Console console;
    console.outIsTerminal = isatty(outDescriptor) == 1;
    console.errIsTerminal = isatty(errDescriptor) == 1;
    console.outDescriptor = outDescriptor;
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
    std::string fromText, toText, whyText;
    bool fromClock = false, toClock = false, whyClock = false;
    uint64_t whyTime = 0;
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
        } else if (argument == "--from" || argument == "--to" || argument == "--why") {
            std::string& text = argument == "--from" ? fromText : argument == "--to" ? toText : whyText;
            uint64_t& target = argument == "--from" ? options.from : argument == "--to" ? options.to : whyTime;
            bool& clock = argument == "--from" ? fromClock : argument == "--to" ? toClock : whyClock;
            if (!value(text)) {
                return EXIT_BAD_INPUT;
            }
            // A clock time is read once the session's clock marks are known.
            clock = text[0] == '@';
            if (!clock && !ParseTime(text, target)) {
                err << "tavik-replay: " << argument << " needs a time as the timeline writes it, e.g. 14:30 or "
                       "1:02:03.5, or a clock time such as @10:42 (not \"" << text << "\")\n" << USAGE;
                return EXIT_BAD_INPUT;
            }
            if (argument == "--why") {
                options.why = whyTime;
            } else {
                options.windowed = true;
            }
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
        } else if (argument.size() > 1 && argument[0] == '-') {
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
    std::string error;

    // Every output is checked before anything is read or replayed: that it can be written, and
    // that it names neither the session file, nor the other output, nor (unless --quiet)
    // standard output, which carries the timeline and the summary.
    struct Output {
        const char* option;
        const std::string& path;
        OutputTarget target;
    } outputs[] = {{"--journal", journalPath, {}}, {"--svg", svgPath, {}}};
    const FileIdentity standardOutput =
        console.outDescriptor >= 0 ? IdentityOfDescriptor(console.outDescriptor) : FileIdentity{};
    const FileIdentity input = sessionPath == "-" ? IdentityOfDescriptor(STDIN_FILENO) : IdentityOfPath(sessionPath);
    for (Output& output : outputs) {
        if (output.path.empty()) {
            continue;
        }
        if (!CheckOutput(output.path, output.target, error)) {
            err << "tavik-replay: " << error << "\n";
            return EXIT_FAILED;
        }
        if (output.target.kind != OutputTarget::Kind::Stream && output.target.identity.Same(standardOutput)) {
            output.target.kind = OutputTarget::Kind::Stream;   // written as standard output is
        }
    }
    for (const Output& output : outputs) {
        if (output.path.empty()) {
            continue;
        }
        const Output& other = outputs[&output == &outputs[0] ? 1 : 0];
        std::string clash;
        if (output.target.kind == OutputTarget::Kind::Stream && !quiet) {
            clash = "is standard output, which gets the timeline and the summary: add --quiet";
        } else if (output.target.identity.Same(input)) {
            clash = "is the session file: name another file";
        } else if (&output == &outputs[1] && !other.path.empty() &&
                   (output.target.identity.Same(other.target.identity) ||
                    (output.target.kind == OutputTarget::Kind::Stream && other.target.kind == OutputTarget::Kind::Stream))) {
            clash = std::string("is the file of ") + other.option + " too: name another file";
        }
        if (!clash.empty()) {
            err << "tavik-replay: " << output.option << " " << output.path << " " << clash << "\n";
            return EXIT_BAD_INPUT;
        }
    }

    SessionInput session;
    if (const int code = session.Open(sessionPath, error); code != EXIT_REPLAYED) {
        err << "tavik-replay: " << error << "\n";
        return code;
    }

    // The whole file is checked before anything is replayed, so that bad input gives no output
    // at all; the replay then reads it again as it goes.
    SessionSummary summary;
    if (!CheckSession(session.Path(), session.Name(), summary, error)) {
        err << "tavik-replay: " << error << "\n";
        return EXIT_BAD_INPUT;
    }
    // A window must start within the replay and not end before it starts. The replay ends at the
    // session's end line; without one it runs on after the last event until it is quiet, so a
    // --from past the last event can be checked against that end only once the replay has reached
    // it: it is refused before the replay only past the latest end the replay can have, and
    // otherwise after it, with nothing written and nothing printed but this message.
    for (auto [option, text, clock, target] :
         {std::tuple<const char*, const std::string*, bool, uint64_t*>{"--from", &fromText, fromClock, &options.from},
          {"--to", &toText, toClock, &options.to},
          {"--why", &whyText, whyClock, &whyTime}}) {
        std::string problem;
        if (clock && !SessionTimeOfClock(std::string_view(*text).substr(1), summary.clockMarks, summary.lastTime,
                                         *target, problem)) {
            err << "tavik-replay: " << option << " " << *text << " needs " << problem << "\n";
            return EXIT_BAD_INPUT;
        }
    }
    if (options.why) {
        options.why = whyTime;
        if (whyTime > LatestEnd(summary.lastTime, options) || (summary.ended && whyTime > summary.lastTime)) {
            err << "tavik-replay: --why " << whyText << " is past the end of the session ("
                << FormatTime(summary.ended ? summary.lastTime : LatestEnd(summary.lastTime, options)) << ")\n";
            return EXIT_BAD_INPUT;
        }
    }
    bool checkFromAfterReplay = false;
    if (options.windowed) {
        if (options.from > summary.lastTime) {
            const uint64_t latest = LatestEnd(summary.lastTime, options);
            if (summary.ended || options.from > latest) {
                err << "tavik-replay: --from " << fromText << " is past the end of the session ("
                    << FormatTime(summary.ended ? summary.lastTime : latest) << ")\n";
                return EXIT_BAD_INPUT;
            }
            checkFromAfterReplay = true;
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
    OutputFile journal, chart;
    if (!events.Open(session.Path(), session.Name(), error) ||
        (!journalPath.empty() && !journal.Open(outputs[0].target, out, error)) ||
        (!svgPath.empty() && !chart.Open(outputs[1].target, out, error))) {
        err << "tavik-replay: " << error << "\n";
        return EXIT_FAILED;
    }
    // The journal's first line names its format and version, for the programs that read it;
    // written with the first line that follows, so that a journal is opened only for that.
    bool journalBegun = false;
    auto journalLine = [&journal, &journalBegun, &options](const std::string& json) {
        if (!journalBegun) {
            journalBegun = true;
            journal.Write(JournalFormatLine(options.windowed ? options.from : 0));
            journal.Write("\n");
        }
        journal.Write(json);
        journal.Write("\n");
    };

    // A recorder writes whole lines, so a last line without its newline is where the recording
    // was cut off: the lines before it are replayed, and the summary says so too.
    std::string cutOff;
    if (summary.cutLine != 0) {
        cutOff = "the recording ends mid-line at line " + std::to_string(summary.cutLine) + ": replayed up to line " +
                 std::to_string(summary.cutLine - 1);
        err << "tavik-replay: " << session.Name() << ": " << cutOff << "\n";
    }

    const bool showTimeline = !quiet && !summaryOnly && !options.why;
    // A failed write to standard output fails the replay: found at the header's flush, before a
    // long replay into a full disk, and at the end.
    auto outFailed = [&err](int saved) {
        err << "tavik-replay: standard output: cannot write" << (saved != 0 ? std::string(": ") + std::strerror(saved) : "")
            << "\n";
        return EXIT_FAILED;
    };
    bool headerShown = false;
    auto showHeader = [&] {
        if (!showTimeline || headerShown) {
            return;
        }
        headerShown = true;
        out << "Replay of " << session.Name() << ": " << summary.events << " events, " << FormatTime(summary.lastTime)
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
    };
    if (!checkFromAfterReplay) {   // else held back until the window is known to be there
        errno = 0;
        showHeader();
        if (!out) {
            return outFailed(errno);
        }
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
    ChartNoteTaker chartNotes;
    Result result = Run(
        events, options,
        [&](const Line& line) {
            if (!svgPath.empty()) {
                chartNotes.Observe(line);
            }
            if (showTimeline) {
                if (clearBeforeLines) {
                    progress->Clear();
                }
                showHeader();
                out << TimelineText(line);
            }
            if (!journalPath.empty() && !line.json.empty()) {
                journalLine(line.json);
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
    if (checkFromAfterReplay && options.from > result.endTime) {
        err << "tavik-replay: --from " << fromText << " is past the end of the replay (" << FormatTime(result.endTime)
            << "; the session has no end line and its last event is at " << FormatTime(summary.lastTime) << ")\n";
        return EXIT_BAD_INPUT;
    }
    showHeader();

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
    if (options.why && !result.whyReached) {
        err << "tavik-replay: --why " << whyText << " is past the end of the replay (" << FormatTime(result.endTime)
            << ")\n";
        return EXIT_BAD_INPUT;
    }
    if (options.why && !quiet) {
        out << result.whyText;
    } else if (!quiet) {
        out << SummaryText(result.summary);
        if (!cutOff.empty()) {
            out << "  " << cutOff << "\n";
        }
    }
    if (!journalPath.empty()) {
        if (summary.cutLine != 0) {
            // Just before the summary, which stays the last line.
            journalLine(JsonObject()
                            .Number("t", static_cast<int64_t>(result.summary.end))
                            .Text("event", "cut_off")
                            .Number("line", summary.cutLine)
                            .Number("replayed_to_line", summary.cutLine - 1)
                            .Str());
        }
        if (options.why) {
            journalLine(result.whyJson);
        }
        journalLine(SummaryJson(result.summary));
    }

    // Both outputs are complete before either replaces its target.
    if (!svgPath.empty()) {
        chart.Write(RenderChart(result.chart, chartNotes.Notes(),
                                {"Replay of " + BaseName(session.Name()),
                                 ClockSpan(summary.clockMarks, result.summary.begin, result.summary.end)}));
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
    errno = 0;
    out.flush();
    if (!out) {
        return outFailed(errno);
    }
    return EXIT_REPLAYED;
}

}  // namespace replay
