#include "replay/RoundTrip.h"

#include <windows.h>
#include <winsim/firmware.h>
#include <winsim/sim.h>
#include <winsim/sim_files.h>

#include <algorithm>

namespace replay {

namespace {

constexpr wchar_t RECORDER_IMAGE[] = L"C:\\Program Files\\Vantor\\Tavik\\TavikRecord.exe";
constexpr wchar_t RECORDER_CLASS[] = L"Vantor Tavik Recorder Class";
constexpr wchar_t RECORDED_FILE[] = L"C:\\Users\\tablet\\recorded.session";

std::vector<AgentAction> Play(const Session& session, Options options, bool& ran, std::string& failure)
{
    std::vector<AgentAction> actions;
    Result result = Run(session, options, [&actions](const Line& line) {
        if (line.json.find("\"process\":\"TavikCtrl.exe\"") == std::string::npos) {
            return;
        }
        for (const char* event : {"display", "firmware", "key"}) {
            const std::string field = ",\"event\":\"" + std::string(event) + "\"";
            if (line.json.find(field) != std::string::npos) {
                actions.push_back({line.time, line.json.substr(line.json.find(",\"event\""))});
            }
        }
    });
    ran = result.ran;
    failure = result.failure;
    return actions;
}

}  // namespace

RoundTripResult RecordAndReplay(const Session& session, const Options& options, const std::string& recorderModule,
                                const std::function<void(winsim::Machine&)>& tablet)
{
    RoundTripResult roundTrip;
    if (!ModuleReadable(recorderModule)) {
        roundTrip.failure = "the recorder module \"" + recorderModule + "\" cannot be read (build the host build first)";
        return roundTrip;
    }
    // The tablet lets the signed-in user read its firmware, so that the rotation lock is recorded.
    winsim::Process* recorder = nullptr;
    std::string problem;
    Options recording = options;
    recording.started = [&recorder, &recorderModule, &tablet](winsim::Machine& machine) {
        if (tablet) {
            tablet(machine);
        }
        winsim::firmware::SettingsOf(machine).methodsForUsers = true;
        winsim::ProcessOptions process;
        process.image = RECORDER_IMAGE;
        process.modulePath = recorderModule;
        process.session = &machine.FirstSession();
        process.arguments = RECORDED_FILE;
        recorder = &machine.StartProcess(process);
    };
    recording.ending = [&](winsim::Machine& machine) {
        winsim::Window* window = machine.FindWindowByClass(RECORDER_CLASS, machine.FirstSession().userDesktop.get());
        if (recorder == nullptr || recorder->ended || window == nullptr) {
            problem = "TavikRecord ended before the session did";
        } else {
            machine.ActAs(recorder);
            PostMessageW(window->handle, WM_CLOSE, 0, 0);
            machine.ActAs(nullptr);
            machine.RunUntil([recorder] { return recorder->ended; }, 10000);
            if (!recorder->ended || recorder->exitCode != 0) {
                problem = "TavikRecord did not end with exit code 0 on WM_CLOSE";
            }
        }
        roundTrip.recorded = winsim::files::Contents(machine, RECORDED_FILE).value_or(std::string());
    };
    bool ran = false;
    roundTrip.original = Play(session, recording, ran, roundTrip.failure);
    if (!ran || !problem.empty()) {
        roundTrip.failure = ran ? problem : roundTrip.failure;
        return roundTrip;
    }
    Session recorded;
    std::string error;
    if (!ParseSession(roundTrip.recorded, "recorded.session", recorded, error)) {
        roundTrip.failure = "TavikRecord's file is not a valid session: " + error;
        return roundTrip;
    }
    roundTrip.replayed = Play(recorded, options, ran, roundTrip.failure);
    roundTrip.ran = ran;
    return roundTrip;
}

bool SameActions(const std::vector<AgentAction>& expected, const std::vector<AgentAction>& actual,
                 uint64_t toleranceMs, std::string& listing)
{
    bool same = expected.size() == actual.size();
    const size_t count = std::max(expected.size(), actual.size());
    for (size_t i = 0; i < count; ++i) {
        const AgentAction* e = i < expected.size() ? &expected[i] : nullptr;
        const AgentAction* a = i < actual.size() ? &actual[i] : nullptr;
        const bool match = e != nullptr && a != nullptr && e->what == a->what &&
                           (e->time > a->time ? e->time - a->time : a->time - e->time) <= toleranceMs;
        same = same && match;
        listing += (match ? "   " : "!! ") + (e != nullptr ? std::to_string(e->time) + e->what : "-") + "  |  " +
                   (a != nullptr ? std::to_string(a->time) + a->what : "-") + "\n";
    }
    return same;
}

}  // namespace replay
