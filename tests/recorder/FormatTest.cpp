// The recorder's own text: its command line and the numbers it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "recorder/CommandLine.h"
#include "recorder/SessionLog.h"

namespace {

// For refused command lines file is null and minutes is 0, and neither is compared. In a valid
// row, minutes 0 means that no limit was given, since a written 0 is refused.
struct ArgumentCase {
    const wchar_t* commandLine;
    bool valid;
    const wchar_t* file;
    DWORD minutes;
};

TEST(RecorderCommandLine, ReadsFileAndMinutesByTheSystemsQuotingRules)
{
    // Inside quotes a doubled quote stands for one: "say ""hi""".txt opens, yields say "hi",
    // closes at the third quote and goes on with .txt. The option may stand before or after the
    // file, but only once. Its range is 1 to 10080, and 10081 is the first value refused. The
    // twenty nines do not fit in 64 bits, so a parser that let the number wrap could take it for a
    // valid one.
    const ArgumentCase cases[] = {
        {L"session.txt", true, L"session.txt", 0},
        {L"  C:\\Users\\tablet\\s.txt  ", true, L"C:\\Users\\tablet\\s.txt", 0},
        {L"\"C:\\Users\\tablet\\my session.txt\"", true, L"C:\\Users\\tablet\\my session.txt", 0},
        {L"s.txt --minutes 30", true, L"s.txt", 30},
        {L"--minutes 1 s.txt", true, L"s.txt", 1},
        {L"--minutes\t10080\ts.txt", true, L"s.txt", 10080},
        {L"\"a\\\\\"b c", false, nullptr, 0},                   // a\ then b: two files
        {L"a\\\\\\\"b.txt", true, L"a\\\"b.txt", 0},            // 3 backslashes and a quote
        {L"C:\\dir\\\\ x", false, nullptr, 0},                  // two arguments
        {L"\"say \"\"hi\"\"\".txt", true, L"say \"hi\".txt", 0},
        {L"", false, nullptr, 0},
        {L"   ", false, nullptr, 0},
        {L"\"\"", false, nullptr, 0},
        {L"a.txt b.txt", false, nullptr, 0},
        {L"--minutes 5", false, nullptr, 0},
        {L"a.txt --minutes", false, nullptr, 0},
        {L"a.txt --minutes 0", false, nullptr, 0},
        {L"a.txt --minutes 10081", false, nullptr, 0},
        {L"a.txt --minutes 99999999999999999999", false, nullptr, 0},
        {L"a.txt --minutes -5", false, nullptr, 0},
        {L"a.txt --minutes 5x", false, nullptr, 0},
        {L"a.txt --minutes 5 --minutes 6", false, nullptr, 0},
        {L"--verbose a.txt", false, nullptr, 0},
        {L"/?", false, nullptr, 0},
        {L"-", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        RecorderArguments arguments;
        BOOL valid = ParseRecorderArguments(c.commandLine, &arguments);
        EXPECT_EQ(valid != FALSE, c.valid) << "command line [" << std::wstring(c.commandLine).size() << "]";
        // Both conditions are needed: a refused row has a null file, from which no std::wstring
        // may be built, and after a failed parse the arguments have no agreed content.
        if (c.valid && valid) {
            EXPECT_EQ(std::wstring(arguments.file), std::wstring(c.file));
            EXPECT_EQ(arguments.minutes, c.minutes);
        }
    }
    RecorderArguments arguments;
    EXPECT_FALSE(ParseRecorderArguments(nullptr, &arguments));
}

TEST(RecorderCommandLine, PathsLongerThanWindowsPathsAreRefused)
{
    RecorderArguments arguments;
    // 3 + 256 = 259 characters, which with the terminating null fill the 260 of MAX_PATH. One more
    // character must be refused, not cut off, or the recording would go to another file.
    std::wstring fits = L"C:\\" + std::wstring(256, L'a');   // 259 characters
    EXPECT_TRUE(ParseRecorderArguments(fits.c_str(), &arguments));
    EXPECT_EQ(std::wstring(arguments.file), fits);
    std::wstring tooLong = fits + L"b";
    EXPECT_FALSE(ParseRecorderArguments(tooLong.c_str(), &arguments));
    // Two files are refused at any length; the 2000 characters make the parser meet an oversized
    // argument after it has already accepted a file.
    std::wstring farTooLong = L"a.txt " + std::wstring(2000, L'c');
    EXPECT_FALSE(ParseRecorderArguments(farTooLong.c_str(), &arguments));
}

std::string Format(float value)
{
    char text[64];
    int length = FormatAcceleration(value, text);
    // The returned length leaves out the terminating null, which must be in place for the
    // std::string to be built at all.
    EXPECT_EQ(static_cast<size_t>(length), std::string(text).size());
    return text;
}

TEST(RecorderNumbers, AccelerationsAreTheShortestDecimalsThatReadBack)
{
    // Negative zero loses its sign, and 1e-12 is too small for the format and becomes 0. Values
    // beyond 16 in either direction, infinity included, are held at the limit, and NaN becomes 16.
    // One third needs all eight digits: 0.3333333 would read back as a different float.
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0"},
        {-0.0f, "0"},
        {-0.92f, "-0.92"},
        {0.04f, "0.04"},
        {-0.33f, "-0.33"},
        {1.0f, "1"},
        {16.0f, "16"},
        {-16.0f, "-16"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {12.5f, "12.5"},
        {0.0001f, "0.0001"},
        {1e-12f, "0"},
        {20.0f, "16"},
        {-1e30f, "-16"},
        {std::numeric_limits<float>::infinity(), "16"},
        {std::numeric_limits<float>::quiet_NaN(), "16"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(Format(value), text) << value;
    }
}

// Every value the session format can hold comes back as the same single-precision number when
// read as the replay reads it (a double, narrowed).
TEST(RecorderNumbers, EveryFormattedAccelerationReadsBackExactly)
{
    // A fixed start makes every run test the same numbers, so a failure can be repeated. The
    // unsigned arithmetic wraps at 32 bits by definition.
    uint32_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1664525u + 1013904223u;
        float value;
        if (i % 2 == 0) {
            // The top 24 bits fit a float exactly. Divided by 2^24 they lie in [0, 1), so the
            // value runs from -16 to just under 16 in steps of 2^-19; 8388608, for example, gives
            // 0.5 * 32 - 16 = 0.
            value = (static_cast<float>(state >> 8) / 16777216.0f) * 32.0f - 16.0f;
        } else {
            // Any bit pattern whose value lies within the format's range.
            uint32_t bits = state & 0x7FFFFFFFu;
            std::memcpy(&value, &bits, sizeof(value));
            // Written as a negated <= so that NaN, which fails every comparison, is skipped along
            // with infinity. The sign bit is still clear here, so one upper bound is enough.
            if (!(value <= 16.0f) || value < 1e-9f) {
                continue;
            }
            value = (state & 0x80000000u) != 0 ? -value : value;
        }
        const std::string text = Format(value);
        const float back = static_cast<float>(std::strtod(text.c_str(), nullptr));
        ASSERT_EQ(back, value) << text;
        // A sign, "0.", at most eight zeros and nine digits.
        ASSERT_LE(text.size(), 20u) << text;
    }
}

TEST(RecorderNumbers, UnsignedNumbers)
{
    // 8640000000 does not fit in 32 bits, and the last value is the largest of 64 bits: 20 digits,
    // 21 characters with the null.
    const std::pair<unsigned long long, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {1000, "1000"}, {8640000000ULL, "8640000000"}, {18446744073709551615ULL, "18446744073709551615"}};
    for (const auto& [value, text] : cases) {
        char buffer[32];
        EXPECT_EQ(FormatUnsigned(value, buffer), static_cast<int>(std::string(text).size()));
        EXPECT_STREQ(buffer, text);
    }
}

}  // namespace
