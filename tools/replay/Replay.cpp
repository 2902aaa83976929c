#include "replay/Replay.h"

#include <windows.h>
#include <winsim/sim.h>

#include <map>
#include <set>
#include <sys/stat.h>

#include "replay/Json.h"
#include "replay/Platform.h"

namespace replay {

namespace {

constexpr wchar_t AGENT_IMAGE[] = L"C:\\Program Files\\Vantor\\Tavik\\TavikCtrl.exe";
constexpr wchar_t LOGON_IMAGE[] = L"C:\\Program Files\\Vantor\\Tavik\\TavikLogon.exe";
constexpr wchar_t HOTKEY_SERVICE_IMAGE[] = L"C:\\Program Files\\Vantor\\Hotkey\\VantorHotkey.exe";
constexpr wchar_t AGENT_CLASS[] = L"Vantor Orla HotKey Ctrl Class";
constexpr UINT WM_ORIENTATION_REQUEST = WM_USER + 301;
constexpr UINT WM_ORIENTATION_RESUME = WM_USER + 302;
constexpr uint64_t STEP_MS = 500;
// How long the agent is given to end once it is closed.
constexpr uint64_t CLOSE_LIMIT_MS = 60000;

class Driver {
public:
    Driver(winsim::Machine& machine, const Options& options, Timeline& timeline)
        : machine_(machine), options_(options), timeline_(timeline)
    {
    }

    // Events at time 0 that describe the world (the display mode, the lock, the settings, the
    // clock) hold before the agent starts, as on the tablet that the log was recorded on.
    static bool SetsTheScene(const Event& event)
    {
        return event.time == 0 && (event.kind == EventKind::Display || event.kind == EventKind::RotationLock ||
                                   event.kind == EventKind::HomeKeyType || event.kind == EventKind::Clock);
    }

    void Apply(const Event& event)
    {
        timeline_.Input(event);
        switch (event.kind) {
        case EventKind::Accel: {
            timeline_.Report(event, platform::Report(machine_, *agent_, event.x, event.y, event.z));
            break;
        }
        case EventKind::Hotkey:
            Broadcast(event.code);
            break;
        case EventKind::FirmwareEvent:
            platform::FireFirmwareEvent(machine_, event.code);
            break;
        case EventKind::RotationLock:
            if (event.unknown) {
                platform::HoldRotationLockAnswers(machine_);
            } else {
                platform::SetRotationLock(machine_, event.on);
            }
            break;
        case EventKind::Clock:
            break;
        case EventKind::Session:
            ChangeSession(event.session);
            break;
        case EventKind::Display:
            machine_.display.width = event.width;
            machine_.display.height = event.height;
            machine_.display.orientation = event.orientation;
            break;
        case EventKind::Hold:
        case EventKind::Release:
            HoldOrRelease(event);
            break;
        case EventKind::Window:
            ChangeWindow(event);
            break;
        case EventKind::HomeKeyType:
            platform::SetHomeKeyType(machine_, event.on ? std::optional<uint32_t>(event.code) : std::nullopt);
            break;
        case EventKind::Sensor:
            if (event.sensor == SensorChange::Arrive) {
                platform::SensorArrives(machine_);
            } else {
                platform::SensorLeaves(machine_);
            }
            break;
        case EventKind::Keyboard: {
            winsim::Session& session = machine_.FirstSession();
            winsim::Desktop* desktop =
                event.place == KeyboardPlace::LockScreen ? session.logonDesktop.get() : session.userDesktop.get();
            if (machine_.Launch(machine_.config.systemDirectory + L"\\osk.exe", &session, desktop, false) == nullptr) {
                Missing("on-screen keyboards", "this winsim has no osk.exe");
            }
            break;
        }
        case EventKind::End:
            break;
        }
    }

    winsim::Process& StartAgent()
    {
        winsim::ProcessOptions process;
        process.image = AGENT_IMAGE;
        process.modulePath = options_.agentModule;
        process.session = &machine_.FirstSession();
        process.elevated = true;
        agent_ = &machine_.StartProcess(process);
        return *agent_;
    }

    HWND AgentWindow()
    {
        winsim::Window* window = machine_.FindWindowByClass(AGENT_CLASS, machine_.FirstSession().userDesktop.get());
        return window != nullptr ? window->handle : nullptr;
    }

    void CloseAgent()
    {
        HWND window = AgentWindow();
        if (window != nullptr && agent_ != nullptr && !agent_->ended) {
            // In the system's name: an ordinary program's WM_CLOSE does not reach the elevated
            // agent.
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
        machine_.RunUntil([this] { return agent_ == nullptr || agent_->ended; }, CLOSE_LIMIT_MS);
    }

private:
    void Missing(const std::string& what, const std::string& why)
    {
        if (missing_.insert(what).second) {
            timeline_.Note("replay", "cannot replay " + what + ": " + why + "; such lines are skipped");
        }
    }

    // The platform's hotkey service: a process of the signed-in user, not elevated.
    winsim::Process& HotkeyService()
    {
        if (hotkeyService_ == nullptr || hotkeyService_->ended) {
            timeline_.HideProcess(L"VantorHotkey.exe");
            winsim::ProcessOptions process;
            process.image = HOTKEY_SERVICE_IMAGE;
            process.session = &machine_.FirstSession();
            process.main = [] {
                Sleep(INFINITE);
                return 0;
            };
            hotkeyService_ = &machine_.StartProcess(process);
        }
        return *hotkeyService_;
    }

    void Broadcast(uint32_t code)
    {
        machine_.ActAs(&HotkeyService());
        PostMessageW(HWND_BROADCAST, machine_.RegisteredMessage(L"VantorAcpiHotkeyEvent"), 0, static_cast<LPARAM>(code));
        machine_.ActAs(nullptr);
    }

    void ChangeSession(SessionChange change)
    {
        winsim::Session& session = machine_.FirstSession();
        switch (change) {
        case SessionChange::Lock:
            session.Lock();
            break;
        case SessionChange::Unlock:
            session.Unlock();
            break;
        case SessionChange::ConsoleConnect:
            session.ConsoleConnect();
            break;
        case SessionChange::ConsoleDisconnect:
            session.ConsoleDisconnect();
            break;
        }
        // The platform's logon component starts TavikLogon whenever the logon desktop shows.
        if (session.inputDesktop == session.logonDesktop.get()) {
            StartLogon(session);
        }
    }

    void StartLogon(winsim::Session& session)
    {
        if (options_.logonModule.empty() || (logon_ != nullptr && !logon_->ended)) {
            return;
        }
        winsim::ProcessOptions process;
        process.image = LOGON_IMAGE;
        process.modulePath = options_.logonModule;
        process.session = &session;
        process.desktop = session.logonDesktop.get();
        process.elevated = true;
        logon_ = &machine_.StartProcess(process);
    }

    struct ProgramWindow {
        HWND window = nullptr;
        winsim::Process* process = nullptr;
    };

    ProgramWindow* FindProgram(const std::string& name)
    {
        auto found = programs_.find(name);
        if (found == programs_.end() || found->second.process->ended ||
            machine_.FindWindowRecord(found->second.window) == nullptr) {
            return nullptr;
        }
        return &found->second;
    }

    void HoldOrRelease(const Event& event)
    {
        ProgramWindow* program = FindProgram(event.program);
        if (program == nullptr) {
            if (event.kind == EventKind::Release) {
                timeline_.Note("replay", event.program + ".exe has no window: nothing to release");
                return;
            }
            winsim::ProgramWindowOptions window;
            std::wstring name = winsim::Widen(event.program);
            window.image = L"C:\\Program Files\\" + name + L"\\" + name + L".exe";
            window.className = name;
            window.title = name;
            window.session = &machine_.FirstSession();
            window.rect = {0, 0, 640, 480};
            HWND handle = winsim::CreateProgramWindow(window);
            winsim::Window* record = machine_.FindWindowRecord(handle);
            if (record == nullptr) {
                timeline_.Note("replay", event.program + ".exe could not open its window");
                return;
            }
            programs_[event.program] = {handle, record->process};
            program = &programs_[event.program];
        }
        HWND agent = AgentWindow();
        if (agent == nullptr) {
            timeline_.Note("replay", "no agent window to send the request to");
            return;
        }
        machine_.ActAs(program->process);
        PostMessageW(agent, machine_.RegisteredMessage(L"Default Screen Orientation Request To Tavik"),
                     reinterpret_cast<WPARAM>(program->window), event.kind == EventKind::Hold ? 1 : 0);
        machine_.ActAs(nullptr);
    }

    void ChangeWindow(const Event& event)
    {
        ProgramWindow* program = FindProgram(event.program);
        if (program == nullptr) {
            timeline_.Note("replay", event.program + ".exe has no window");
            return;
        }
        machine_.ActAs(program->process);
        switch (event.window) {
        case WindowChange::Show:
            ShowWindow(program->window, SW_SHOW);
            break;
        case WindowChange::Hide:
            ShowWindow(program->window, SW_HIDE);
            break;
        case WindowChange::Close:
            PostMessageW(program->window, WM_CLOSE, 0, 0);
            break;
        }
        machine_.ActAs(nullptr);
    }

    winsim::Machine& machine_;
    const Options& options_;
    Timeline& timeline_;
    winsim::Process* agent_ = nullptr;
    winsim::Process* logon_ = nullptr;
    winsim::Process* hotkeyService_ = nullptr;
    std::map<std::string, ProgramWindow> programs_;
    std::set<std::string> missing_;
};

}  // namespace

bool ModuleReadable(const std::string& path)
{
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

class SessionEvents : public EventSource {
public:
    explicit SessionEvents(const Session& session) : session_(session) {}
    bool Next(Event& event) override
    {
        if (next_ >= session_.events.size()) {
            return false;
        }
        event = session_.events[next_++];
        return true;
    }

private:
    const Session& session_;
    size_t next_ = 0;
};

constexpr uint64_t PROGRESS_EVERY = 4096;   // events between two calls of the progress sink
constexpr size_t JOURNAL_KEPT = 256;        // journal entries kept before they are cleared

}  // namespace

uint64_t LatestEnd(uint64_t lastEvent, const Options& options)
{
    return lastEvent + options.tailLimitMs + STEP_MS + CLOSE_LIMIT_MS;
}

Result Run(const Session& session, const Options& options, const Timeline::Sink& sink)
{
    SessionEvents events(session);
    return Run(events, options, sink);
}

Result Run(EventSource& events, const Options& options, const Timeline::Sink& sink, const ProgressSink& progress)
{
    Result result;
    if (!ModuleReadable(options.agentModule)) {
        result.failure = "the agent module \"" + options.agentModule + "\" cannot be read (build the host build first)";
        return result;
    }
    Options checked = options;
    if (!checked.logonModule.empty() && !ModuleReadable(checked.logonModule)) {
        checked.logonModule.clear();
    }

    winsim::MachineConfig config;
    // Always set: the machine's own default period is not the replay's.
    config.timerResolutionMicroseconds = checked.timerResolutionMicroseconds;
    winsim::Machine machine(config);
    Timeline timeline(machine, checked.verbose, sink);
    if (checked.windowed) {
        timeline.SetWindow(checked.from, checked.to);
    }
    if (checked.why) {
        timeline.SetWhy(*checked.why);
    }
    machine.journal.observer = [&timeline](const winsim::JournalEntry& entry) { timeline.Journal(entry); };
    machine.messageObserver = [&timeline](const winsim::Window& window, UINT message, WPARAM wParam, LPARAM lParam,
                                          bool) {
        if ((message == WM_ORIENTATION_REQUEST || message == WM_ORIENTATION_RESUME) && window.className == AGENT_CLASS) {
            timeline.AgentMessage(message, wParam, lParam);
        }
    };
    // The timeline goes before the machine, whose end may still journal.
    struct Unobserve {
        winsim::Machine& machine;
        ~Unobserve()
        {
            machine.journal.observer = nullptr;
            machine.messageObserver = nullptr;
        }
    } unobserve{machine};
    Driver driver(machine, checked, timeline);

    // The event being applied and the one after it, in turns: the timeline refers to the event
    // that caused what it sees until the next one is applied.
    Event buffers[2];
    int current = 0;
    bool have = events.Next(buffers[current]);
    platform::AddAccelerometer(machine);
    while (have && Driver::SetsTheScene(buffers[current])) {
        driver.Apply(buffers[current]);
        current ^= 1;
        have = events.Next(buffers[current]);
    }
    winsim::Process& agent = driver.StartAgent();
    if (checked.started) {
        checked.started(machine);
    }
    machine.RunUntilIdle();

    bool ended = false;
    uint64_t applied = 0, reports = 0;
    while (have) {
        const Event& event = buffers[current];
        if (event.time > machine.Now()) {
            machine.Run(event.time - machine.Now());
        }
        driver.Apply(event);
        reports += event.kind == EventKind::Accel ? 1 : 0;
        if (event.kind == EventKind::End) {
            machine.RunUntilIdle();
            ended = true;
            break;
        }
        Event& following = buffers[current ^ 1];
        have = events.Next(following);
        // A report's delivery runs as time moves on to the next event; anything else is done
        // before the next event at the same time comes.
        const bool laterEventFollows = have && following.time > event.time;
        if (event.kind != EventKind::Accel || !laterEventFollows) {
            machine.RunUntilIdle();
        }
        // The timeline has seen every entry as it came; a long log need not keep them. Kept few:
        // the journal keeps the storage of the entries it clears for the next ones.
        if (machine.journal.Entries().size() > JOURNAL_KEPT) {
            machine.journal.Clear();
        }
        current ^= 1;
        if (progress && ++applied % PROGRESS_EVERY == 0) {
            progress(machine.Now(), reports);
        }
    }
    result.failure = events.Failure();
    if (!result.failure.empty()) {
        return result;
    }
    if (!ended) {
        // Until nothing is left to happen: a quiet stretch after the last event.
        const uint64_t last = machine.Now();
        while (machine.Now() - std::max(timeline.LastActivity(), last) < checked.quietMs &&
               machine.Now() - last < checked.tailLimitMs && !agent.ended) {
            machine.Run(STEP_MS);
        }
    }

    if (checked.ending) {
        checked.ending(machine);
    }
    // A lock still unknown at the end is answered as locked, so that the agent's read can end.
    platform::ReleaseRotationLockAnswers(machine);
    timeline.Note("replay", "end of the replay: the agent is closed", {}, false);
    timeline.AgentClosing();
    driver.CloseAgent();
    timeline.Finish();
    if (progress) {
        progress(machine.Now(), reports);
    }
    result.ran = true;
    result.endTime = machine.Now();
    result.agentExitCode = agent.ended ? agent.exitCode : STILL_ACTIVE;
    result.agentLeaks = agent.leaksAtExit;
    if (checked.why) {
        result.whyText = timeline.WhyText();
        result.whyJson = timeline.WhyJson();
        result.whyReached = result.whyJson.find("\"reached\":true") != std::string::npos;
    }
    result.chart = std::move(timeline.Chart());
    result.summary = std::move(timeline.Figures());
    return result;
}

}  // namespace replay
