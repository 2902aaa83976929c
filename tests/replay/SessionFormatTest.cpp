// The session format: every event as the README spells it, and the messages for bad input.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "replay/Session.h"

using namespace replay;

namespace {

// Parses text that has to be accepted and hands back its session. A fatal ASSERT cannot be used in
// a helper that returns a value, so after a refusal the parser's message is recorded and the
// caller goes on with whatever the session holds. A test that indexes the events should check
// their number first, as ReadsEveryEvent does.
Session ParseOk(const std::string& text)
{
    Session session;
    std::string error;
    EXPECT_TRUE(ParseSession(text, "test.session", session, error)) << error;
    return session;
}

// The counterpart for text that has to be refused: it returns the parser's message so that a test
// can compare it whole. The parameter is a std::string and not a C string so that a NUL character
// inside the text reaches the parser.
std::string ParseError(const std::string& text)
{
    Session session;
    std::string error;
    EXPECT_FALSE(ParseSession(text, "test.session", session, error)) << "accepted: " << text;
    return error;
}

}  // namespace

TEST(SessionFormat, ReadsEveryEvent)
{
    // The text mixes the layouts a reader must cope with: a comment, an empty line, spaces around
    // fields, a comment behind an event, a hexadecimal code, an exponent and a CRLF line end. The
    // checks below go by position, so a line added in the middle shifts every index and line
    // number after it.
    Session session = ParseOk(
        "# a comment line\n"
        "0,display,1280,800,0\n"
        "\n"
        "  0 , rotation-lock , off   # spaces around fields and a trailing comment\n"
        "10,accel,-0.981,0.05,-1e-1\n"
        "20,hotkey,246\n"
        "20,hotkey,0xF7\n"
        "30,rotation-lock,on\r\n"
        "40,session,lock\n"
        "41,session,unlock\n"
        "42,session,console-disconnect\n"
        "43,session,console-connect\n"
        "50,hold,Photo_Viewer-2.1\n"
        "51,window,Photo_Viewer-2.1,hide\n"
        "52,window,Photo_Viewer-2.1,show\n"
        "53,release,Photo_Viewer-2.1\n"
        "54,window,Photo_Viewer-2.1,close\n"
        "60,home-key-type,2\n"
        "61,home-key-type,none\n"
        "70,sensor,leave\n"
        "71,sensor,arrive\n"
        "80,firmware-event,243\n"
        "85,osk,lock-screen\n"
        "86,osk,desktop\n"
        "90,end\n");
    // 25 lines less the comment and the empty one. This is an ASSERT because the checks below
    // index up to e[22] and would read past the end of a shorter vector.
    ASSERT_EQ(session.events.size(), 23u);
    const auto& e = session.events;
    EXPECT_EQ(session.fileName, "test.session");

    EXPECT_EQ(e[0].kind, EventKind::Display);
    EXPECT_EQ(e[0].line, 2);
    EXPECT_EQ(e[0].width, 1280u);
    EXPECT_EQ(e[0].height, 800u);
    EXPECT_EQ(e[0].orientation, 0u);
    EXPECT_EQ(e[1].kind, EventKind::RotationLock);
    EXPECT_FALSE(e[1].on);
    EXPECT_EQ(e[1].line, 4);
    EXPECT_EQ(e[2].kind, EventKind::Accel);
    EXPECT_EQ(e[2].time, 10u);
    // EXPECT_EQ on floats is exact, with no tolerance: the parser has to give the same float as
    // the compiler does for the literal. The same holds for -1e-1, which must come out as -0.1f.
    EXPECT_EQ(e[2].x, -0.981f);
    EXPECT_EQ(e[2].y, 0.05f);
    EXPECT_EQ(e[2].z, -0.1f);
    EXPECT_EQ(e[3].code, 246u);
    EXPECT_EQ(e[4].code, 0xF7u);
    // This line ends in CRLF. If the carriage return stayed in the last field, the state would
    // read "on\r" and be unknown.
    EXPECT_TRUE(e[5].on);
    EXPECT_EQ(e[6].session, SessionChange::Lock);
    EXPECT_EQ(e[7].session, SessionChange::Unlock);
    EXPECT_EQ(e[8].session, SessionChange::ConsoleDisconnect);
    EXPECT_EQ(e[9].session, SessionChange::ConsoleConnect);
    EXPECT_EQ(e[10].kind, EventKind::Hold);
    EXPECT_EQ(e[10].program, "Photo_Viewer-2.1");
    EXPECT_EQ(e[11].window, WindowChange::Hide);
    EXPECT_EQ(e[12].window, WindowChange::Show);
    EXPECT_EQ(e[13].kind, EventKind::Release);
    EXPECT_EQ(e[14].window, WindowChange::Close);
    // For home-key-type, `on` says whether there is a value and `code` holds it: "2" gives true
    // and 2, "none" gives false. Whoever reads `code` must look at `on` first.
    EXPECT_TRUE(e[15].on);
    EXPECT_EQ(e[15].code, 2u);
    EXPECT_FALSE(e[16].on);
    EXPECT_EQ(e[17].sensor, SensorChange::Leave);
    EXPECT_EQ(e[18].sensor, SensorChange::Arrive);
    EXPECT_EQ(e[19].kind, EventKind::FirmwareEvent);
    EXPECT_EQ(e[19].code, 243u);
    EXPECT_EQ(e[20].kind, EventKind::Keyboard);
    EXPECT_EQ(e[20].place, KeyboardPlace::LockScreen);
    EXPECT_EQ(e[21].place, KeyboardPlace::Desktop);
    EXPECT_EQ(e[22].kind, EventKind::End);
    EXPECT_EQ(e[22].line, 25);
}

TEST(SessionFormat, DescribesEventsAsTheFileSpellsThem)
{
    // The input is already in the form Describe writes, so each expected text is the input line
    // without its time and comma. The accelerations are exact in binary, which keeps rounding out
    // of the comparison.
    Session session = ParseOk("0,display,800,1280,1\n5,accel,-0.5,0.25,-1\n6,window,Viewer,close\n7,home-key-type,none\n");
    EXPECT_EQ(Describe(session.events[0]), "display,800,1280,1");
    EXPECT_EQ(Describe(session.events[1]), "accel,-0.5,0.25,-1");
    EXPECT_EQ(Describe(session.events[2]), "window,Viewer,close");
    EXPECT_EQ(Describe(session.events[3]), "home-key-type,none");
}

// A file without any event is no recording: empty, a recorder's header alone, or only its first
// event, cut off before its newline.
TEST(SessionFormat, FileWithoutAnyEventIsRefused)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "test.session:1: no event (the file is empty): expected one event a line, such as 0,display,1280,800,0"},
        {"\n", "test.session:1: no event (the file holds only comments and blank lines): expected one event a line, "
               "such as 0,display,1280,800,0"},
        {"# nothing\n\n   \n# more\n",
         "test.session:4: no event (the file holds only comments and blank lines): expected one event a line, such as "
         "0,display,1280,800,0"},
        {"0,end", "test.session:1: no event (the recording ends mid-line at line 1): expected one event a line, such "
                  "as 0,display,1280,800,0"},
        {"# TavikRecord\n0,display,1280", "test.session:2: no event (the recording ends mid-line at line 2): expected "
                                         "one event a line, such as 0,display,1280,800,0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseError(c.text), c.error) << "input: " << c.text;
    }
}

// A last line without its newline is where a recording was cut off: it is not read (not even
// checked), the lines before it are, and the session says which line it was.
TEST(SessionFormat, LastLineWithoutItsNewlineIsACutRecording)
{
    struct Case {
        std::string text;
        size_t events;
        // 0 means that no line was cut. -1 is this table's own mark for text that has to be
        // refused, and `events` is not looked at then.
        int cutLine;
    };
    const Case cases[] = {
        {"0,display,1280,800,0\n1000,hotkey,244\n", 2, 0},
        {"0,display,1280,800,0\n1000,hotkey,244\r\n", 2, 0},
        {"0,display,1280,800,0\n1000,hotkey,244", 1, 2},          // a whole event, but no newline
        {"0,display,1280,800,0\n1000,hot", 1, 2},                 // no event a reader knows
        {"0,display,1280,800,0\n# comment\n10,accel,0.5,", 1, 3},
        {"0,display,1280,800,0\n5,end\n6,hotkey", 2, 3},          // nothing after the end but a fragment
        {"0,display,1280,800,0\n10,accel,0.5,0.5,-0.5\n\r", 2, 3},
        {"0,display,1280,800,0\n" + std::string(5000, 'x'), 0, -1},   // too long all the same
    };
    for (const Case& c : cases) {
        Session session;
        std::string error;
        // The parser is called directly, not through ParseOk or ParseError, because one table
        // holds both accepted and refused text. Session and error are new for each case, so
        // nothing carries over from the one before.
        const bool parsed = ParseSession(c.text, "test.session", session, error);
        if (c.cutLine < 0) {
            EXPECT_EQ(error, "test.session:2: line longer than 4096 characters: expected one event a line");
            continue;
        }
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        EXPECT_EQ(session.events.size(), c.events) << c.text;
        EXPECT_EQ(session.cutLine, c.cutLine) << c.text;
    }
}

TEST(SessionFormat, EqualTimesKeepTheirOrder)
{
    // Three events at time 5: a time may repeat but not go back. The two hotkeys differ in their
    // codes, so swapping them would show, as would a sort that is not stable.
    Session session = ParseOk("5,hotkey,243\n5,hotkey,246\n5,session,lock\n");
    ASSERT_EQ(session.events.size(), 3u);
    EXPECT_EQ(session.events[0].code, 243u);
    EXPECT_EQ(session.events[1].code, 246u);
    EXPECT_EQ(session.events[2].kind, EventKind::Session);
}

TEST(SessionFormat, AccelerationLimits)
{
    // Both limits are inclusive. The second line has the short spellings: a leading plus, and no
    // digit before the point. All values checked are exact in binary, so comparing them with == is
    // sound.
    Session session = ParseOk("0,accel,16,-16,0.0\n1,accel,+1.5,.5,-.25\n");
    EXPECT_EQ(session.events[0].x, 16.0f);
    EXPECT_EQ(session.events[0].y, -16.0f);
    EXPECT_EQ(session.events[1].x, 1.5f);
    EXPECT_EQ(session.events[1].y, 0.5f);
    EXPECT_EQ(session.events[1].z, -0.25f);
}

// Every acceleration reads as exactly the float of what std::from_chars reads from its text (after
// a leading '+', which it does not take), or is refused where it refuses the text or the value is
// beyond 16 g: across plain decimals of up to 15 significant digits and whatever lies beyond them
// (more digits, exponents, lone points and signs, leading and trailing zeros, negative zero).
TEST(SessionFormat, AccelerationsReadAsFromChars)
{
    // Good and bad spellings stand together without a mark, because the loop below works out the
    // verdict for each from std::from_chars. A new text can be added without stating what it
    // should give.
    std::vector<std::string> texts = {
        "-0.981", "0.020", "-0.150", "0", "-0", "+0", "-0.0", "+0.0", "-.0", "0.", "+1.", "1.", ".5", "-.5", "+.5",
        "1e0", "1E-1", "-1e-1", "+2.5e+0", "1.5e1", "1e", "e1", "1e-400", "0.1e-5", "007.250", "-00000000000000000000001.5",
        "0.0000000000000000001", "0.00000000000000000001", "0.000000000000000000000001", "1.50000000000000000000000",
        "123456789012345", "1.23456789012345", "1.234567890123456", "9.99999999999999", "9.999999999999999",
        "0.999999999999999", "0.9999999999999999", "16", "16.0000000000000", "16.000000000000001", "-16.00000000000001",
        "15.9999999999999999999", "16.00000000000000000001", "16.0000001", "-16", "-16.5",
        // Halfway between two floats: 15 digits fall to one side, 17 to 19 digits need the whole text.
        "1.00000005960464", "1.00000005960465", "1.000000059604644775390625", "7.8876001834869385",
        "5.621984720230102539", "1.9738106131553650", "14.276190280914307",
        // 16 significant digits above 2^53: the integer of the digits is no longer exact in a
        // double, so their quotient by 10^15 would be rounded twice (and these to another float).
        "9.007201671600341", "9.007202625274659", "-9.007201671600341", "9.007199254740993", "9.999999999999999",
        "", ".", "-", "+", "-.", "+.", "..5", "1..2", "1.2.3", "--1", "-+1", "1-", "1.-2", "0.5.", "1 2",
    };
    // The forms a recorder writes: each value with 0 to 17 decimals.
    for (int i = -400; i <= 400; ++i) {
        // 801 values with 18 precisions each give 14,418 texts. The largest value is about
        // 16.0049, just over the limit, so its rounding decides: two decimals print "16.00", which
        // is accepted, and three print "16.005", which is refused. Small negative values with few
        // decimals print as "-0" or "-0.0", which brings in negative zero.
        for (int decimals = 0; decimals <= 17; ++decimals) {
            char text[64];
            std::snprintf(text, sizeof(text), "%.*f", decimals, i * 0.0400123456789012345);
            texts.push_back(text);
        }
    }
    for (const std::string& text : texts) {
        const char* const end = text.data() + text.size();
        // Only one plus is skipped, and only for the reference: the parser below gets the text
        // unchanged. A lone "+" leaves an empty range, which std::from_chars refuses.
        const char* const begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
        double expected = 0;
        const auto result = std::from_chars(begin, end, expected);
        // std::from_chars stops at the first character it cannot use and still reports success, so
        // the end pointer has to be checked too: "1.2.3" is read as 1.2 with ".3" left over. The
        // limit applies to the double, before it is narrowed: "16.0000001" is refused although it
        // would be 16 as a float, while "16.000000000000001" already rounds to 16 as a double and
        // is accepted.
        const bool valid = result.ec == std::errc() && result.ptr == end && std::fabs(expected) <= MAX_ACCELERATION_G;
        Session session;
        std::string error;
        // The text goes into X alone, with plain zeros for Y and Z, so the verdict depends on it
        // and nothing else. Without the newline the line would count as cut off and not be read at
        // all.
        const bool parsed = ParseSession("0,accel," + text + ",0,0\n", "test.session", session, error);
        // An ASSERT, so the first wrong verdict ends the test instead of being followed by
        // thousands more.
        ASSERT_EQ(parsed, valid) << "\"" << text << "\": " << error;
        if (parsed) {
            const float x = session.events[0].x;
            // The wanted value is rounded twice on purpose, from text to double and from double to
            // float, since that is the result the parser must match. Rounding the text straight to
            // float can differ for values near the middle between two floats.
            const float want = static_cast<float>(expected);
            // Bits, not values: -0 and 0 are equal as values.
            EXPECT_EQ(std::memcmp(&x, &want, sizeof(x)), 0) << "\"" << text << "\": " << x << " instead of " << want;
        }
    }
}

// Every kind of bad input gives one message: the file, the line, what is wrong, what was expected.
TEST(SessionFormat, BadInputIsNamedPrecisely)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"0,accel,0,0\n", "test.session:1: too few fields for \"accel\": expected T,accel,X,Y,Z"},
        {"0,accel,0,0,1,2\n", "test.session:1: too many fields for \"accel\": expected T,accel,X,Y,Z"},
        {"# header\n0,acel,0,0,1\n",
         "test.session:2: unknown event \"acel\": expected accel, hotkey, rotation-lock, session, display, hold, "
         "release, window, home-key-type, sensor, firmware-event, osk, clock or end"},
        {"10\n",
         "test.session:1: missing event after the time: expected accel, hotkey, rotation-lock, session, display, hold, "
         "release, window, home-key-type, sensor, firmware-event, osk, clock or end"},
        {"x1,end\n", "test.session:1: malformed time \"x1\": expected a whole number from 0 to 8640000000"},
        {"-5,end\n", "test.session:1: malformed time \"-5\": expected a whole number from 0 to 8640000000"},
        {"1.5,end\n", "test.session:1: malformed time \"1.5\": expected a whole number from 0 to 8640000000"},
        {",end\n", "test.session:1: malformed time \"\": expected a whole number from 0 to 8640000000"},
        {"8640000001,end\n", "test.session:1: time 8640000001 is out of range: expected 0 to 8640000000"},
        {"99999999999999999999999,end\n",
         "test.session:1: time 99999999999999999999999 is out of range: expected 0 to 8640000000"},
        // 20 digits do not fit in 64 bits: the time must not wrap around to 1 or 0.
        {"18446744073709551617,end\n",
         "test.session:1: time 18446744073709551617 is out of range: expected 0 to 8640000000"},
        {"18446744073709551616,end\n",
         "test.session:1: time 18446744073709551616 is out of range: expected 0 to 8640000000"},
        {"18446744073709551615,end\n",
         "test.session:1: time 18446744073709551615 is out of range: expected 0 to 8640000000"},
        {"9999999999999999999,end\n",
         "test.session:1: time 9999999999999999999 is out of range: expected 0 to 8640000000"},
        {"0,accel,0.1,abc,1\n",
         "test.session:1: malformed Y acceleration \"abc\": expected a decimal number of g, such as -0.981"},
        {"0,accel,0.1,0,nan\n",
         "test.session:1: malformed Z acceleration \"nan\": expected a decimal number of g, such as -0.981"},
        {"0,accel,0x1p3,0,1\n",
         "test.session:1: malformed X acceleration \"0x1p3\": expected a decimal number of g, such as -0.981"},
        {"0,accel,1..2,0,1\n",
         "test.session:1: malformed X acceleration \"1..2\": expected a decimal number of g, such as -0.981"},
        {"0,accel,16.5,0,1\n", "test.session:1: X acceleration 16.5 is out of range: expected -16 to 16 g"},
        {"0,accel,0,0,-1e400\n", "test.session:1: Z acceleration -1e400 is out of range: expected -16 to 16 g"},
        {"0,hotkey,256\n", "test.session:1: hotkey code 256 is out of range: expected 0 to 255"},
        {"0,hotkey,-1\n", "test.session:1: malformed hotkey code \"-1\": expected a whole number from 0 to 255"},
        {"0,hotkey,24x\n", "test.session:1: malformed hotkey code \"24x\": expected a whole number from 0 to 255"},
        {"0,firmware-event\n", "test.session:1: too few fields for \"firmware-event\": expected T,firmware-event,CODE"},
        {"0,rotation-lock,yes\n", "test.session:1: unknown rotation-lock state \"yes\": expected on, off or unknown"},
        {"0,session,logoff\n",
         "test.session:1: unknown session change \"logoff\": expected lock, unlock, console-connect or "
         "console-disconnect"},
        {"0,display,1280,800,4\n", "test.session:1: display orientation 4 is out of range: expected 0 to 3"},
        {"0,display,0,800,0\n", "test.session:1: display width 0 is out of range: expected 1 to 16384"},
        {"0,display,1280,800\n",
         "test.session:1: too few fields for \"display\": expected T,display,WIDTH,HEIGHT,ORIENTATION"},
        {"0,hold,My Viewer\n",
         "test.session:1: malformed program name \"My Viewer\": expected 1 to 64 letters, digits, '.', '-' or '_'"},
        {"0,release,\n",
         "test.session:1: malformed program name \"\": expected 1 to 64 letters, digits, '.', '-' or '_'"},
        {"0,window,Viewer,minimise\n", "test.session:1: unknown window change \"minimise\": expected show, hide or close"},
        {"0,home-key-type,two\n",
         "test.session:1: malformed HomeKeyType value \"two\": expected a whole number from 0 to 4294967295, or none"},
        {"0,sensor,gone\n", "test.session:1: unknown sensor change \"gone\": expected arrive or leave"},
        {"0,osk,taskbar\n",
         "test.session:1: unknown on-screen keyboard place \"taskbar\": expected lock-screen or desktop"},
        {"0,end,now\n", "test.session:1: too many fields for \"end\": expected T,end"},
        {"100,hotkey,243\n# later\n99,hotkey,243\n",
         "test.session:3: time 99 goes backwards: expected 100 or later (line 1)"},
        {"5,end\n6,hotkey,243\n", "test.session:2: event after the end (line 1): expected nothing after T,end"},
    };
    for (const Case& c : cases) {
        // The whole message is compared, so a change to the wording, the list of events or a limit
        // in the parser has to be repeated in this table.
        EXPECT_EQ(ParseError(c.text), c.error) << "input: " << c.text;
    }
}

TEST(SessionFormat, NulCharacterIsRejected)
{
    // The length has to be given: 13 characters for the first line and 12 for the second, with the
    // NUL among them. Without it the string would end at the NUL, leaving "1,hot" as a cut last
    // line, which is accepted.
    EXPECT_EQ(ParseError(std::string("0,hotkey,243\n1,hot\0key,1\n", 25)),
              "test.session:2: unexpected NUL character: expected a line of text");
}

TEST(SessionFormat, MissingFileIsNamed)
{
    Session session;
    std::string error;
    // The end of each message is the system's own error text, so this expects POSIX wording in
    // English. "/" exists but cannot be read as a file, which tests a failure other than a missing
    // path. The same `error` serves both calls, so the second message must replace the first and
    // not be added to it.
    EXPECT_FALSE(LoadSession("/nonexistent/folder/demo.session", session, error));
    EXPECT_EQ(error, "/nonexistent/folder/demo.session: cannot read the session file: No such file or directory");
    EXPECT_FALSE(LoadSession("/", session, error));
    EXPECT_EQ(error, "/: cannot read the session file: Is a directory");
}

// The reader takes the file in pieces of 64 KiB; a line that a piece's end cuts in two is too long
// by its whole length, not by either part: here about 3,000 characters before the boundary and as
// many after it, each part within the limit.
TEST(SessionFormat, LongLineAcrossAReadBoundaryIsRefused)
{
    // Must equal the size of the reader's pieces. With another value the test could still pass,
    // but the long line would no longer lie across a boundary.
    constexpr size_t PIECE = 1 << 16;
    struct Case {
        size_t before, after;   // characters of the line before and after the boundary
        bool refused;
    };
    // The limit of 4096 is inclusive and leaves out the newline: 1 + 4096 is one too many, 2000 +
    // 2096 just fits. With {4096, 0} the newline is the first character of the next piece, and
    // with {0, 4096} the line starts exactly on the boundary.
    const Case cases[] = {
        {3000, 3000, true}, {1, 4096, true}, {4096, 1, true}, {2000, 2096, false}, {4096, 0, false}, {0, 4096, false},
    };
    for (const Case& c : cases) {
        std::string text = "0,display,1280,800,0\n";
        int lines = 1;
        // The strict comparison leaves 1 to 23 characters to fill, so there is room for the
        // filler's newline and the subtraction below cannot wrap around. For 3000 before the
        // boundary the target is 62,536: 21 characters and 2,718 lines of 23 make 62,535, and the
        // filler is a bare newline.
        while (text.size() + 23 < PIECE - c.before) {
            text += "1,hotkey,244          \n";   // 23 characters
            ++lines;
        }
        text += std::string(PIECE - c.before - text.size() - 1, ' ') + "\n";   // fills up to the line
        ++lines;
        // The long line has to start exactly here for `before` of its characters to fall ahead of
        // the boundary.
        ASSERT_EQ(text.size(), PIECE - c.before);
        // The 12 characters of the event are padded with spaces, which are allowed around fields,
        // so the line is valid but for its length. Every case has at least 4096 characters in all,
        // so the count of spaces cannot go below zero.
        const std::string line = "2,hotkey,244" + std::string(c.before + c.after - 12, ' ');
        text += line + "\n3,end\n";
        Session session;
        std::string error;
        const bool parsed = ParseSession(text, "test.session", session, error);
        if (c.refused) {
            // `lines` counts what precedes the long line, filler included, so the long line is the
            // next one.
            EXPECT_EQ(error, "test.session:" + std::to_string(lines + 1) +
                                 ": line longer than 4096 characters: expected one event a line")
                << c.before << "+" << c.after;
        } else {
            EXPECT_TRUE(parsed) << c.before << "+" << c.after << ": " << error;
            // Of the `lines` lines before it, all but the filler are events. The long line and the
            // end add two, which gives lines - 1 + 2.
            EXPECT_EQ(session.events.size(), static_cast<size_t>(lines) + 1)   // no event on the filler line
                << c.before << "+" << c.after;
        }
    }
}
