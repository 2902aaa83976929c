// A session recorded and replayed: the session is played into a simulated tablet with the agent
// and TavikRecord side by side, and what TavikRecord wrote is replayed alone. The agent's display
// changes, firmware calls and keystrokes of both replays are compared.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "replay/Replay.h"

namespace replay {

struct AgentAction {
    uint64_t time = 0;
    std::string what;   // the timeline's JSON object from its "event" on
};

struct RoundTripResult {
    bool ran = false;
    std::string failure;
    std::string recorded;                 // the file TavikRecord wrote
    std::vector<AgentAction> original;    // the agent's actions replaying the session
    std::vector<AgentAction> replayed;    // ... and replaying the recording
};

// `options` names the agent's (and TavikLogon's) module; `recorderModule` TavikRecord's. `tablet`,
// when given, shapes the simulated tablet that the session is recorded on (a slow WMI, say) once
// the agent has started, before TavikRecord starts; the replay of the recording runs without it.
RoundTripResult RecordAndReplay(const Session& session, const Options& options, const std::string& recorderModule,
                                const std::function<void(winsim::Machine&)>& tablet = {});

// Whether the two lists hold the same actions in the same order, each within `toleranceMs`;
// `listing` gets both side by side, differing rows marked.
bool SameActions(const std::vector<AgentAction>& expected, const std::vector<AgentAction>& actual,
                 uint64_t toleranceMs, std::string& listing);

}  // namespace replay
