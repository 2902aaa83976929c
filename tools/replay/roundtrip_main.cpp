// tavik-roundtrip SESSION [RECORDED]: records SESSION with TavikRecord beside the agent on a
// simulated tablet, replays the recording, and says in two lines whether the agent did the same.
// Exit code 0 when it did, 1 when not or when it could not run, 2 for a bad session file.
#include <cstdio>
#include <fstream>

#include "BuildPaths.h"
#include "replay/RoundTrip.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: tavik-roundtrip SESSION [RECORDED]\n");
        return 2;
    }
    replay::Session session;
    std::string error;
    if (!replay::LoadSession(argv[1], session, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    replay::Options options;
    options.agentModule = tavik::build::AGENT_MODULE;
    options.logonModule = tavik::build::LOGON_MODULE;
    replay::RoundTripResult result = replay::RecordAndReplay(session, options, tavik::build::RECORDER_MODULE);
    if (!result.ran) {
        std::fprintf(stderr, "tavik-roundtrip: %s\n", result.failure.c_str());
        return 1;
    }
    size_t lines = 0;
    for (char c : result.recorded) {
        lines += c == '\n' ? 1 : 0;
    }
    if (argc == 3) {
        std::ofstream(argv[2], std::ios::binary) << result.recorded;
    }
    std::string listing;
    // One tick of the agent's shortest timer.
    const bool same = replay::SameActions(result.original, result.replayed, 50, listing);
    std::printf("TavikRecord beside the agent recorded %s: %zu lines%s%s\n", argv[1], lines,
                argc == 3 ? " into " : "", argc == 3 ? argv[2] : "");
    bool sameTimes = same;
    for (size_t i = 0; sameTimes && i < result.original.size(); ++i) {
        sameTimes = result.original[i].time == result.replayed[i].time;
    }
    std::printf("replaying the recording, the agent %s: %zu display changes, firmware calls and keys%s\n",
                same ? "did the same" : "did NOT do the same", result.replayed.size(),
                !same ? "" : sameTimes ? ", each at the same time" : ", each within 50 ms");
    if (!same) {
        std::printf("%s", listing.c_str());
    }
    return same ? 0 : 1;
}
