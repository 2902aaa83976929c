// TavikRecord from outside: it records the hotkey service's broadcasts and a display change into
// its file, refuses a second copy and bad arguments quietly (no desktop takes input under Wine),
// and ends on WM_CLOSE with exit code 0. tests/wine/run then replays the file.
#include <fstream>
#include <sstream>

#include "Checks.h"
#include "Platform.h"
#include "Report.h"
#include "Watcher.h"

namespace wine_driver {

namespace {

constexpr DWORD RECORDER_LIMIT_MS = 10000;
constexpr wchar_t RECORDER_CLASS[] = L"Vantor Tavik Recorder Class";
constexpr int HOTKEYS[] = {247, 245, 246, 243};

// The event of each line ("hotkey,247"), without the time; comments left out.
std::vector<std::string> EventsOf(const std::string& text)
{
    std::vector<std::string> events;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t comma = line.find(',');
        events.push_back(comma == std::string::npos ? line : line.substr(comma + 1));
    }
    return events;
}

std::string Join(const std::vector<std::string>& events)
{
    std::string text;
    for (const auto& event : events) {
        text += (text.empty() ? "" : " ") + event;
    }
    return text;
}

void CheckRefusals(const Paths& paths, const std::wstring& otherFile)
{
    struct Case {
        const char* label;
        std::wstring arguments;
        DWORD code;
    };
    const Case cases[] = {
        {"a second TavikRecord in the session exits with code 1", L"\"" + otherFile + L"\"", 1},
        {"TavikRecord with no arguments exits with code 2", L"", 2},
        {"TavikRecord with an unknown option exits with code 2", L"--verbose \"" + otherFile + L"\"", 2},
    };
    for (const auto& c : cases) {
        std::string error;
        Started second = Start(paths.recorder, error, c.arguments);
        if (!Check(std::string(c.label) + ": starts", static_cast<bool>(second), error)) {
            continue;
        }
        Watch(second.Id(), "TavikRecord refused");
        std::optional<DWORD> code = second.WaitExit(RECORDER_LIMIT_MS);
        Check(c.label, code && *code == c.code, DescribeExit(code, RECORDER_LIMIT_MS));
    }
    Check("the refused copies created no file", GetFileAttributesW(otherFile.c_str()) == INVALID_FILE_ATTRIBUTES);
    CheckSilence("TavikRecord refused");
}

}  // namespace

void CheckRecorder(const Paths& paths)
{
    if (paths.recorder.empty() || paths.recordFile.empty()) {
        Skip("TavikRecord", "no --recorder and --record-file given");
        return;
    }
    DeleteFileW(paths.recordFile.c_str());
    std::string error;
    Started recorder = Start(paths.recorder, error, L"\"" + paths.recordFile + L"\" --minutes 5");
    if (!Check("TavikRecord starts", static_cast<bool>(recorder), error)) {
        return;
    }
    Watch(recorder.Id(), "TavikRecord");
    HWND window = WaitForWindow(recorder.Id(), RECORDER_CLASS, RECORDER_LIMIT_MS);
    if (!Check("TavikRecord opens its hidden window", window != nullptr && !IsWindowVisible(window),
               window != nullptr ? Utf8(TitleOf(window)) : "none within 10 s")) {
        return;
    }

    CheckRefusals(paths, paths.recordFile + L".second");

    // The hotkey service's broadcasts, then a display change as the system announces it.
    const UINT hotkeyMessage = RegisterWindowMessageW(L"VantorAcpiHotkeyEvent");
    for (int code : HOTKEYS) {
        PostMessageW(HWND_BROADCAST, hotkeyMessage, 0, code);
        PumpFor(100);
    }
    DEVMODEW mode = {};
    mode.dmSize = sizeof(mode);
    EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode);
    SendMessageTimeoutW(window, WM_DISPLAYCHANGE, mode.dmBitsPerPel,
                        MAKELPARAM(mode.dmPelsWidth, mode.dmPelsHeight), SMTO_ABORTIFHUNG, 5000, nullptr);
    // Lines reach the file within a second, while it runs.
    PumpFor(1500);
    const std::vector<std::string> running = EventsOf(ReadWholeFile(paths.recordFile));
    Check("TavikRecord's file holds the broadcasts within a second, while it runs",
          running.size() >= 6 && running.back() != "end", Join(running));

    PostMessageW(window, WM_CLOSE, 0, 0);
    std::optional<DWORD> code = recorder.WaitExit(RECORDER_LIMIT_MS);
    Check("TavikRecord ends on WM_CLOSE with exit code 0", code && *code == 0, DescribeExit(code, RECORDER_LIMIT_MS));
    CheckSilence("TavikRecord");

    const std::vector<std::string> events = EventsOf(ReadWholeFile(paths.recordFile));
    std::vector<std::string> hotkeys;
    int displays = 0;
    for (const auto& event : events) {
        if (event.rfind("hotkey,", 0) == 0) {
            hotkeys.push_back(event);
        }
        displays += event.rfind("display,", 0) == 0 ? 1 : 0;
    }
    Check("TavikRecord recorded the four broadcasts in order", Join(hotkeys) == "hotkey,247 hotkey,245 hotkey,246 hotkey,243",
          Join(hotkeys));
    Check("TavikRecord recorded the display at the start and its change", displays == 2, Join(events));
    Check("TavikRecord's file ends with the end line", !events.empty() && events.back() == "end", Join(events));
}

}  // namespace wine_driver
