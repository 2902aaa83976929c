// Starting TavikRecord on a simulated tablet and reading what it wrote.
#pragma once
#include <windows.h>
#include <winsim/sim.h>

#include <string>
#include <vector>

namespace tavik::test {

constexpr wchar_t RECORDER_IMAGE[] = L"C:\\Program Files\\Vantor\\Tavik\\TavikRecord.exe";
constexpr wchar_t RECORDER_CLASS[] = L"Vantor Tavik Recorder Class";
constexpr wchar_t SESSION_FILE[] = L"C:\\Users\\tablet\\session.txt";
constexpr char ACCELEROMETER[] = "accelerometer";

// TavikRecord as the signed-in user (not elevated unless asked) on the user desktop of session 1.
winsim::Process& StartRecorder(winsim::Machine& machine, const std::wstring& arguments, bool elevated = false);
HWND RecorderWindow(winsim::Machine& machine);
// Posts WM_CLOSE as the user and lets the recorder end; returns its exit code.
DWORD CloseRecorder(winsim::Machine& machine, winsim::Process& recorder);

// A tablet: one accelerometer lying flat, rotation free, firmware methods open to users unless
// `firmwareForUsers` is false (the namespace's default).
void SetUpTablet(winsim::Machine& machine, bool firmwareForUsers = true);

// The file's text ("" when missing) and its event lines (comments and blanks left out).
std::string FileText(winsim::Machine& machine, const std::wstring& path = SESSION_FILE);
// EventLines leaves out the format line and the clock marks, which ClockLines gives; AllEventLines
// has every event line.
std::vector<std::string> EventLines(const std::string& text);
std::vector<std::string> AllEventLines(const std::string& text);
std::vector<std::string> ClockLines(const std::string& text);
std::vector<std::string> CommentLines(const std::string& text);

}  // namespace tavik::test
