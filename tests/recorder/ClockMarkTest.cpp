// TavikRecord's clock marks and its start when the rotation lock is not known yet. Its times come
// from the tick count, so it ties them to the local time at the start, after every change of the
// clock or the time zone, after every resume and every hour; and a lock whose read has no answer
// at the start is written as unknown until the answer, so that a replay counts rotation as locked
// meanwhile, as the agent did.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/latency.h>
#include <winsim/sensorplatform.h>
#include <winsim/sim_clock.h>

#include <algorithm>
#include <cstring>

#include "BuildPaths.h"
#include "recorder/RecorderSupport.h"
#include "recorder/SessionLog.h"
#include "replay/RoundTrip.h"
#include "replay/Session.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

void RunTo(winsim::Machine& machine, uint64_t time)
{
    if (time > machine.Now()) {
        machine.Run(time - machine.Now());
    }
}

}  // namespace

// The format line first; a mark at the start, after a set clock, a new zone and a resume (one for
// Windows' two resume messages), and every hour, where the switch to daylight time, which nothing
// announces, shows in the offset.
TEST(RecorderClockMarks, AtTheStartAfterEveryChangeOrResumeAndEveryHour)
{
    winsim::Machine machine;
    SetUpTablet(machine);
    winsim::SetWallClock(machine, winsim::UtcMilliseconds(2026, 12, 18, 9, 42, 5, 250));
    winsim::Process& recorder = StartRecorder(machine, SESSION_FILE);
    RunTo(machine, 1000);
    winsim::AdjustWallClock(machine, 90000);   // the user sets the clock 1.5 min ahead
    RunTo(machine, 2000);
    winsim::SetTimeZone(machine, 0, true, -60, L"GMT Standard Time", L"GMT Daylight Time");
    RunTo(machine, 3000);
    winsim::Suspend(machine);
    RunTo(machine, 603000);   // 10 minutes asleep
    winsim::Resume(machine, 4000);
    winsim::SwitchDaylight(machine, true);
    RunTo(machine, 3600500);
    EXPECT_EQ(CloseRecorder(machine, recorder), 0u);
    const std::string text = FileText(machine);
    EXPECT_EQ(AllEventLines(text).front(), "0,format,tavik-session,2");
    EXPECT_EQ(ClockLines(text), (std::vector<std::string>{
                                    "0,clock,2026-12-18T10:42:05.250+01:00,start",
                                    "1000,clock,2026-12-18T10:43:36.250+01:00,time-change",
                                    "2000,clock,2026-12-18T09:43:37.250+00:00,time-change",
                                    "603000,clock,2026-12-18T09:53:42.250+00:00,resume",
                                    "3600000,clock,2026-12-18T11:43:39.250+01:00,hour",
                                }));
    std::string error;
    replay::Session session;
    EXPECT_TRUE(replay::ParseSession(text, "recorded.session", session, error)) << error;
    EXPECT_EQ(session.version, 2);
}

TEST(RecorderClockMarks, LocalTimesAcrossDaysMonthsAndOffsets)
{
    winsim::Machine machine;   // the conversions need a machine
    const struct {
        SYSTEMTIME utc;
        LONG offset;
        const char* text;
    } cases[] = {
        {{2026, 12, 5, 31, 23, 30, 0, 7}, 60, "2027-01-01T00:30:00.007+01:00"},
        {{2027, 3, 1, 1, 2, 0, 59, 999}, -330, "2027-02-28T20:30:59.999-05:30"},
        {{2028, 2, 2, 29, 12, 0, 0, 0}, 840, "2028-03-01T02:00:00.000+14:00"},
        {{2026, 6, 1, 1, 8, 5, 3, 40}, 0, "2026-06-01T08:05:03.040+00:00"},
        {{2026, 6, 1, 1, 8, 5, 3, 40}, 0x7FFF, "2026-06-01T08:05:03.040Z"},   // no zone known
    };
    for (const auto& c : cases) {
        char text[64];
        EXPECT_EQ(FormatClockTime(c.utc, c.offset, text), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(text, c.text);
    }
    const SYSTEMTIME invalid = {2026, 2, 0, 30, 0, 0, 0, 0};
    char text[64];
    EXPECT_EQ(FormatClockTime(invalid, 0, text), 0);
}

// With the rotation lock on and WMI answering after 3 s, the tablet never turns; the recording
// says that the lock was unknown until the answer, and its replay does not turn either.
TEST(RecorderStartLock, ALateAnswerOfTheLockReplaysAsLockedUntilItCame)
{
    replay::Session session;
    std::string error;
    ASSERT_TRUE(replay::ParseSession("0,display,1280,800,0\n"
                                     "0,rotation-lock,on\n"
                                     "1000,accel,0.04,-0.93,-0.30\n"
                                     "1100,accel,0.05,-0.92,-0.31\n"
                                     "8000,end\n",
                                     "locked.session", session, error))
        << error;
    replay::Options options;
    options.agentModule = tavik::build::AGENT_MODULE;
    replay::RoundTripResult result =
        replay::RecordAndReplay(session, options, tavik::build::RECORDER_MODULE, [](winsim::Machine& machine) {
            winsim::LatenciesOf(machine)["ConnectServer"] = 3000;
        });
    ASSERT_TRUE(result.ran) << result.failure;
    const std::vector<std::string> lines = EventLines(result.recorded);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"0,display,1280,800,0", "0,rotation-lock,unknown", "1000,accel,0.04,-0.93,-0.3"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "3000,rotation-lock,on"), lines.end()) << result.recorded;
    auto turns = [](const std::vector<replay::AgentAction>& actions) {
        return std::count_if(actions.begin(), actions.end(), [](const replay::AgentAction& action) {
            return action.what.find("\"event\":\"display\"") != std::string::npos;
        });
    };
    EXPECT_EQ(turns(result.original), 0);
    EXPECT_EQ(turns(result.replayed), 0) << result.recorded;
}
