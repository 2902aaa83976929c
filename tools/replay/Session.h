// A recorded tablet session: what the sensor reported and what the user and the system did,
// one event a line (the format is described in README.md, "Replaying a recorded session").
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace replay {

enum class EventKind {
    Accel,          // T,accel,X,Y,Z
    Hotkey,         // T,hotkey,CODE
    RotationLock,   // T,rotation-lock,on|off
    Session,        // T,session,lock|unlock|console-connect|console-disconnect
    Display,        // T,display,WIDTH,HEIGHT,ORIENTATION
    Hold,           // T,hold,PROGRAM
    Release,        // T,release,PROGRAM
    Window,         // T,window,PROGRAM,show|hide|close
    HomeKeyType,    // T,home-key-type,VALUE|none
    Sensor,         // T,sensor,arrive|leave
    FirmwareEvent,  // T,firmware-event,CODE
    Keyboard,       // T,osk,lock-screen|desktop
    Clock,          // T,clock,LOCAL-TIME[,REASON] (format version 2)
    End,            // T,end
};

enum class SessionChange { Lock, Unlock, ConsoleConnect, ConsoleDisconnect };
enum class WindowChange { Show, Hide, Close };
enum class SensorChange { Arrive, Leave };
enum class KeyboardPlace { LockScreen, Desktop };
// Why the recorder wrote a clock mark.
enum class ClockReason { Mark, Start, Hour, TimeChange, Resume };

// The session format: files without a format line are version 1; version 2 (its first event line
// "0,format,tavik-session,2") adds the clock marks and the unknown rotation lock.
constexpr int SESSION_FORMAT_VERSION = 2;

// A local date and time with its offset from UTC, as a clock mark gives it.
struct ClockTime {
    int64_t localMs = 0;        // local time in ms since 1970-01-01 (of the local calendar)
    int32_t offsetMinutes = 0;  // east of UTC
    bool utc = false;           // written with "Z": the offset was not known
    int64_t UtcMs() const { return localMs - static_cast<int64_t>(offsetMinutes) * 60000; }
};

// "2026-12-18T10:42:05.250+01:00" (milliseconds always, "Z" for a time without its offset).
std::string FormatClockTime(const ClockTime& clock);
// Reads that form; seconds, milliseconds (1 to 3 decimals) and the offset may be left out when
// `partial` (then `hasDate` says whether a date came first, and the offset is taken as unknown):
// "2026-12-18T10:42", "10:42:05". Without `partial` the whole form is needed.
bool ParseClockTime(std::string_view text, ClockTime& clock, bool partial, bool* hasDate = nullptr,
                    bool* hasOffset = nullptr);

struct Event {
    uint64_t time = 0;   // ms from the start of the session
    int line = 0;        // line of the file, from 1
    EventKind kind = EventKind::End;
    float x = 0, y = 0, z = 0;          // Accel, in g
    uint32_t code = 0;                  // Hotkey, FirmwareEvent; HomeKeyType's value
    bool on = false;                    // RotationLock; HomeKeyType: false for "none"
    bool unknown = false;               // RotationLock: not known yet (version 2)
    SessionChange session = SessionChange::Lock;
    uint32_t width = 0, height = 0, orientation = 0;   // Display
    std::string program;                // Hold, Release, Window
    WindowChange window = WindowChange::Show;
    SensorChange sensor = SensorChange::Arrive;
    KeyboardPlace place = KeyboardPlace::LockScreen;   // Keyboard
    ClockTime clock;                    // Clock
    ClockReason reason = ClockReason::Mark;
};

struct Session {
    std::string fileName;
    std::vector<Event> events;   // in the order of the file, times never going backwards
    // The line that the text ends in without its newline, or 0. A recorder writes every line
    // whole, so such a line is what a cut recording ends in: it is not read, the lines before are.
    int cutLine = 0;
    int version = 1;             // of the session format
};

// Limits of the fields, also named in the error messages.
constexpr uint64_t MAX_TIME_MS = 100ULL * 24 * 3600 * 1000;   // 100 days
constexpr double MAX_ACCELERATION_G = 16.0;
constexpr uint32_t MAX_HOTKEY_CODE = 255;
constexpr uint32_t MAX_DISPLAY_PIXELS = 16384;
constexpr size_t MAX_PROGRAM_NAME = 64;

constexpr size_t MAX_LINE_LENGTH = 4096;

// The comma-separated fields of one line, trimmed, as views into the line. Only the first
// MAX_FIELDS are kept; `count` is how many the line has.
struct SessionFields {
    static constexpr size_t MAX_FIELDS = 8;
    std::string_view items[MAX_FIELDS];
    size_t count = 0;
    size_t size() const { return count; }
    std::string_view operator[](size_t index) const { return items[index]; }
};

// Reads a session file as a stream of events, checking each line and the order of the times as it
// goes, so that its memory does not grow with the file. A file whose name ends in ".gz" is read
// through zlib; line numbers are those of the uncompressed text.
class SessionReader {
public:
    SessionReader();
    ~SessionReader();
    SessionReader(const SessionReader&) = delete;
    SessionReader& operator=(const SessionReader&) = delete;

    // A missing or unreadable file is an error like any other.
    bool Open(const std::string& path, std::string& error);
    // The file at `path`, named `fileName` in messages (and read through zlib if that ends in ".gz").
    bool Open(const std::string& path, const std::string& fileName, std::string& error);
    // Text in memory, named `fileName` in messages.
    void OpenText(std::string text, const std::string& fileName);
    // The next event. False at the end of the file with `error` empty, or on the first fault with
    // one message that names the file, the line and what was expected there (then for good). A
    // text without any event (empty, or only comments and blank lines) is such a fault, found at
    // its end.
    bool Next(Event& event, std::string& error);
    // Once Next has reached the end: the last line if it has no newline (not read), else 0.
    int CutLine() const { return cutLine_; }
    // The format's version: 1 until a format line has been read.
    int Version() const { return version_; }

private:
    struct Source;
    bool NextLine(std::string_view& line, std::string& error);
    bool EndOfText(bool partLine);
    // Out of the reader's path, which nearly every line takes without them.
    bool Fail(std::string_view problem, std::string& error);
    bool FormatLine(std::string& error);
    bool OutOfOrder(const Event& event, std::string& error);
    bool NoEvent(std::string& error);

    std::string fileName_;
    std::unique_ptr<Source> source_;
    std::vector<char> buffer_;
    size_t position_ = 0, filled_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    std::string line_;   // a line that a refill of buffer_ cut in two, put together
    SessionFields fields_;
    int lineNumber_ = 0;
    int endLine_ = 0;
    int lastLine_ = 0;
    int cutLine_ = 0;
    uint64_t lastTime_ = 0;
    int version_ = 1;
    int formatLine_ = 0;
};

// What a whole, valid session file holds.
struct SessionSummary {
    uint64_t events = 0;
    uint64_t reports = 0;    // accelerometer reports
    uint64_t lastTime = 0;   // of the last event
    bool ended = false;      // the last event is T,end
    int cutLine = 0;         // the last line, without its newline, was not read (see Session::cutLine)
    int version = 1;
    // The clock marks, as (session time, clock time), for reading clock times given for --from,
    // --to and --why; first only, when the file holds more than MAX_KEPT_MARKS (never for a
    // recorder's, which writes one an hour).
    std::vector<std::pair<uint64_t, ClockTime>> clockMarks;
};
constexpr size_t MAX_KEPT_MARKS = 100000;

using ClockMarks = std::vector<std::pair<uint64_t, ClockTime>>;
// The clock time of a session time from the last mark at or before it (none before the first).
std::optional<ClockTime> ClockAtTime(const ClockMarks& marks, uint64_t time);
// The session time of a clock time ("10:42", "10:42:05.5", "2026-12-18T10:42", each with an
// optional offset "+01:00" or "Z"): between the marks clock time follows each mark, up to the next
// one or `end`; a time of day is its first occurrence at or after the first mark, a date and time
// the first moment that shows it, an offset compares in UTC. False with `problem` otherwise.
bool SessionTimeOfClock(std::string_view text, const ClockMarks& marks, uint64_t end, uint64_t& time,
                        std::string& problem);

// Reads a whole file through once and checks every line, keeping nothing but the summary.
bool CheckSession(const std::string& path, SessionSummary& summary, std::string& error);
bool CheckSession(const std::string& path, const std::string& fileName, SessionSummary& summary, std::string& error);

// Parses the text of a session file. On failure returns false with one message that names the
// file, the line and what was expected there.
bool ParseSession(const std::string& text, const std::string& fileName, Session& session, std::string& error);

// Reads and parses a file into memory; a missing or unreadable file is an error like any other.
bool LoadSession(const std::string& path, Session& session, std::string& error);

// The event as the file spells it, without the time ("hotkey,246").
std::string Describe(const Event& event);

}  // namespace replay
