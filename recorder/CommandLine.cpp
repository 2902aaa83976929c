#include "recorder/CommandLine.h"

namespace {

constexpr int ARGUMENT_CHARS = 512;

BOOL IsBlank(WCHAR c) { return c == L' ' || c == L'\t'; }

// Takes the next argument from *cursor into `argument` (at most ARGUMENT_CHARS - 1 characters).
// FALSE when none is left or it is too long. Backslashes are literal unless they come before a
// quote: 2n of them and a quote give n and open or close the quoted part, 2n+1 give n and a
// literal quote; two quotes within a quoted part give one literal quote.
BOOL NextArgument(const WCHAR** cursor, WCHAR (&argument)[ARGUMENT_CHARS], BOOL* tooLong)
{
    const WCHAR* p = *cursor;
    while (IsBlank(*p)) {
        ++p;
    }
    if (*p == 0) {
        *cursor = p;
        return FALSE;
    }
    int length = 0;
    BOOL quoted = FALSE;
    auto put = [&](WCHAR c) {
        if (length < ARGUMENT_CHARS - 1) {
            argument[length++] = c;
        } else {
            *tooLong = TRUE;
        }
    };
    while (*p != 0 && (quoted || !IsBlank(*p))) {
        if (*p == L'\\') {
            int backslashes = 0;
            while (*p == L'\\') {
                ++backslashes;
                ++p;
            }
            if (*p == L'"') {
                for (int i = 0; i < backslashes / 2; ++i) {
                    put(L'\\');
                }
                if (backslashes % 2 == 1) {
                    put(L'"');
                    ++p;
                }
            } else {
                for (int i = 0; i < backslashes; ++i) {
                    put(L'\\');
                }
            }
            continue;
        }
        if (*p == L'"') {
            if (quoted && p[1] == L'"') {
                put(L'"');
                p += 2;
                continue;
            }
            quoted = !quoted;
            ++p;
            continue;
        }
        put(*p);
        ++p;
    }
    argument[length] = 0;
    *cursor = p;
    return TRUE;
}

BOOL SameText(const WCHAR* a, const WCHAR* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// 1 to RECORD_MAX_MINUTES in decimal digits only.
BOOL ReadMinutes(const WCHAR* text, DWORD* minutes)
{
    DWORD value = 0;
    if (*text == 0) {
        return FALSE;
    }
    for (; *text != 0; ++text) {
        if (*text < L'0' || *text > L'9') {
            return FALSE;
        }
        value = value * 10 + static_cast<DWORD>(*text - L'0');
        if (value > RECORD_MAX_MINUTES) {
            return FALSE;
        }
    }
    if (value == 0) {
        return FALSE;
    }
    *minutes = value;
    return TRUE;
}

}  // namespace

BOOL ParseRecorderArguments(const WCHAR* commandLine, RecorderArguments* arguments)
{
    arguments->file[0] = 0;
    arguments->minutes = 0;
    if (commandLine == nullptr) {
        return FALSE;
    }
    const WCHAR* cursor = commandLine;
    WCHAR argument[ARGUMENT_CHARS];
    BOOL tooLong = FALSE;
    BOOL haveFile = FALSE;
    BOOL haveMinutes = FALSE;
    while (NextArgument(&cursor, argument, &tooLong)) {
        if (tooLong) {
            return FALSE;
        }
        if (SameText(argument, L"--minutes")) {
            if (haveMinutes || !NextArgument(&cursor, argument, &tooLong) || tooLong ||
                !ReadMinutes(argument, &arguments->minutes)) {
                return FALSE;
            }
            haveMinutes = TRUE;
            continue;
        }
        // Anything else that looks like an option is one this program does not know.
        if (haveFile || argument[0] == 0 || argument[0] == L'-' || argument[0] == L'/') {
            return FALSE;
        }
        int length = 0;
        while (argument[length] != 0) {
            ++length;
        }
        if (length >= RECORD_PATH_CHARS) {
            return FALSE;
        }
        for (int i = 0; i <= length; ++i) {
            arguments->file[i] = argument[i];
        }
        haveFile = TRUE;
    }
    return haveFile;
}
