// The replay tool's session parser on any text. Whatever the bytes: no crash; the in-memory
// parser and the streaming reader agree event for event, on the error and on a cut last line; an
// error names the file and a line of it; a text it takes holds at least one event, and a last
// line without its newline is that text's cut line, not read; an event reads back the same from
// its own description (after the format line where the text has one); a text without the format
// line holds no clock mark and no unknown lock; and the tool, given a file it refuses, exits with
// 2 and leaves no output file behind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/Fuzz.h"
#include "replay/Cli.h"
#include "replay/Session.h"

namespace {

constexpr char FILE_NAME[] = "fuzz.session";

// A folder of this process's own for the tool's files, made once.
const std::filesystem::path& Folder()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavik-fuzz-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
        std::atexit([] { std::filesystem::remove_all(Folder()); });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// "fuzz.session:<line>: <what>" with a line of the text (one past the last for a cut-off end).
void CheckErrorNamesALine(const std::string& error, const std::string& text)
{
    const std::string prefix = std::string(FILE_NAME) + ":";
    FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0, "the error does not name the file: " + error);
    char* end = nullptr;
    const long line = std::strtol(error.c_str() + prefix.size(), &end, 10);
    FUZZ_CHECK(end != error.c_str() + prefix.size() && *end == ':', "the error names no line: " + error);
    long lines = 1;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    FUZZ_CHECK(line >= 1 && line <= lines, "the error names a line the text does not have: " + error);
}

bool SameEvent(const replay::Event& a, const replay::Event& b)
{
    return a.time == b.time && a.line == b.line && a.kind == b.kind && replay::Describe(a) == replay::Describe(b);
}

void CheckStreamingReaderAgrees(const std::string& text, const replay::Session& session, const std::string& error)
{
    replay::SessionReader reader;
    reader.OpenText(text, FILE_NAME);
    replay::Event event;
    std::string streamError;
    size_t index = 0;
    // Before a fault the parser may keep or drop what it read; the events are compared only for
    // a text it takes whole.
    while (reader.Next(event, streamError)) {
        if (error.empty()) {
            FUZZ_CHECK(index < session.events.size(), "the reader reads more events than the parser");
            FUZZ_CHECK(SameEvent(event, session.events[index]), "the reader and the parser read another event");
        }
        ++index;
    }
    FUZZ_CHECK(streamError == error, "the reader and the parser disagree: \"" + streamError + "\" / \"" + error + "\"");
    FUZZ_CHECK(!error.empty() || index == session.events.size(), "the reader reads fewer events than the parser");
    FUZZ_CHECK(!error.empty() || reader.CutLine() == session.cutLine, "the reader and the parser disagree on the cut line");
}

// A text that is taken has an event; its last line is cut (and unread) exactly when it has no
// newline.
void CheckCutLine(const std::string& text, const replay::Session& session)
{
    FUZZ_CHECK(!session.events.empty(), "a text without events is taken");
    int lines = 1;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    const int expected = !text.empty() && text.back() != '\n' ? lines : 0;
    FUZZ_CHECK(session.cutLine == expected, "the cut line is " + std::to_string(session.cutLine) + ", not " +
                                                std::to_string(expected));
    FUZZ_CHECK(expected == 0 || session.events.back().line < expected, "the cut line was read as an event");
}

// A text of format version 1 holds no event of version 2; the format line is no event.
void CheckVersion(const replay::Session& session)
{
    FUZZ_CHECK(session.version >= 1 && session.version <= replay::SESSION_FORMAT_VERSION, "a version out of range");
    for (const replay::Event& event : session.events) {
        const bool needsTwo = event.kind == replay::EventKind::Clock ||
                              (event.kind == replay::EventKind::RotationLock && event.unknown);
        FUZZ_CHECK(!needsTwo || session.version >= 2, "an event of format 2 in a file without its format line");
    }
}

void CheckEventsReadBack(const replay::Session& session)
{
    uint64_t lastTime = 0;
    int lastLine = 0;
    for (const replay::Event& event : session.events) {
        FUZZ_CHECK(event.time >= lastTime && event.line > lastLine, "times or lines go backwards");
        lastTime = event.time;
        lastLine = event.line;
        const std::string description = replay::Describe(event);
        replay::Session again;
        std::string error;
        // Clock marks and the unknown lock need the format line of version 2 before them.
        const std::string format = session.version >= 2 ? "0,format,tavik-session,2\n" : "";
        FUZZ_CHECK(replay::ParseSession(format + std::to_string(event.time) + "," + description + "\n", FILE_NAME, again,
                                        error),
                   "the description of an event does not parse: " + description + ": " + error);
        FUZZ_CHECK(again.events.size() == 1 && replay::Describe(again.events[0]) == description,
                   "an event reads back otherwise: " + description);
    }
}

void CheckToolRefuses(const std::string& text)
{
    const std::filesystem::path session = Folder() / FILE_NAME;
    const std::filesystem::path journal = Folder() / "journal.jsonl";
    const std::filesystem::path chart = Folder() / "chart.svg";
    {
        std::ofstream file(session, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::ostringstream out, err;
    const int code = replay::RunTool(
        {session.string(), "--quiet", "--journal", journal.string(), "--svg", chart.string()}, out, err);
    FUZZ_CHECK(code == replay::EXIT_BAD_INPUT, "the tool did not refuse a session the parser refuses");
    FUZZ_CHECK(err.str().find(session.string() + ":") != std::string::npos, "the tool's message names no file: " + err.str());
    FUZZ_CHECK(!std::filesystem::exists(journal) && !std::filesystem::exists(chart),
               "the tool left an output file after refusing the session");
    FUZZ_CHECK(std::distance(std::filesystem::directory_iterator(Folder()), std::filesystem::directory_iterator{}) == 1,
               "the tool left a temporary file behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    replay::Session session;
    std::string error;
    const bool parsed = replay::ParseSession(text, FILE_NAME, session, error);
    FUZZ_CHECK(parsed == error.empty(), "the parser's result and its message disagree");
    CheckStreamingReaderAgrees(text, session, error);
    if (parsed) {
        CheckCutLine(text, session);
        CheckVersion(session);
        CheckEventsReadBack(session);
    } else {
        CheckErrorNamesALine(error, text);
        CheckToolRefuses(text);
    }
    return 0;
}
