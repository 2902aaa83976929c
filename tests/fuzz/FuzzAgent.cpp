// The agent's window under what other programs and Windows may send it, in any order and with
// any values: hotkey broadcasts with any code, default-orientation holds and releases of any
// handle with any word, orientation requests and commands and timer ids from ordinary and
// elevated programs, session changes, the rotation lock, the accelerometer's reports, arrival
// and leave, and the passing of time. Whatever the sequence:
// - the display changes only while the firmware's rotation guard is down, and only to an
//   orientation that was requested at least the debounce before;
// - the guard is back at 1 once the agent has ended;
// - once every hold is released and its window gone, the agent's memory is back where it was;
// - the agent ends on WM_CLOSE from an elevated peer with exit code 0 and holds nothing then.
#include <winsim/firmware.h>
#include <winsim/sensorplatform.h>
#include <winsim/sim.h>

#include <limits>
#include <string>
#include <vector>

#include "fuzz/Fuzz.h"
#include "support/Orientation.h"
#include "support/Programs.h"

using namespace tavik::test;

namespace {

constexpr uint64_t DEBOUNCE_MS = 300;   // six ticks of 50 ms
constexpr int MAX_STEPS = 200;
constexpr size_t MAX_WINDOWS = 4;

struct Request {
    uint64_t time;
    LONG target;
};

// A reading of -2..2 g from one byte, with the values a broken driver could report at the top.
double Component(uint8_t byte)
{
    switch (byte) {
    case 0xFF:
        return 1e30;
    case 0xFE:
        return -1e30;
    case 0xFD:
        return std::numeric_limits<double>::quiet_NaN();
    default:
        return (static_cast<double>(byte) - 126.0) / 63.0;
    }
}

class Run {
public:
    Run() : platform_(winsim::SensorPlatform::Of(machine_))
    {
        SetDisplay(machine_, 0);
        platform_.Add(Accelerometer("a", 1));
        agent_ = &StartAgent(machine_);
        machine_.Run(500);
        window_ = AgentWindow(machine_);
        FUZZ_CHECK(window_ != nullptr, "the agent has no window after its start");
        holdMessage_ = machine_.RegisteredMessage(DEFAULT_ORIENTATION_MESSAGE);
        machine_.messageObserver = [this](const winsim::Window& window, UINT message, WPARAM wParam, LPARAM, bool) {
            if (window.handle == window_ && message == WM_ORIENTATION_REQUEST) {
                requests_.push_back({machine_.Now(), static_cast<LONG>(wParam)});
            }
        };
        baselineBlocks_ = winsim::HeapBlocks(*agent_);
    }

    void Step(fuzz::Input& input)
    {
        const uint8_t op = input.Byte();
        const bool running = !agent_->ended;
        switch (op % 12) {
        case 0:
            BroadcastHotkey(machine_, input.Byte());
            break;
        case 1:
            if (running) {
                const WPARAM target = static_cast<WPARAM>(static_cast<LONG>(input.Word()));
                const LPARAM alternate = static_cast<LPARAM>(static_cast<LONG>(input.Word()));
                Post(op, WM_ORIENTATION_REQUEST, target, alternate);
            }
            break;
        case 2:
            if (running) {
                const uint8_t which = input.Byte();
                const HWND target = which < windows_.size() ? windows_[which]
                                                             : reinterpret_cast<HWND>(static_cast<uintptr_t>(input.Word()));
                const uint8_t what = input.Byte();
                const LPARAM word = what < 128 ? (what & 1) : static_cast<LPARAM>(static_cast<LONG>(input.Word()));
                PostAsUser(machine_, window_, holdMessage_, reinterpret_cast<WPARAM>(target), word);
            }
            break;
        case 3:
            if (windows_.size() < MAX_WINDOWS) {
                winsim::ProgramWindowOptions options;
                options.image = L"C:\\Program Files\\Viewer\\viewer.exe";
                options.className = L"ViewerWindow";
                options.visible = (input.Byte() & 1) != 0;
                windows_.push_back(winsim::CreateProgramWindow(options));
            }
            break;
        case 4:
            if (!windows_.empty()) {
                const size_t which = input.Byte() % windows_.size();
                PostMessageW(windows_[which], WM_CLOSE, 0, 0);
                windows_.erase(windows_.begin() + static_cast<long>(which));
            }
            break;
        case 5:
            ChangeSession(input.Byte());
            break;
        case 6:
            if (running) {
                Post(op, WM_TIMER, input.Byte() % 8, 0);
            }
            break;
        case 7:
            if (running) {
                // Command 105 ends the agent; the rest of the sequence then runs without it.
                const uint8_t low = input.Byte();
                Post(op, WM_COMMAND, low < 16 ? 100 + low : input.Word() & 0xFFFF, 0);
            }
            break;
        case 8:
            if (sensorPresent_) {
                const double x = Component(input.Byte());
                const double y = Component(input.Byte());
                const double z = Component(input.Byte());
                platform_.Report("a", x, y, z);
            }
            break;
        case 9:
            if (sensorPresent_) {
                platform_.Leave("a");
            } else {
                platform_.Return("a");
            }
            sensorPresent_ = !sensorPresent_;
            break;
        case 10:
            winsim::firmware::SetRotationLock(machine_, (input.Byte() & 1) != 0 ? 1 : winsim::firmware::LOCK_FREE);
            break;
        default:
            machine_.Run(static_cast<uint64_t>(input.Byte()) * 10);
            break;
        }
        machine_.Run(1);
    }

    // Everything let go and the world as it was at the start; then the memory check and the close.
    void Finish()
    {
        const bool endedEarly = agent_->ended;
        for (HWND window : windows_) {
            if (!endedEarly) {
                PostAsUser(machine_, window_, holdMessage_, reinterpret_cast<WPARAM>(window), 0);
            }
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
        windows_.clear();
        if (locked_) {
            machine_.FirstSession().Unlock();
        }
        if (!connected_) {
            machine_.FirstSession().ConsoleConnect();
        }
        if (!sensorPresent_) {
            platform_.Return("a");
        }
        winsim::firmware::SetRotationLock(machine_, winsim::firmware::LOCK_FREE);
        // Past the next prune of dead holds and any rotation that the state left under way.
        machine_.Run(12'000);
        if (!agent_->ended) {
            const size_t blocks = winsim::HeapBlocks(*agent_);
            FUZZ_CHECK(blocks <= baselineBlocks_, "the agent holds " + std::to_string(blocks) +
                                                      " heap blocks after every release, " +
                                                      std::to_string(baselineBlocks_) + " at its start");
            PostAsAdministrator(machine_, window_, WM_CLOSE, 0, 0);
        }
        FUZZ_CHECK(machine_.RunUntil([this] { return agent_->ended; }, 30'000), "the agent did not end on WM_CLOSE");
        FUZZ_CHECK(agent_->exitCode == 0, "the agent ended with " + std::to_string(agent_->exitCode));
        FUZZ_CHECK(agent_->leaksAtExit.empty(), "the agent still held " + agent_->leaksAtExit.front());
        FUZZ_CHECK(winsim::firmware::DeviceValue(machine_, winsim::firmware::DEVICE_ROTATION_GUARD) == 1,
                   "the rotation guard stayed down");
        CheckDisplayChanges();
    }

private:
    // From an ordinary program or an elevated one, as the op's high bit says.
    void Post(uint8_t op, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if ((op & 0x80) != 0) {
            PostAsAdministrator(machine_, window_, message, wParam, lParam);
        } else {
            PostAsUser(machine_, window_, message, wParam, lParam);
        }
    }

    void ChangeSession(uint8_t what)
    {
        winsim::Session& session = machine_.FirstSession();
        if ((what & 1) == 0) {
            if (locked_) {
                session.Unlock();
            } else {
                session.Lock();
            }
            locked_ = !locked_;
        } else {
            if (connected_) {
                session.ConsoleDisconnect();
            } else {
                session.ConsoleConnect();
            }
            connected_ = !connected_;
        }
    }

    void CheckDisplayChanges()
    {
        bool guardDown = false;
        for (const auto& entry : machine_.journal.Select({"firmware", "display"})) {
            if (entry.event == "firmware") {
                if (entry.Field("method") == "device_ctrl" &&
                    entry.Field("device_id") == std::to_string(winsim::firmware::DEVICE_ROTATION_GUARD)) {
                    guardDown = entry.Field("ctrl_param") == "0";
                }
                continue;
            }
            if (entry.time == 0) {
                continue;   // the machine's own mode, set before the agent
            }
            FUZZ_CHECK(guardDown, "the display changed while the guard was up: " + entry.Text());
            const LONG orientation = std::stol(entry.Field("orientation"));
            bool requested = false;
            for (const Request& request : requests_) {
                requested = requested || (request.target == orientation && request.time + DEBOUNCE_MS <= entry.time);
            }
            FUZZ_CHECK(requested, "the display turned to an orientation not requested for the debounce: " + entry.Text());
        }
    }

    winsim::Machine machine_;
    winsim::SensorPlatform& platform_;
    winsim::Process* agent_ = nullptr;
    HWND window_ = nullptr;
    UINT holdMessage_ = 0;
    std::vector<HWND> windows_;
    std::vector<Request> requests_;
    size_t baselineBlocks_ = 0;
    bool locked_ = false;
    bool connected_ = true;
    bool sensorPresent_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    Run run;
    for (int step = 0; step < MAX_STEPS && !input.Empty(); ++step) {
        run.Step(input);
    }
    run.Finish();
    return 0;
}
