// TavikRecord on a simulated tablet: what it writes for each thing the agent reacts to, how it
// starts and ends, and that its file is a valid session at every moment.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/firmware.h>
#include <winsim/sensorplatform.h>
#include <winsim/sim_files.h>

#include "recorder/RecorderSupport.h"
#include "replay/Session.h"
#include "support/ExactTime.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

void ChangeDisplay(DWORD width, DWORD height, DWORD orientation)
{
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYORIENTATION;
    mode.dmPelsWidth = width;
    mode.dmPelsHeight = height;
    mode.dmDisplayOrientation = orientation;
    ASSERT_EQ(ChangeDisplaySettingsExW(nullptr, &mode, nullptr, CDS_UPDATEREGISTRY | CDS_GLOBAL, nullptr),
              DISP_CHANGE_SUCCESSFUL);
}

void RunTo(winsim::Machine& machine, uint64_t time)
{
    if (time > machine.Now()) {
        machine.Run(time - machine.Now());
    }
}

bool ValidSession(const std::string& text, std::string& error)
{
    replay::Session session;
    return replay::ParseSession(text, "recorded.session", session, error);
}

}  // namespace

// Everything the agent reacts to, each in the line the replay reads, at the moment it came.
TEST(Recording, WritesEachEventAsTheReplayReadsIt)
{
    // The recording's lines carry the exact times of the events.
    winsim::Machine machine(tavik::test::ExactTime());
    SetUpTablet(machine);
    auto& sensors = winsim::SensorPlatform::Of(machine);
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    machine.RunUntilIdle();

    RunTo(machine, 1000);
    sensors.Report(ACCELEROMETER, -0.92, 0.03, -0.33);
    RunTo(machine, 1500);
    BroadcastHotkey(machine, 247);
    RunTo(machine, 2000);
    winsim::firmware::SetRotationLock(machine, 1);
    BroadcastHotkey(machine, 245);
    RunTo(machine, 2500);
    ChangeDisplay(800, 1280, DMDO_90);
    RunTo(machine, 3000);
    machine.FirstSession().Lock();
    BroadcastHotkey(machine, 243);
    RunTo(machine, 3500);
    machine.FirstSession().Unlock();
    RunTo(machine, 4000);
    machine.FirstSession().ConsoleDisconnect();
    RunTo(machine, 4500);
    machine.FirstSession().ConsoleConnect();
    RunTo(machine, 5000);
    sensors.Leave(ACCELEROMETER);
    RunTo(machine, 5500);
    sensors.Report(ACCELEROMETER, 0.5, 0.5, 0.5);   // gone: nobody hears it
    RunTo(machine, 6000);
    sensors.Return(ACCELEROMETER);
    RunTo(machine, 6500);
    sensors.Report(ACCELEROMETER, 0.04, -0.93, -0.3);
    RunTo(machine, 6600);
    winsim::firmware::SetRotationLock(machine, winsim::firmware::LOCK_FREE);
    BroadcastHotkey(machine, 0xF5);
    RunTo(machine, 7000);
    EXPECT_EQ(CloseRecorder(machine, recorder), 0u);

    const std::string text = FileText(machine);
    const std::vector<std::string> expected = {
        "0,display,1280,800,0",
        "0,rotation-lock,off",
        "1000,accel,-0.92,0.03,-0.33",
        "1500,hotkey,247",
        "2000,rotation-lock,on",
        "2000,hotkey,245",
        "2500,display,800,1280,1",
        "3000,session,lock",
        "3000,hotkey,243",
        "3500,session,unlock",
        "4000,session,console-disconnect",
        "4500,session,console-connect",
        "5000,sensor,leave",
        "6000,sensor,arrive",
        "6500,accel,0.04,-0.93,-0.3",
        "6600,rotation-lock,off",
        "6600,hotkey,245",
        "7000,end",
    };
    EXPECT_SEQUENCE(expected, EventLines(text));
    EXPECT_EQ(CommentLines(text),
              (std::vector<std::string>{"# TavikRecord session: times in ms from the start of the recording",
                                        "# at the start the accelerometer read 0,0,-1"}));
    std::string error;
    EXPECT_TRUE(ValidSession(text, error)) << error;
    EXPECT_NO_LEAKS(recorder);
    EXPECT_FALSE(winsim::files::IsOpen(machine, SESSION_FILE));

    // It only read the firmware, and it touched no other file.
    const auto recorded = JournalOf(machine).Where(
        [](const winsim::JournalEntry& entry) { return entry.process == L"TavikRecord.exe"; });
    for (const auto& entry : recorded.Entries()) {
        EXPECT_NE(entry.event, "display") << entry.Text();
        if (entry.event == "firmware") {
            EXPECT_EQ(entry.Field("method"), "device_status") << entry.Text();
        }
        if (entry.event == "file create") {
            EXPECT_EQ(entry.Field("path"), "C:\\Users\\tablet\\session.txt") << entry.Text();
        }
    }
}

// The firmware's codes run from 0 to 255, both ends included; anything else on the broadcast is
// only noted, so that a replay never sees a key the firmware cannot send.
TEST(Recording, HotkeyCodesAtAndPastTheEndsOfTheirRange)
{
    struct Case {
        int code;
        std::vector<std::string> events;
        std::vector<std::string> comments;
    } cases[] = {
        {0, {"500,hotkey,0"}, {}},
        {255, {"500,hotkey,255"}, {}},
        {256, {}, {"# a hotkey broadcast came with a code outside 0 to 255: 256"}},
        {-1, {}, {"# a hotkey broadcast came with a code outside 0 to 255: 4294967295"}},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        SetUpTablet(machine);
        winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
        machine.RunUntilIdle();
        RunTo(machine, 500);
        BroadcastHotkey(machine, c.code);
        RunTo(machine, 1000);
        EXPECT_EQ(CloseRecorder(machine, recorder), 0u) << c.code;

        const std::string text = FileText(machine);
        std::vector<std::string> events;
        for (const std::string& line : EventLines(text)) {
            if (line.find(",hotkey,") != std::string::npos) {
                events.push_back(line);
            }
        }
        std::vector<std::string> comments;
        for (const std::string& line : CommentLines(text)) {
            if (line.find("hotkey") != std::string::npos) {
                comments.push_back(line);
            }
        }
        EXPECT_EQ(events, c.events) << c.code;
        EXPECT_EQ(comments, c.comments) << c.code;
    }
}

// A user may not call the firmware's methods on most tablets: the keys are recorded alone and
// the file says so once.
TEST(Recording, RotationLockKeysAloneWhereTheFirmwareRefusesTheUser)
{
    winsim::Machine machine;
    SetUpTablet(machine, false);
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    machine.RunUntilIdle();
    RunTo(machine, 1000);
    BroadcastHotkey(machine, 245);
    RunTo(machine, 2000);
    BroadcastHotkey(machine, 245);
    RunTo(machine, 3000);
    EXPECT_EQ(CloseRecorder(machine, recorder), 0u);

    const std::string text = FileText(machine);
    EXPECT_SEQUENCE((std::vector<std::string>{"0,display,1280,800,0", "1000,hotkey,245", "2000,hotkey,245", "3000,end"}),
                    EventLines(text));
    EXPECT_EQ(CommentLines(text),
              (std::vector<std::string>{"# TavikRecord session: times in ms from the start of the recording",
                                        "# the rotation lock cannot be read by this program (the firmware refuses "
                                        "it or is absent): rotation-lock keys are recorded without it",
                                        "# at the start the accelerometer read 0,0,-1"}));
    const auto calls = JournalOf(machine).Of({"firmware"}).Texts();
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
}

// Without an accelerometer at the start the replay's tablet loses its own; one that comes later
// is followed.
TEST(Recording, NoAccelerometerAtTheStartThenOneArrives)
{
    // The accelerometer's arrival and the lines after it are pinned in exact milliseconds.
    winsim::Machine machine(tavik::test::ExactTime());
    winsim::firmware::SettingsOf(machine).methodsForUsers = true;
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    machine.RunUntilIdle();
    RunTo(machine, 1000);
    winsim::SensorDevice device;
    device.name = ACCELEROMETER;
    device.type = winsim::sensorids::TYPE_ACCELEROMETER_3D;
    device.id = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    auto& sensors = winsim::SensorPlatform::Of(machine);
    sensors.Arrive(device);
    RunTo(machine, 1200);
    sensors.Report(ACCELEROMETER, 0.25, -1.0, 0.0);
    // A light sensor is no accelerometer.
    winsim::SensorDevice light;
    light.name = "light";
    light.type = winsim::sensorids::TYPE_AMBIENT_LIGHT;
    light.id = {0x55555555, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};
    sensors.Arrive(light);
    RunTo(machine, 1500);
    EXPECT_EQ(CloseRecorder(machine, recorder), 0u);
    EXPECT_SEQUENCE((std::vector<std::string>{"0,display,1280,800,0", "0,rotation-lock,off", "0,sensor,leave",
                                              "1000,sensor,arrive", "1200,accel,0.25,-1,0", "1500,end"}),
                    EventLines(FileText(machine)));
}

// Before Windows 7 there is no Sensor API: the recording says so and records everything else.
TEST(Recording, BeforeWindows7TheRecordingHasNoAccelerometer)
{
    winsim::MachineConfig config;
    config.windowsMajor = 6;
    config.windowsMinor = 0;
    winsim::Machine machine(config);
    SetUpTablet(machine);
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    machine.RunUntilIdle();
    RunTo(machine, 1000);
    winsim::SensorPlatform::Of(machine).Report(ACCELEROMETER, 0.25, -1.0, 0.0);
    BroadcastHotkey(machine, 247);
    RunTo(machine, 1500);
    EXPECT_EQ(CloseRecorder(machine, recorder), 0u);
    const std::string text = FileText(machine);
    EXPECT_SEQUENCE((std::vector<std::string>{"0,display,1280,800,0", "0,rotation-lock,off", "1000,hotkey,247",
                                              "1500,end"}),
                    EventLines(text));
    const auto comments = CommentLines(text);
    EXPECT_NE(std::find(comments.begin(), comments.end(),
                        "# no Sensor API here: accelerometer reports are not recorded"),
              comments.end());
    EXPECT_NO_LEAKS(recorder);
}

// At most the last second is missing while it runs, and a kill leaves whole lines only.
TEST(Recording, LinesReachTheFileWithinASecondAndAKillLeavesAValidSession)
{
    winsim::Machine machine;
    SetUpTablet(machine);
    auto& sensors = winsim::SensorPlatform::Of(machine);
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    machine.RunUntilIdle();
    std::vector<uint64_t> reported;
    for (uint64_t t = 100; t <= 10000; t += 100) {
        RunTo(machine, t);
        sensors.Report(ACCELEROMETER, -0.9, 0.01 * static_cast<double>(t / 100), -0.3);
        reported.push_back(t);
        machine.RunUntilIdle();
        // Every line older than a second is in the file by now: the scene's two, then the reports.
        const std::vector<std::string> lines = EventLines(FileText(machine));
        size_t older = t >= 1000 ? 2 : 0;
        for (uint64_t at : reported) {
            older += at + 1000 <= t ? 1 : 0;
        }
        ASSERT_GE(lines.size(), older) << "at " << t;
    }
    RunTo(machine, 10030);
    machine.ActAs(nullptr);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, recorder.id);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(TerminateProcess(process, 9));
    CloseHandle(process);
    machine.RunUntilIdle();
    EXPECT_TRUE(recorder.ended);
    EXPECT_EQ(recorder.exitCode, 9u);
    EXPECT_FALSE(winsim::files::IsOpen(machine, SESSION_FILE));

    const std::string text = FileText(machine);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::string error;
    EXPECT_TRUE(ValidSession(text, error)) << error;
    const std::vector<std::string> lines = EventLines(text);
    EXPECT_EQ(lines.back().find(",end"), std::string::npos);
    // Nothing older than a second before the kill is missing.
    EXPECT_GE(lines.size(), 2u + 91u);
}

// The time limit, a logoff and the end of the session each end the recording with its end line.
TEST(Recording, EndsAfterItsMinutesAtLogoffAndAtTheEndOfTheSession)
{
    {
        // The recording's end after its minutes is pinned as an exact time.
        winsim::Machine machine(tavik::test::ExactTime());
        SetUpTablet(machine);
        winsim::Process& recorder = StartRecorder(machine, L"--minutes 1 \"C:\\Users\\tablet\\Desktop\\my session.txt\"");
        machine.RunUntilIdle();
        machine.Run(59999);
        EXPECT_FALSE(recorder.ended);
        machine.Run(2);
        EXPECT_TRUE(recorder.ended);
        EXPECT_EQ(recorder.exitCode, 0u);
        EXPECT_EQ(EventLines(FileText(machine, L"C:\\Users\\tablet\\Desktop\\my session.txt")).back(), "60000,end");
    }
    {
        // The recording's end at logoff is pinned as an exact time.
        winsim::Machine machine(tavik::test::ExactTime());
        SetUpTablet(machine);
        winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
        machine.RunUntilIdle();
        machine.Run(2500);
        machine.FirstSession().Notify(WTS_SESSION_LOGOFF);
        machine.RunUntilIdle();
        EXPECT_TRUE(recorder.ended);
        EXPECT_EQ(recorder.exitCode, 0u);
        EXPECT_EQ(EventLines(FileText(machine)).back(), "2500,end");
    }
    {
        // Windows ends the session: WM_QUERYENDSESSION, WM_ENDSESSION, then the process is ended.
        // The recording's end with the session is pinned as an exact time.
        winsim::Machine machine(tavik::test::ExactTime());
        SetUpTablet(machine);
        winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
        machine.RunUntilIdle();
        machine.Run(1234);
        HWND window = RecorderWindow(machine);
        ASSERT_NE(window, nullptr);
        PostMessageW(window, WM_QUERYENDSESSION, 0, 0);
        PostMessageW(window, WM_ENDSESSION, TRUE, 0);
        machine.RunUntilIdle();
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, recorder.id);
        ASSERT_TRUE(TerminateProcess(process, 0));
        CloseHandle(process);
        machine.RunUntilIdle();
        const std::string text = FileText(machine);
        EXPECT_EQ(EventLines(text).back(), "1234,end");
        std::string error;
        EXPECT_TRUE(ValidSession(text, error)) << error;
    }
}

// A second copy in the session leaves the first alone and creates nothing.
// A second copy refuses, whichever of the two runs elevated: an ordinary copy is refused access
// to an elevated copy's guard, which means the same.
TEST(Recording, SecondCopyInTheSessionRefuses)
{
    struct Case {
        const char* label;
        bool firstElevated;
        bool secondElevated;
    };
    const Case cases[] = {
        {"both ordinary", false, false},
        {"elevated, then ordinary", true, false},
        {"ordinary, then elevated", false, true},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        SetUpTablet(machine);
        winsim::Process& first = StartRecorder(machine, SESSION_FILE, c.firstElevated);
        machine.RunUntilIdle();
        machine.Run(1000);
        winsim::Process& second = StartRecorder(machine, L"C:\\Users\\tablet\\other.txt", c.secondElevated);
        machine.RunUntilIdle();
        EXPECT_TRUE(second.ended) << c.label;
        EXPECT_EQ(second.exitCode, 1u) << c.label;
        EXPECT_FALSE(winsim::files::Contents(machine, L"C:\\Users\\tablet\\other.txt").has_value()) << c.label;
        EXPECT_NO_LEAKS(second) << c.label;
        EXPECT_TRUE(machine.journal.Select({"MessageBox"}).empty()) << c.label;
        EXPECT_FALSE(first.ended) << c.label;
        // An ordinary program cannot close an elevated recorder's window (UIPI).
        if (!c.firstElevated) {
            EXPECT_EQ(CloseRecorder(machine, first), 0u) << c.label;
            EXPECT_EQ(EventLines(FileText(machine)).back(), "1000,end") << c.label;
        }
    }
}

struct BadStart {
    const char* label;
    std::wstring arguments;
    const char* reason;   // what the box says after the file's name; null: the usage alone
};

// Bad arguments and files that cannot be created: exit code 2 and nothing created; a box only
// when someone is there to read it.
TEST(Recording, BadArgumentsGiveUsageAndExitCodeTwo)
{
    const BadStart cases[] = {
        {"no arguments", L"", nullptr},
        {"two files", L"a.txt b.txt", nullptr},
        {"minutes without a file", L"--minutes 5", nullptr},
        {"zero minutes", L"a.txt --minutes 0", nullptr},
        {"unknown option", L"--verbose a.txt", nullptr},
        {"existing file", L"C:\\Users\\tablet\\kept.txt", "the file exists already."},
        {"missing folder", L"C:\\Users\\tablet\\Missing\\a.txt", "its folder does not exist."},
        {"protected folder", L"\"C:\\Program Files\\a.txt\"", "access is denied."},
        {"invalid name", L"C:\\Users\\tablet\\a?.txt", "the file cannot be written."},
    };
    for (bool interactive : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (interactive ? ", interactive" : ", locked session"));
            winsim::Machine machine;
            SetUpTablet(machine);
            winsim::files::PutFile(machine, L"C:\\Users\\tablet\\kept.txt", "kept\n");
            if (!interactive) {
                // Its desktop does not take input: nobody would see a box.
                machine.FirstSession().Lock();
                machine.RunUntilIdle();
            }
            winsim::Process& recorder = StartRecorder(machine, c.arguments);
            if (interactive) {
                ASSERT_TRUE(machine.RunUntil(
                    [&machine] { return machine.FindWindowByClass(L"#32770", nullptr) != nullptr; }, 1000));
                EXPECT_FALSE(recorder.ended);
                auto boxes = machine.journal.Select({"MessageBox"});
                ASSERT_EQ(boxes.size(), 1u);
                EXPECT_EQ(boxes[0].Field("caption"), "TavikRecord");
                const std::string text = boxes[0].Field("text");
                if (c.reason != nullptr) {
                    EXPECT_EQ(text.find("TavikRecord cannot create "), 0u) << text;
                    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
                } else {
                    EXPECT_EQ(text.find("Usage: TavikRecord.exe FILE [--minutes N]"), 0u) << text;
                }
                PostAsUser(machine, machine.FindWindowByClass(L"#32770", nullptr)->handle, WM_CLOSE, 0, 0);
            }
            machine.RunUntil([&recorder] { return recorder.ended; }, 1000);
            EXPECT_TRUE(recorder.ended);
            EXPECT_EQ(recorder.exitCode, 2u);
            if (!interactive) {
                EXPECT_TRUE(machine.journal.Select({"MessageBox"}).empty());
            }
            EXPECT_EQ(FileText(machine, L"C:\\Users\\tablet\\kept.txt"), "kept\n");
            EXPECT_EQ(RecorderWindow(machine), nullptr);
            EXPECT_NO_LEAKS(recorder);
        }
    }
}

// Without its window it could hear nothing: it says so in the file and in its exit code.
TEST(Recording, WithoutItsWindowItEndsWithExitCodeThree)
{
    winsim::Machine machine;
    SetUpTablet(machine);
    machine.faults["CreateWindowExW"] = [](winsim::Process& process) { return process.name == L"TavikRecord.exe"; };
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    machine.RunUntil([&recorder] { return recorder.ended; }, 1000);
    EXPECT_TRUE(recorder.ended);
    EXPECT_EQ(recorder.exitCode, 3u);
    const std::string text = FileText(machine);
    EXPECT_EQ(EventLines(text), std::vector<std::string>{"0,end"});
    EXPECT_EQ(CommentLines(text).back(), "# TavikRecord could not make its window: nothing was recorded");
    EXPECT_NO_LEAKS(recorder);
    EXPECT_FALSE(winsim::files::IsOpen(machine, SESSION_FILE));
}

// A withdrawal of the session notifications that fails at the end is tried again, so that the
// registration does not outlive the window.
TEST(Recording, AFailedWithdrawalOfSessionNotificationsIsTriedAgain)
{
    winsim::Machine machine;
    SetUpTablet(machine);
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    machine.RunUntilIdle();
    int failures = 1;
    machine.faults["WTSUnRegisterSessionNotification"] = [&failures](winsim::Process& process) {
        if (process.name != L"TavikRecord.exe" || failures == 0) {
            return false;
        }
        --failures;
        return true;
    };
    EXPECT_EQ(CloseRecorder(machine, recorder), 0u);
    EXPECT_EQ(failures, 0);
    EXPECT_NO_LEAKS(recorder);
}

namespace {

// A line that comes while the recorder's queue is full (10,000 posted messages) cannot have its
// flush posted: it is written at once, so that a kill right after it does not lose it.
TEST(Recording, ALineThatCannotPostItsFlushIsWrittenAtOnce)
{
    winsim::Machine machine;
    SetUpTablet(machine);
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    machine.RunUntilIdle();
    RunTo(machine, 2000);
    const HWND window = RecorderWindow(machine);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(PostMessageW(window, WM_NULL, 0, 0)) << i;
    }
    // Sent, the key is handled before the queued messages, and its line finds the queue full.
    SendAsUser(machine, window, machine.RegisteredMessage(L"VantorAcpiHotkeyEvent"), 0, 247);
    RunTo(machine, 2010);
    machine.ActAs(nullptr);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, recorder.id);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(TerminateProcess(process, 9));
    CloseHandle(process);
    machine.RunUntilIdle();
    const std::vector<std::string> lines = EventLines(FileText(machine));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "2000,hotkey,247");
}

}  // namespace
