#include "replay/Session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <winsim/calendar.h>

namespace replay {

namespace {

constexpr const char* EVENT_NAMES =
    "accel, hotkey, rotation-lock, session, display, hold, release, window, home-key-type, sensor, "
    "firmware-event, osk, clock or end";
constexpr const char* FORMAT_LINE = "0,format,tavik-session,2";

using Fields = SessionFields;

// What one pass over a line found besides its fields.
struct ScannedLine {
    bool blank = false;    // nothing but spaces and tabs before the comment
    bool hasNul = false;   // a NUL character before the comment
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The field text[begin, end) without the spaces and tabs around it, as the next of `fields`.
void AddField(std::string_view text, size_t begin, size_t end, Fields& fields)
{
    if (fields.count < Fields::MAX_FIELDS) {
        while (begin < end && IsBlank(text[begin])) {
            ++begin;
        }
        while (end > begin && IsBlank(text[end - 1])) {
            --end;
        }
        fields.items[fields.count] = begin < end ? text.substr(begin, end - begin) : std::string_view();
    }
    ++fields.count;
}

// Splits `text` at its commas into `fields`, each trimmed of spaces and tabs, in one pass that
// stops at a '#' (the rest is a comment) and notes NUL characters on the way.
ScannedLine ScanLine(std::string_view text, Fields& fields)
{
    ScannedLine scanned;
    fields.count = 0;
    size_t start = 0;
    size_t end = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c > ',') {
            continue;   // digits, letters, '.' and '-': the bytes of almost every field
        }
        if (c == ',') {
            AddField(text, start, i, fields);
            start = i + 1;
        } else if (c == '#') {
            end = i;
            break;
        } else if (c == '\0') {
            scanned.hasNul = true;
        }
    }
    AddField(text, start, end, fields);
    // A line with a comma is no blank line; one without is its single field.
    scanned.blank = fields.count == 1 && fields.items[0].empty();
    return scanned;
}

// Whether double arithmetic is done in double precision. Where it is done in a wider one (the x87
// unit), a quotient would be rounded twice, and plain decimals take the general conversion too.
#if defined(FLT_EVAL_METHOD) && (FLT_EVAL_METHOD == 0 || FLT_EVAL_METHOD == 1)
constexpr bool EXACT_DOUBLE_ARITHMETIC = true;
#else
constexpr bool EXACT_DOUBLE_ARITHMETIC = false;
#endif

// Powers of ten, each exact in a double (as all are up to 1e22).
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                          1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
constexpr size_t MAX_PLAIN_DIGITS = 19;                 // never overflow 64 bits
constexpr uint64_t EXACT_MANTISSA_LIMIT = 1000000000000000;   // 15 digits: exact in a double

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Reads a plain decimal "[-+]digits[.digits]" with at most 15 significant digits (and 19 digits in
// all) as an integer over a power of ten. Both are exact in a double, so their quotient is
// correctly rounded: the same value that std::from_chars gives for the text. False for any other
// text (exponents, more digits, odd forms), which then takes the general conversion.
bool PlainDecimal(std::string_view text, double& value)
{
    if (!EXACT_DOUBLE_ARITHMETIC) {
        return false;
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) {
        ++p;
    }
    uint64_t mantissa = 0;
    const char* const whole = p;
    for (; p < end && IsDigit(*p); ++p) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    }
    size_t digits = static_cast<size_t>(p - whole);
    size_t decimals = 0;
    if (p < end && *p == '.') {
        const char* const fraction = ++p;
        for (; p < end && IsDigit(*p); ++p) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
        }
        decimals = static_cast<size_t>(p - fraction);
        digits += decimals;
    }
    // Leading zeros add nothing to the mantissa: below 10^15 it has at most 15 significant digits.
    if (p != end || digits == 0 || digits > MAX_PLAIN_DIGITS || mantissa >= EXACT_MANTISSA_LIMIT) {
        return false;
    }
    const double magnitude = static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[decimals];
    value = negative ? -magnitude : magnitude;
    return true;
}

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Parses one line; `problem` says what is wrong and what was expected.
class LineParser {
public:
    LineParser(const Fields& fields, std::string& problem) : fields_(fields), problem_(problem) {}

    bool Count(size_t expected, const char* form)
    {
        if (fields_.size() == expected) {
            return true;
        }
        problem_ = std::string(fields_.size() < expected ? "too few" : "too many") + " fields for " +
                   Quote(fields_[1]) + ": expected " + form;
        return false;
    }

    bool Integer(size_t index, const char* what, uint64_t low, uint64_t high, uint64_t& value)
    {
        const std::string_view text = fields_[index];
        if (!text.empty() && text.size() <= MAX_PLAIN_DIGITS) {
            // The common case, a short decimal number, needs no general conversion.
            uint64_t plain = 0;
            size_t i = 0;
            for (; i < text.size() && IsDigit(text[i]); ++i) {
                plain = plain * 10 + static_cast<uint64_t>(text[i] - '0');
            }
            if (i == text.size()) {
                value = plain;
                return InRange(text, what, low, high, value);
            }
        }
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char* begin = text.data() + (hex ? 2 : 0);
        const char* end = text.data() + text.size();
        auto result = std::from_chars(begin, end, value, hex ? 16 : 10);
        if (text.empty() || begin == end || result.ec == std::errc::invalid_argument || result.ptr != end ||
            *begin == '-' || *begin == '+') {
            problem_ = "malformed " + std::string(what) + " " + Quote(text) + ": expected a whole number from " +
                       std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        if (result.ec == std::errc::result_out_of_range) {
            return OutOfRange(text, what, low, high);
        }
        return InRange(text, what, low, high, value);
    }

    bool Acceleration(size_t index, const char* axis, float& value)
    {
        const std::string_view text = fields_[index];
        double plain = 0;
        if (PlainDecimal(text, plain)) {
            if (std::fabs(plain) > MAX_ACCELERATION_G) {
                return AccelerationOutOfRange(text, axis);
            }
            value = static_cast<float>(plain);
            return true;
        }
        // Plain decimal notation only: no "nan", "inf" or hexadecimal floats.
        bool digits = false;
        bool wellFormed = !text.empty();
        for (size_t i = 0; i < text.size() && wellFormed; ++i) {
            char c = text[i];
            if (c >= '0' && c <= '9') {
                digits = true;
            } else if (!(c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
                wellFormed = false;
            }
        }
        double parsed = 0;
        const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
        const char* end = text.data() + text.size();
        auto result = std::from_chars(begin, end, parsed);
        if (!wellFormed || !digits || result.ec == std::errc::invalid_argument || result.ptr != end) {
            problem_ = "malformed " + std::string(axis) + " acceleration " + Quote(text) +
                       ": expected a decimal number of g, such as -0.981";
            return false;
        }
        if (result.ec == std::errc::result_out_of_range || !std::isfinite(parsed) ||
            std::fabs(parsed) > MAX_ACCELERATION_G) {
            return AccelerationOutOfRange(text, axis);
        }
        value = static_cast<float>(parsed);
        return true;
    }

    bool Choice(size_t index, const char* what, std::initializer_list<std::string_view> choices, size_t& chosen)
    {
        chosen = 0;
        for (std::string_view choice : choices) {
            if (fields_[index] == choice) {
                return true;
            }
            ++chosen;
        }
        std::string list;
        size_t i = 0;
        for (std::string_view choice : choices) {
            list += i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ";
            list += choice;
            ++i;
        }
        problem_ = "unknown " + std::string(what) + " " + Quote(fields_[index]) + ": expected " + list;
        return false;
    }

    bool ProgramName(size_t index, std::string& name)
    {
        const std::string_view text = fields_[index];
        bool valid = !text.empty() && text.size() <= MAX_PROGRAM_NAME;
        for (char c : text) {
            valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_' || c == '.');
        }
        if (!valid) {
            problem_ = "malformed program name " + Quote(text) + ": expected 1 to " + std::to_string(MAX_PROGRAM_NAME) +
                       " letters, digits, '.', '-' or '_'";
            return false;
        }
        name.assign(text.data(), text.size());
        return true;
    }

private:
    bool InRange(std::string_view text, const char* what, uint64_t low, uint64_t high, uint64_t value)
    {
        return (value >= low && value <= high) || OutOfRange(text, what, low, high);
    }

    bool OutOfRange(std::string_view text, const char* what, uint64_t low, uint64_t high)
    {
        problem_ = std::string(what) + " " + std::string(text) + " is out of range: expected " + std::to_string(low) + " to " +
                   std::to_string(high);
        return false;
    }

    bool AccelerationOutOfRange(std::string_view text, const char* axis)
    {
        problem_ = std::string(axis) + " acceleration " + std::string(text) + " is out of range: expected -16 to 16 g";
        return false;
    }

    const Fields& fields_;
    std::string& problem_;
};

// A line that only a file of format version 2 may hold.
bool NeedsVersion2(int version, const char* what, std::string& problem)
{
    if (version >= 2) {
        return true;
    }
    problem = std::string(what) + " needs session format 2: expected its format line " + FORMAT_LINE +
              " as the first event line";
    return false;
}

// Every event but the accelerometer's, which make up nearly all of a recording: kept out of line so
// that the common case stays small enough to inline into the reader.
bool ParseOtherEvent(LineParser& parse, const Fields& fields, Event& event, std::string& problem, int version,
                     std::string_view name);

inline bool ParseEvent(const Fields& fields, Event& event, std::string& problem, int version)
{
    LineParser parse(fields, problem);
    uint64_t number = 0;
    if (!parse.Integer(0, "time", 0, MAX_TIME_MS, number)) {
        return false;
    }
    event.time = number;
    if (fields.size() < 2 || fields[1].empty()) {
        problem = std::string("missing event after the time: expected ") + EVENT_NAMES;
        return false;
    }
    const std::string_view name = fields[1];
    if (name == "accel") {
        event.kind = EventKind::Accel;
        return parse.Count(5, "T,accel,X,Y,Z") && parse.Acceleration(2, "X", event.x) &&
               parse.Acceleration(3, "Y", event.y) && parse.Acceleration(4, "Z", event.z);
    }
    return ParseOtherEvent(parse, fields, event, problem, version, name);
}

[[gnu::noinline]] bool ParseOtherEvent(LineParser& parse, const Fields& fields, Event& event, std::string& problem,
                                        int version, std::string_view name)
{
    uint64_t number = 0;
    size_t choice = 0;
    if (name == "hotkey" || name == "firmware-event") {
        event.kind = name == "hotkey" ? EventKind::Hotkey : EventKind::FirmwareEvent;
        if (!parse.Count(3, name == "hotkey" ? "T,hotkey,CODE" : "T,firmware-event,CODE") ||
            !parse.Integer(2, "hotkey code", 0, MAX_HOTKEY_CODE, number)) {
            return false;
        }
        event.code = static_cast<uint32_t>(number);
        return true;
    }
    if (name == "rotation-lock") {
        event.kind = EventKind::RotationLock;
        if (!parse.Count(3, "T,rotation-lock,on|off|unknown") ||
            !parse.Choice(2, "rotation-lock state", {"on", "off", "unknown"}, choice)) {
            return false;
        }
        event.on = choice == 0;
        event.unknown = choice == 2;
        return !event.unknown || NeedsVersion2(version, "rotation-lock,unknown", problem);
    }
    if (name == "clock") {
        event.kind = EventKind::Clock;
        if (fields.size() != 3 && !parse.Count(4, "T,clock,LOCAL-TIME[,start|hour|time-change|resume]")) {
            return false;
        }
        if (!NeedsVersion2(version, "a clock mark", problem)) {
            return false;
        }
        if (!ParseClockTime(fields[2], event.clock, false)) {
            problem = "malformed clock time " + Quote(fields[2]) +
                      ": expected the local time and its offset from UTC, such as 2026-12-18T10:42:05.250+01:00";
            return false;
        }
        event.reason = ClockReason::Mark;
        if (fields.size() == 4) {
            if (!parse.Choice(3, "clock mark reason", {"start", "hour", "time-change", "resume"}, choice)) {
                return false;
            }
            event.reason = static_cast<ClockReason>(choice + 1);
        }
        return true;
    }
    if (name == "session") {
        event.kind = EventKind::Session;
        if (!parse.Count(3, "T,session,lock|unlock|console-connect|console-disconnect") ||
            !parse.Choice(2, "session change", {"lock", "unlock", "console-connect", "console-disconnect"}, choice)) {
            return false;
        }
        event.session = static_cast<SessionChange>(choice);
        return true;
    }
    if (name == "display") {
        event.kind = EventKind::Display;
        uint64_t width = 0, height = 0, orientation = 0;
        if (!parse.Count(5, "T,display,WIDTH,HEIGHT,ORIENTATION") ||
            !parse.Integer(2, "display width", 1, MAX_DISPLAY_PIXELS, width) ||
            !parse.Integer(3, "display height", 1, MAX_DISPLAY_PIXELS, height) ||
            !parse.Integer(4, "display orientation", 0, 3, orientation)) {
            return false;
        }
        event.width = static_cast<uint32_t>(width);
        event.height = static_cast<uint32_t>(height);
        event.orientation = static_cast<uint32_t>(orientation);
        return true;
    }
    if (name == "hold" || name == "release") {
        event.kind = name == "hold" ? EventKind::Hold : EventKind::Release;
        return parse.Count(3, name == "hold" ? "T,hold,PROGRAM" : "T,release,PROGRAM") &&
               parse.ProgramName(2, event.program);
    }
    if (name == "window") {
        event.kind = EventKind::Window;
        if (!parse.Count(4, "T,window,PROGRAM,show|hide|close") || !parse.ProgramName(2, event.program) ||
            !parse.Choice(3, "window change", {"show", "hide", "close"}, choice)) {
            return false;
        }
        event.window = static_cast<WindowChange>(choice);
        return true;
    }
    if (name == "home-key-type") {
        event.kind = EventKind::HomeKeyType;
        if (!parse.Count(3, "T,home-key-type,VALUE|none")) {
            return false;
        }
        event.on = fields[2] != "none";
        if (event.on) {
            if (!parse.Integer(2, "HomeKeyType value", 0, UINT32_MAX, number)) {
                problem += ", or none";
                return false;
            }
            event.code = static_cast<uint32_t>(number);
        }
        return true;
    }
    if (name == "sensor") {
        event.kind = EventKind::Sensor;
        if (!parse.Count(3, "T,sensor,arrive|leave") || !parse.Choice(2, "sensor change", {"arrive", "leave"}, choice)) {
            return false;
        }
        event.sensor = static_cast<SensorChange>(choice);
        return true;
    }
    if (name == "osk") {
        event.kind = EventKind::Keyboard;
        if (!parse.Count(3, "T,osk,lock-screen|desktop") ||
            !parse.Choice(2, "on-screen keyboard place", {"lock-screen", "desktop"}, choice)) {
            return false;
        }
        event.place = static_cast<KeyboardPlace>(choice);
        return true;
    }
    if (name == "end") {
        event.kind = EventKind::End;
        return parse.Count(2, "T,end");
    }
    problem = "unknown event " + Quote(name) + ": expected " + EVENT_NAMES;
    return false;
}

}  // namespace

struct SessionReader::Source {
    enum class Kind { Text, File, Compressed } kind = Kind::Text;
    std::string text;        // Kind::Text: the whole text, handed out in pieces
    size_t textRead = 0;     // Kind::Text: how much of it was handed out
    int file = -1;           // Kind::File
    gzFile compressed = nullptr;   // Kind::Compressed
    bool checkedFormat = false;

    ~Source()
    {
        if (file >= 0) {
            close(file);
        }
        if (compressed != nullptr) {
            gzclose(compressed);
        }
    }

    // Up to `size` bytes into `buffer`: the count, 0 at the end, -1 on a fault (`problem` set).
    ssize_t Read(char* buffer, size_t size, std::string& problem)
    {
        switch (kind) {
        case Kind::Text: {
            size_t count = std::min(size, text.size() - textRead);
            std::memcpy(buffer, text.data() + textRead, count);
            textRead += count;
            return static_cast<ssize_t>(count);
        }
        case Kind::File:
            for (;;) {
                ssize_t count = read(file, buffer, size);
                if (count >= 0) {
                    return count;
                }
                if (errno != EINTR) {
                    problem = std::strerror(errno);
                    return -1;
                }
            }
        case Kind::Compressed: {
            int count = gzread(compressed, buffer, static_cast<unsigned>(std::min<size_t>(size, 1 << 30)));
            int code = Z_OK;
            const char* message = gzerror(compressed, &code);
            if (count < 0 || (code != Z_OK && code != Z_STREAM_END)) {
                problem = code == Z_ERRNO ? std::strerror(errno) : std::string("compressed data: ") + message;
                return -1;
            }
            if (!checkedFormat && count > 0) {
                checkedFormat = true;
                if (gzdirect(compressed) != 0) {
                    problem = "not gzip-compressed data, as its name ending in .gz says";
                    return -1;
                }
            }
            return count;
        }
        }
        return 0;
    }
};

SessionReader::SessionReader() = default;
SessionReader::~SessionReader() = default;

bool SessionReader::Open(const std::string& path, std::string& error)
{
    return Open(path, path, error);
}

bool SessionReader::Open(const std::string& path, const std::string& fileName, std::string& error)
{
    fileName_ = fileName;
    auto source = std::make_unique<Source>();
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = fileName + ": cannot read the session file: " + std::strerror(EISDIR);
        return false;
    }
    source->file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->file < 0) {
        error = fileName + ": cannot read the session file: " + std::strerror(errno);
        return false;
    }
    const std::string suffix = ".gz";
    if (fileName.size() > suffix.size() &&
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) == 0) {
        source->kind = Source::Kind::Compressed;
        source->compressed = gzdopen(source->file, "rb");
        if (source->compressed == nullptr) {
            error = fileName + ": cannot read the session file: " + std::strerror(errno != 0 ? errno : ENOMEM);
            return false;   // the descriptor is closed with the source
        }
        source->file = -1;   // now the compressed stream's
        gzbuffer(source->compressed, 1 << 17);
    } else {
        source->kind = Source::Kind::File;
    }
    source_ = std::move(source);
    return true;
}

void SessionReader::OpenText(std::string text, const std::string& fileName)
{
    fileName_ = fileName;
    source_ = std::make_unique<Source>();
    source_->text = std::move(text);
}

// At the end of the text: what was read of a line that has no newline is not a line. The recorder
// writes lines whole, so it is where a recording was cut off; it is noted and left unread.
bool SessionReader::EndOfText(bool partLine)
{
    if (partLine) {
        cutLine_ = lineNumber_ + 1;
    }
    return false;
}

// The next line of the file, without its end, into `line`: a view into the read buffer, or into
// line_ for a line that the buffer's refill cut in two; valid until the next call. False at the
// end (a last line without its newline included) or on a fault.
bool SessionReader::NextLine(std::string_view& line, std::string& error)
{
    line_.clear();
    bool any = false;
    for (;;) {
        if (position_ == filled_) {
            if (atEnd_) {
                return EndOfText(any);
            }
            if (buffer_.empty()) {
                buffer_.resize(1 << 16);
            }
            std::string problem;
            ssize_t count = source_->Read(buffer_.data(), buffer_.size(), problem);
            if (count < 0) {
                error = fileName_ + ": cannot read the session file: " + problem;
                failed_ = true;
                return false;
            }
            position_ = 0;
            filled_ = static_cast<size_t>(count);
            if (count == 0) {
                atEnd_ = true;
                return EndOfText(any);
            }
        }
        const char* begin = buffer_.data() + position_;
        const char* newline = static_cast<const char*>(std::memchr(begin, '\n', filled_ - position_));
        const size_t length = newline != nullptr ? static_cast<size_t>(newline - begin) : filled_ - position_;
        if (line_.size() + length > MAX_LINE_LENGTH) {
            error = fileName_ + ":" + std::to_string(lineNumber_ + 1) + ": line longer than " +
                    std::to_string(MAX_LINE_LENGTH) + " characters: expected one event a line";
            failed_ = true;
            return false;
        }
        position_ += length;
        if (newline != nullptr && !any) {
            ++position_;
            line = std::string_view(begin, length);   // the whole line is in the buffer
            return true;
        }
        any = true;
        line_.append(begin, length);
        if (newline != nullptr) {
            ++position_;
            line = line_;
            return true;
        }
    }
}

// A fault of the current line: one message that names the file and the line, and the reader
// stops for good.
[[gnu::cold]] bool SessionReader::Fail(std::string_view problem, std::string& error)
{
    error = fileName_ + ":" + std::to_string(lineNumber_) + ": " + std::string(problem);
    failed_ = true;
    return false;
}

// The format line, in fields_: once, as the first event line, at time 0.
[[gnu::cold]] bool SessionReader::FormatLine(std::string& error)
{
    std::string problem;
    uint64_t version = 0;
    LineParser parse(fields_, problem);
    if (lastLine_ != 0 || formatLine_ != 0) {
        return Fail("format line after " + std::string(formatLine_ != 0 ? "the format line" : "the first event") +
                        " (line " + std::to_string(formatLine_ != 0 ? formatLine_ : lastLine_) +
                        "): expected it once, as the first event line",
                    error);
    }
    if (!parse.Count(4, "0,format,tavik-session,VERSION") || !parse.Integer(0, "time", 0, 0, version)) {
        return Fail(problem + (problem.find("time") != std::string::npos ? " (the format line comes at 0)" : ""), error);
    }
    if (fields_[2] != "tavik-session") {
        return Fail("unknown format " + Quote(fields_[2]) + ": expected tavik-session", error);
    }
    if (!parse.Integer(3, "format version", 1, UINT32_MAX, version)) {
        return Fail(problem, error);
    }
    if (version > static_cast<uint64_t>(SESSION_FORMAT_VERSION)) {
        return Fail("session format " + std::to_string(version) + " is newer than this tavik-replay reads: "
                    "expected 1 to " + std::to_string(SESSION_FORMAT_VERSION) + " (update the repository)",
                    error);
    }
    version_ = static_cast<int>(version);
    formatLine_ = lineNumber_;
    return true;
}

// An event after the end, or one whose time goes backwards.
[[gnu::cold]] bool SessionReader::OutOfOrder(const Event& event, std::string& error)
{
    if (endLine_ != 0) {
        return Fail("event after the end (line " + std::to_string(endLine_) + "): expected nothing after T,end", error);
    }
    return Fail("time " + std::to_string(event.time) + " goes backwards: expected " + std::to_string(lastTime_) +
                    " or later (line " + std::to_string(lastLine_) + ")",
                error);
}

// Nothing to replay: an empty file, a recorder's header alone, or its first event cut off.
[[gnu::cold]] bool SessionReader::NoEvent(std::string& error)
{
    const int line = cutLine_ != 0 ? cutLine_ : std::max(lineNumber_, 1);
    const std::string what = cutLine_ != 0     ? "the recording ends mid-line at line " + std::to_string(cutLine_)
                             : lineNumber_ == 0 ? std::string("the file is empty")
                                                : std::string("the file holds only comments and blank lines");
    error = fileName_ + ":" + std::to_string(line) + ": no event (" + what +
            "): expected one event a line, such as 0,display,1280,800,0";
    failed_ = true;
    return false;
}

bool SessionReader::Next(Event& event, std::string& error)
{
    error.clear();
    if (source_ == nullptr || failed_) {
        return false;
    }
    std::string_view line;
    while (NextLine(line, error)) {
        ++lineNumber_;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const ScannedLine scanned = ScanLine(line, fields_);
        if (scanned.blank) {
            continue;
        }
        if (scanned.hasNul) [[unlikely]] {
            return Fail("unexpected NUL character: expected a line of text", error);
        }
        if (fields_.size() >= 2 && fields_[1] == "format") [[unlikely]] {
            if (!FormatLine(error)) {
                return false;
            }
            continue;
        }
        event.line = lineNumber_;
        event.program.clear();
        std::string problem;
        if (!ParseEvent(fields_, event, problem, version_)) [[unlikely]] {
            return Fail(problem, error);
        }
        if (endLine_ != 0 || (lastLine_ != 0 && event.time < lastTime_)) [[unlikely]] {
            return OutOfOrder(event, error);
        }
        if (event.kind == EventKind::End) {
            endLine_ = lineNumber_;
        }
        lastTime_ = event.time;
        lastLine_ = lineNumber_;
        return true;
    }
    if (error.empty() && lastLine_ == 0) {
        return NoEvent(error);
    }
    return false;
}

bool ParseSession(const std::string& text, const std::string& fileName, Session& session, std::string& error)
{
    SessionReader reader;
    reader.OpenText(text, fileName);
    Session parsed;
    parsed.fileName = fileName;
    Event event;
    while (reader.Next(event, error)) {
        parsed.events.push_back(event);
    }
    if (!error.empty()) {
        return false;
    }
    parsed.cutLine = reader.CutLine();
    parsed.version = reader.Version();
    session = std::move(parsed);
    return true;
}

bool LoadSession(const std::string& path, Session& session, std::string& error)
{
    SessionReader reader;
    if (!reader.Open(path, error)) {
        return false;
    }
    Session parsed;
    parsed.fileName = path;
    Event event;
    while (reader.Next(event, error)) {
        parsed.events.push_back(event);
    }
    if (!error.empty()) {
        return false;
    }
    parsed.cutLine = reader.CutLine();
    parsed.version = reader.Version();
    session = std::move(parsed);
    return true;
}

bool CheckSession(const std::string& path, SessionSummary& summary, std::string& error)
{
    return CheckSession(path, path, summary, error);
}

bool CheckSession(const std::string& path, const std::string& fileName, SessionSummary& summary, std::string& error)
{
    SessionReader reader;
    if (!reader.Open(path, fileName, error)) {
        return false;
    }
    SessionSummary counted;
    Event event;
    while (reader.Next(event, error)) {
        ++counted.events;
        counted.reports += event.kind == EventKind::Accel ? 1 : 0;
        counted.lastTime = event.time;
        counted.ended = event.kind == EventKind::End;
        if (event.kind == EventKind::Clock && counted.clockMarks.size() < MAX_KEPT_MARKS) {
            counted.clockMarks.emplace_back(event.time, event.clock);
        }
    }
    counted.version = reader.Version();
    if (!error.empty()) {
        return false;
    }
    counted.cutLine = reader.CutLine();
    summary = counted;
    return true;
}

namespace {

using winsim::calendar::CivilFromDays;
using winsim::calendar::DaysFromCivil;

// Reads exactly `digits` digits at `p`.
bool Digits(std::string_view text, size_t& p, size_t digits, unsigned& value)
{
    value = 0;
    for (size_t i = 0; i < digits; ++i, ++p) {
        if (p >= text.size() || !IsDigit(text[p])) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[p] - '0');
    }
    return true;
}

}  // namespace

std::string FormatClockTime(const ClockTime& clock)
{
    const int64_t days = (clock.localMs >= 0 ? clock.localMs : clock.localMs - 86399999) / 86400000;
    const int64_t inDay = clock.localMs - days * 86400000;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    char text[48];
    int length = std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lld",
                               static_cast<long long>(year), month, day, static_cast<long long>(inDay / 3600000),
                               static_cast<long long>(inDay / 60000 % 60), static_cast<long long>(inDay / 1000 % 60),
                               static_cast<long long>(inDay % 1000));
    if (clock.utc) {
        std::snprintf(text + length, sizeof(text) - static_cast<size_t>(length), "Z");
    } else {
        const int32_t magnitude = clock.offsetMinutes < 0 ? -clock.offsetMinutes : clock.offsetMinutes;
        std::snprintf(text + length, sizeof(text) - static_cast<size_t>(length), "%c%02d:%02d",
                      clock.offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    }
    return text;
}

bool ParseClockTime(std::string_view text, ClockTime& clock, bool partial, bool* hasDate, bool* hasOffset)
{
    size_t p = 0;
    unsigned year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
    const bool dated = text.size() > 4 && text[4] == '-';
    if (dated) {
        if (!Digits(text, p, 4, year) || text[p++] != '-' || !Digits(text, p, 2, month) || p >= text.size() ||
            text[p++] != '-' || !Digits(text, p, 2, day) || p >= text.size() || text[p++] != 'T') {
            return false;
        }
    } else if (!partial) {
        return false;
    }
    if (!Digits(text, p, 2, hour) || p >= text.size() || text[p++] != ':' || !Digits(text, p, 2, minute)) {
        return false;
    }
    bool seconds = false;
    if (p < text.size() && text[p] == ':') {
        ++p;
        if (!Digits(text, p, 2, second)) {
            return false;
        }
        seconds = true;
        if (p < text.size() && text[p] == '.') {
            ++p;
            size_t decimals = 0;
            for (; p < text.size() && IsDigit(text[p]) && decimals < 3; ++p, ++decimals) {
                millisecond = millisecond * 10 + static_cast<unsigned>(text[p] - '0');
            }
            if (decimals == 0 || (p < text.size() && IsDigit(text[p])) || (!partial && decimals != 3)) {
                return false;
            }
            for (; decimals < 3; ++decimals) {
                millisecond *= 10;
            }
        }
    }
    if (!partial && !seconds) {
        return false;
    }
    int32_t offset = 0;
    bool utc = false, offsetGiven = false;
    if (p < text.size() && text[p] == 'Z') {
        ++p;
        utc = true;
        offsetGiven = true;
    } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        const bool negative = text[p++] == '-';
        unsigned offsetHours = 0, offsetMinutes = 0;
        if (!Digits(text, p, 2, offsetHours) || p >= text.size() || text[p++] != ':' ||
            !Digits(text, p, 2, offsetMinutes) || offsetMinutes >= 60 || offsetHours * 60 + offsetMinutes > 14 * 60) {
            return false;
        }
        offset = static_cast<int32_t>(offsetHours * 60 + offsetMinutes) * (negative ? -1 : 1);
        offsetGiven = true;
    } else if (!partial) {
        return false;
    }
    static const unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (p != text.size() || year < 1970 || month < 1 || month > 12 || day < 1 ||
        day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    clock.localMs = DaysFromCivil(year, month, day) * 86400000 + static_cast<int64_t>(hour) * 3600000 +
                    static_cast<int64_t>(minute) * 60000 + static_cast<int64_t>(second) * 1000 + millisecond;
    clock.offsetMinutes = offset;
    clock.utc = utc;
    if (hasDate != nullptr) {
        *hasDate = dated;
    }
    if (hasOffset != nullptr) {
        *hasOffset = offsetGiven;
    }
    return true;
}

std::optional<ClockTime> ClockAtTime(const ClockMarks& marks, uint64_t time)
{
    auto after = std::upper_bound(marks.begin(), marks.end(), time,
                                  [](uint64_t t, const std::pair<uint64_t, ClockTime>& mark) { return t < mark.first; });
    if (after == marks.begin()) {
        return std::nullopt;
    }
    const auto& mark = *(after - 1);
    ClockTime clock = mark.second;
    clock.localMs += static_cast<int64_t>(time - mark.first);
    return clock;
}

bool SessionTimeOfClock(std::string_view text, const ClockMarks& marks, uint64_t end, uint64_t& time,
                        std::string& problem)
{
    ClockTime target;
    bool dated = false, withOffset = false;
    if (!ParseClockTime(text, target, true, &dated, &withOffset)) {
        problem = "a clock time such as @10:42, @10:42:05.5 or @2026-12-18T10:42 (an offset such as +01:00 may follow)";
        return false;
    }
    if (marks.empty()) {
        problem = "a session time: the session has no clock marks (TavikRecord writes them from session format 2 on)";
        return false;
    }
    constexpr int64_t DAY = 86400000;
    for (size_t i = 0; i < marks.size(); ++i) {
        const uint64_t begin = marks[i].first;
        const uint64_t until = i + 1 < marks.size() ? marks[i + 1].first : end;
        const bool last = i + 1 == marks.size();
        if (until < begin || (until == begin && !last)) {
            continue;
        }
        const ClockTime& mark = marks[i].second;
        // The mark's clock in the target's terms: UTC shifted to the given offset, or local time.
        const int64_t base =
            withOffset ? mark.UtcMs() + static_cast<int64_t>(target.offsetMinutes) * 60000 : mark.localMs;
        int64_t wanted = target.localMs;
        if (!dated) {
            const int64_t day = (base >= 0 ? base : base - DAY + 1) / DAY * DAY;
            wanted = day + target.localMs % DAY;
            if (wanted < base) {
                wanted += DAY;
            }
        }
        const int64_t delta = wanted - base;
        if (delta >= 0 && (begin + static_cast<uint64_t>(delta) < until || (last && begin + static_cast<uint64_t>(delta) <= until))) {
            time = begin + static_cast<uint64_t>(delta);
            return true;
        }
    }
    const std::optional<ClockTime> last = ClockAtTime(marks, end);
    problem = "a clock time within the recording (" + FormatClockTime(marks.front().second) + " to " +
              (last ? FormatClockTime(*last) : std::string("its end")) + ")";
    return false;
}

std::string Describe(const Event& event)
{
    char text[128];
    switch (event.kind) {
    case EventKind::Accel:
        std::snprintf(text, sizeof(text), "accel,%g,%g,%g", event.x, event.y, event.z);
        return text;
    case EventKind::Hotkey:
        return "hotkey," + std::to_string(event.code);
    case EventKind::FirmwareEvent:
        return "firmware-event," + std::to_string(event.code);
    case EventKind::RotationLock:
        return std::string("rotation-lock,") + (event.unknown ? "unknown" : event.on ? "on" : "off");
    case EventKind::Clock: {
        static const char* reasons[] = {"", ",start", ",hour", ",time-change", ",resume"};
        return "clock," + FormatClockTime(event.clock) + reasons[static_cast<int>(event.reason)];
    }
    case EventKind::Session: {
        static const char* names[] = {"lock", "unlock", "console-connect", "console-disconnect"};
        return std::string("session,") + names[static_cast<int>(event.session)];
    }
    case EventKind::Display:
        return "display," + std::to_string(event.width) + "," + std::to_string(event.height) + "," +
               std::to_string(event.orientation);
    case EventKind::Hold:
        return "hold," + event.program;
    case EventKind::Release:
        return "release," + event.program;
    case EventKind::Window: {
        static const char* names[] = {"show", "hide", "close"};
        return "window," + event.program + "," + names[static_cast<int>(event.window)];
    }
    case EventKind::HomeKeyType:
        return "home-key-type," + (event.on ? std::to_string(event.code) : std::string("none"));
    case EventKind::Sensor:
        return std::string("sensor,") + (event.sensor == SensorChange::Arrive ? "arrive" : "leave");
    case EventKind::Keyboard:
        return std::string("osk,") + (event.place == KeyboardPlace::LockScreen ? "lock-screen" : "desktop");
    case EventKind::End:
        return "end";
    }
    return {};
}

}  // namespace replay
