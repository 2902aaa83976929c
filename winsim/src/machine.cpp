// The machine: sessions, processes, the controller thread, the journal and fault injection.
#include "heap.h"
#include "state.h"
#include "tsan.h"

#include <atomic>

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <filesystem>

namespace winsim {

// Builds and tears down the one simulated machine, and records what its simulated programs do. The
// constructor publishes the machine through a global pointer, creates the sessions, the system
// process and the controller thread, then runs the registered setup functions. StartProcess adds a
// process with its main thread, and EndProcess notes what the process leaked before taking back
// its windows, handles and identifier. Journal entries get their time and process name through the
// same global pointer. The destructor first lets the remaining threads run to their end and then
// unloads the program modules, because those threads may be executing module code.
Machine* currentMachine = nullptr;

namespace {

std::vector<void (*)(Machine&)>& MachineSetups()
{
    // Constructed on the first call, so a setup can be registered from a static initialiser in
    // another source file whatever the order in which those initialisers run.
    static std::vector<void (*)(Machine&)> setups;
    return setups;
}

// FILETIME of virtual time 0: 2026-01-01 in 100 ns units since 1601.
constexpr uint64_t BOOT_FILETIME = 134116992000000000ULL;

// Where simulated threads are pthreads (not fibers), only one runs at a time: a hand-over wakes
// the next thread and puts the last one to sleep. On one processor that is a plain switch; across processors every
// hand-over is a wake-up by interrupt, several times dearer (more so in a virtual machine).
// So while the machine lives the controller keeps to the processor it runs on, and every
// thread it or a simulated thread starts inherits that.
void KeepToOneProcessor(Machine::State& state)
{
    int processor = sched_getcpu();
    // Pid 0 means the calling thread. The old mask is saved before it is changed, because the
    // destructor puts it back; if either call fails, the affinity is left alone.
    if (processor < 0 || sched_getaffinity(0, sizeof(state.controllerAffinity), &state.controllerAffinity) != 0) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    // True only if the mask was really changed; the destructor restores the saved mask on this
    // condition.
    state.pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
}

}  // namespace

void AddMachineSetup(void (*setup)(Machine&)) { MachineSetups().push_back(setup); }

// Hands out 0, 1, 2 and so on, without ever taking a number back. The counter is atomic, so
// concurrent callers get different slots.
size_t NewExtensionSlot()
{
    static std::atomic<size_t> next{0};
    return next++;
}

void NoMachine() { Fatal("no simulated machine exists"); }

Machine& Machine::Current() { return M(); }

[[noreturn]] void Fatal(const std::string& message)
{
    std::fprintf(stderr, "winsim: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Keeps printable ASCII (0x20 to 0x7e) and turns any other character into one '?', so the result
// has as many bytes as the input has characters. The conversion is lossy: different names can give
// the same text.
std::string Narrow(const std::wstring& text)
{
    std::string result;
    for (wchar_t c : text) {
        result += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return result;
}

// One character per byte, with no UTF-8 decoding: a two-byte sequence becomes two characters.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Works on its own copy of the text. The mapping of towlower follows the C locale of the process.
std::wstring Lower(std::wstring text)
{
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

// Accepts both kinds of slash: "C:\dir/osk.exe" gives "osk.exe". A path without a slash comes back
// whole, and one that ends in a slash gives an empty string.
std::wstring FileNameOf(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// --- Journal --------------------------------------------------------------------------------

std::string JournalEntry::Field(const std::string& name) const
{
    // The first field of that name wins. A missing field gives the same empty string as a field
    // with an empty value.
    for (const auto& field : fields) {
        if (field.first == name) {
            return field.second;
        }
    }
    return {};
}

// Gives for example "ProcessExit image=osk.exe code=0". Values are not quoted, so a value with
// spaces cannot be split off again reliably.
std::string JournalEntry::Text() const
{
    std::string text = event;
    for (const auto& field : fields) {
        text += " " + field.first + "=" + field.second;
    }
    return text;
}

// count_ is the number of entries in use; elements of entries_ beyond it are spare and are taken
// again with their string storage. Only the time and the process are reset here, so a caller must
// overwrite the event and the fields, which may still hold what the element had before.
JournalEntry& Journal::NewEntry()
{
    if (count_ == entries_.size()) {
        entries_.emplace_back();
    }
    JournalEntry& entry = entries_[count_++];
    entry.time = currentMachine != nullptr ? currentMachine->Now() : 0;
    entry.process.clear();
    if (currentMachine != nullptr) {
        entry.process.append(CurrentThread().process->name);
    }
    return entry;
}

// Called after the entry is completely filled in, so the observer sees its final contents.
void Journal::Added()
{
    if (observer) {
        tsan::ControllerCode controllerCode;
        observer(entries_[count_ - 1]);
    }
}

bool Journal::Listed(std::string_view event) const
{
    return std::find(omitted_.begin(), omitted_.end(), event) != omitted_.end();
}

void Journal::Add(std::string event, std::vector<std::pair<std::string, std::string>> fields)
{
    // Tested before anything is stored: an omitted event takes no entry and does not reach the
    // observer.
    if (Omits(event)) {
        return;
    }
    JournalEntry& entry = NewEntry();
    entry.event = std::move(event);
    entry.fields = std::move(fields);
    Added();
}

// The same as Add for callers that hold views. The texts are copied before the observer runs, so
// the views need to live no longer than the call.
void Journal::AddTexts(std::string_view event, std::initializer_list<FieldView> fields)
{
    if (Omits(event)) {
        return;
    }
    JournalEntry& entry = NewEntry();
    // Cleared and appended: an append into storage that is large enough is a copy and no more.
    entry.event.clear();
    entry.event.append(event);
    // Keeps the pairs already present, with their storage, and drops the surplus. An entry that
    // had four fields and now gets two loses the last two and has the first two overwritten, so
    // nothing of its former use shows.
    entry.fields.resize(fields.size());
    auto field = entry.fields.begin();
    for (const FieldView& text : fields) {
        field->first.clear();
        field->first.append(text.first);
        field->second.clear();
        field->second.append(text.second);
        ++field;
    }
    Added();
}

std::vector<JournalEntry> Journal::Select(const std::set<std::string>& events) const
{
    std::vector<JournalEntry> result;
    for (const auto& entry : Entries()) {
        // An empty set selects everything, not nothing. The entries are copied, so the result does
        // not change when the journal goes on.
        if (events.empty() || events.count(entry.event) != 0) {
            result.push_back(entry);
        }
    }
    return result;
}

std::vector<std::string> Journal::Texts(const std::set<std::string>& events) const
{
    std::vector<std::string> result;
    for (const auto& entry : Select(events)) {
        result.push_back(entry.Text());
    }
    return result;
}

// --- Machine --------------------------------------------------------------------------------

Machine::Machine(MachineConfig machineConfig) : config(std::move(machineConfig)), state_(std::make_unique<State>())
{
    if (currentMachine != nullptr) {
        Fatal("only one simulated machine at a time");
    }
    // Set early, because helpers called further down, such as RegisterDefaultExports, reach the
    // machine through M() and not through an argument.
    currentMachine = this;

    // A writable array, because mkdtemp replaces the X characters in place. The private copies of
    // program modules go into this directory, and the destructor removes it with its contents.
    char directory[] = "/tmp/winsim-modules-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        Fatal("cannot create the module directory");
    }
    state_->moduleDirectory = directory;

    // CreateSession numbers sessions in the order of creation, so this one becomes 0 and "tablet"
    // becomes 1. The calls of SessionById(1) depend on that order.
    Session& services = CreateSession(L"");
    services.consoleConnected = false;
    // Replaces the logon desktop, which CreateSession chose because the user name is empty: no
    // desktop of this session receives input.
    services.inputDesktop = nullptr;
    CreateSession(L"tablet");

    // Filled in by hand, since StartProcess would also give it a main thread with a program to
    // run. The list of processes owns it; systemProcess_ only points to it.
    auto system = std::make_unique<Process>();
    system->id = 4;
    system->image = L"System";
    system->name = L"System";
    system->session = &services;
    system->desktop = services.userDesktop.get();
    system->elevated = true;
    systemProcess_ = system.get();
    state_->processes.push_back(std::move(system));

    // Comes before the setups and any StartProcess, because a thread inherits its affinity at the
    // moment it is created.
    if (!ThreadsAreFibers()) {
        KeepToOneProcessor(*state_);
    }
    StartExplorer(*state_, config);
    // Describes the thread that is constructing the machine, so no new thread is started for it.
    // It acts as the system process but on the user desktop of session 1, the same state that
    // ActAs(nullptr) restores.
    auto controller = std::make_unique<Thread>();
    controller->id = 1;
    controller->isController = true;
    controller->process = systemProcess_;
    controller->desktop = SessionById(1).userDesktop.get();
    controller->object = std::make_shared<KernelObject>();
    controller->object->type = KernelObject::Type::Thread;
    state_->controller = controller.get();
    state_->running = controller.get();
    SetControllerThread(controller.get());
    state_->threads.push_back(std::move(controller));

    RegisterDefaultExports();
    // Setups run last, in the order of registration, and find sessions, the controller and the
    // default exports in place. They can, for example, enter programs for Launch to find.
    for (auto setup : MachineSetups()) {
        setup(*this);
    }
}

Machine::~Machine()
{
    Thread* self = state_->controller;
    bool anyAlive = false;
    for (auto& thread : state_->threads) {
        if (thread.get() != self && thread->state != Thread::State::Finished) {
            // Marked as killed and made runnable even if it was waiting for something that will
            // not happen any more, so that it gets a turn in which it can end.
            thread->killed = true;
            thread->state = Thread::State::Runnable;
            anyAlive = true;
        }
    }
    if (anyAlive) {
        // The controller gives up its turn until no other thread is left unfinished. There is no
        // time limit, so a thread that does not end holds up the destructor.
        Block(self, [this] {
            for (auto& thread : state_->threads) {
                if (!thread->isController && thread->state != Thread::State::Finished) {
                    return false;
                }
            }
            return true;
        }, UINT64_MAX);
    }
    for (auto& thread : state_->exited) {
        // Zero means that there is no pthread behind the thread. The others are joined before the
        // modules are unloaded, as a native thread may still be on its way out after its simulated
        // end.
        if (thread->nativeThread != 0) {
            pthread_join(thread->nativeThread, nullptr);
        }
    }
    tsan::Acquire(&state_->toController);
    if (state_->explorer.on && std::getenv("WINSIM_EXPLORE_VERBOSE") != nullptr) {
        std::fprintf(stderr, "winsim: schedule explorer, seed %llu: %llu calls, %llu handed over\n",
                     static_cast<unsigned long long>(state_->explorer.seed),
                     static_cast<unsigned long long>(state_->explorer.steps),
                     static_cast<unsigned long long>(state_->explorer.switches));
    }
    // dlclose can run static destructors of the module, so this happens while currentMachine and
    // the controller are still set.
    for (auto& process : state_->processes) {
        UnloadProgramModule(*process);
    }
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(state_->moduleDirectory, ignored);
    if (state_->pinned) {
        sched_setaffinity(0, sizeof(state_->controllerAffinity), &state_->controllerAffinity);
    }
    SetControllerThread(nullptr);
    // From here on a new machine can be constructed; until then the constructor refuses.
    currentMachine = nullptr;
}

namespace {

// Where a program module called into the platform: the innermost frame of the stack that lies in
// one of the loaded program modules, as "<module's source file>+0x<offset>" (the offset of the
// call instruction's last byte, for addr2line).
std::string ProgramCallSite()
{
    // Looks at no more than 64 frames; if the program's code lies further out, the result is
    // empty.
    void* frames[64];
    int count = backtrace(frames, 64);
    // Frame 0 is this function itself.
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) {
            continue;
        }
        for (const auto& [handle, module] : S().modules) {
            // The loader knows a module by the path of its private copy, so the comparison uses
            // copyPath, but the result names sourcePath and is therefore the same for each copy.
            // While dlopen is still running, library is null and the loading flag stands in for
            // it.
            if ((module->library != nullptr || module->loading) && module->copyPath == info.dli_fname) {
                char offset[32];
                // A frame holds the return address, which is the byte after the call. One less
                // lies within the call: a return to base + 0x1235 is reported as +0x1234.
                std::snprintf(offset, sizeof offset, "+0x%zx",
                              static_cast<size_t>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_fbase) - 1));
                return module->sourcePath + offset;
            }
        }
    }
    return {};
}

}  // namespace

std::string GuidText(const GUID& guid)
{
    // The text takes 38 characters and the terminator one more, so 40 bytes are enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Asks faultObserver first; if it returns true the call fails and the rule in faults is not
// consulted. Otherwise the rule for this function name decides, and without one the call succeeds.
bool Machine::ShouldFailAsRuled(std::string_view functionName, std::string_view detailText)
{
    const std::string function(functionName);
    const std::string detail(detailText);
    FaultCall call{function, detail, CurrentProcess(), {}};
    tsan::ControllerCode controllerCode;   // the predicates are the test's
    if (faultObserver) {
        // Walking the stack is costly, so it is done on request only. Without an observer, or with
        // faultSites off, the site that a rule sees is empty.
        if (faultSites) {
            call.site = ProgramCallSite();
        }
        if (faultObserver(call)) {
            return true;
        }
    }
    auto found = faults.find(function);
    // An entry may hold an empty function, and calling that would throw; it counts as no rule.
    return found != faults.end() && found->second && found->second(call);
}

Session& Machine::CreateSession(const std::wstring& user)
{
    auto session = std::make_unique<Session>();
    // The count of existing sessions serves as the next id, so ids are distinct as long as no
    // session is removed from the map.
    session->id = static_cast<DWORD>(state_->sessions.size());
    session->userName = user;
    session->userDesktop = std::make_unique<Desktop>();
    session->userDesktop->session = session.get();
    session->userDesktop->name = L"Default";
    session->logonDesktop = std::make_unique<Desktop>();
    session->logonDesktop->session = session.get();
    session->logonDesktop->name = L"Winlogon";
    // Without a user nobody is logged on, so input goes to the logon desktop.
    session->inputDesktop = user.empty() ? session->logonDesktop.get() : session->userDesktop.get();
    Session& result = *session;
    state_->sessions[result.id] = std::move(session);
    return result;
}

Session& Machine::SessionById(DWORD id)
{
    auto found = state_->sessions.find(id);
    if (found == state_->sessions.end()) {
        Fatal("no such session");
    }
    return *found->second;
}

// Creates the process record, journals the start and then creates the main thread. The record
// stays in the list after the process has ended, so the returned reference is good for the life of
// the machine.
Process& Machine::StartProcess(ProcessOptions options)
{
    auto process = std::make_unique<Process>();
    // With reuse on, the id freed last is given out first, so a new process can carry the id of
    // one that has just ended. Otherwise ids rise in steps of 4.
    if (config.reuseIdentifiers && !state_->freeProcessIds.empty()) {
        process->id = state_->freeProcessIds.back();
        state_->freeProcessIds.pop_back();
    } else {
        process->id = state_->nextProcessId += 4;
    }
    process->image = options.image;
    process->name = FileNameOf(options.image);
    process->arguments = options.arguments;
    // Image C:\a.exe with arguments /x gives "C:\a.exe" /x; without arguments no space follows the
    // closing quote.
    process->commandLine = L"\"" + options.image + L"\"" + (options.arguments.empty() ? L"" : L" " + options.arguments);
    process->session = options.session != nullptr ? options.session : &FirstSession();
    process->desktop = options.desktop != nullptr ? options.desktop : process->session->userDesktop.get();
    process->elevated = options.elevated;
    process->account = options.account.empty() ? process->session->userName : options.account;
    // The system time advances with the system timer: processes started within one tick share
    // their creation time.
    const uint64_t period = config.timerResolutionMicroseconds;
    // now_ counts milliseconds. With a period of 15625, a start at 20 ms is 20000 microseconds,
    // rounded down to 15625, and adds 156250 units of 100 ns below. A period of 0 means no
    // rounding and must not reach the division.
    const uint64_t createdMicroseconds = period == 0 ? now_ * 1000 : now_ * 1000 / period * period;
    process->creationTime = BOOT_FILETIME + createdMicroseconds * 10;
    process->object = std::make_shared<KernelObject>();
    process->object->type = KernelObject::Type::Process;
    process->object->process = process.get();
    // Once signalled, the object stays so: a wait that begins after the end of the process
    // succeeds too.
    process->object->manualReset = true;
    Process& result = *process;
    state_->processes.push_back(std::move(process));

    journal.Add("ProcessStart", {{"image", Narrow(result.name)},
                                 {"session", std::to_string(result.session->id)},
                                 {"desktop", Narrow(result.desktop->name)},
                                 {"elevated", result.elevated ? "1" : "0"}});

    // Copied for the thread function, which may run after this call has returned and options is
    // gone.
    std::string modulePath = options.modulePath;
    std::function<int()> main = options.main;
    Process* target = &result;
    Thread& thread = NewThread(result, result.desktop, [target, modulePath, main]() -> DWORD {
        // A module path takes precedence over main. The module is loaded here, on the new thread,
        // so its static initialisers already run as part of the new process.
        if (!modulePath.empty()) {
            LoadProgramModule(*target, modulePath);
            auto entry = reinterpret_cast<int (*)(HINSTANCE, HINSTANCE, LPWSTR, int)>(
                dlsym(target->module->library, "wWinMain"));
            if (entry == nullptr) {
                Fatal("program module without wWinMain");
            }
            return static_cast<DWORD>(
                entry(target->module->handle, nullptr, target->arguments.data(), SW_SHOWNORMAL));
        }
        return static_cast<DWORD>(main());
    });
    result.mainThread = &thread;
    return result;
}

// Only the file name counts, in lower case, so "C:\Any\OSK.EXE" finds the program entered as
// "osk.exe"; the keys of programs must therefore be lower case. An unknown name gives null and
// starts nothing.
Process* Machine::Launch(const std::wstring& path, Session* session, Desktop* desktop, bool elevated,
                         const std::wstring& account)
{
    auto found = programs.find(Lower(FileNameOf(path)));
    if (found == programs.end()) {
        return nullptr;
    }
    ProcessOptions options;
    options.image = path;
    options.main = found->second;
    options.session = session;
    options.desktop = desktop;
    options.elevated = elevated;
    options.account = account;
    return &StartProcess(options);
}

Process* Machine::FindProcess(DWORD id)
{
    // The newest process with the id: an ended one may have handed its id on.
    for (auto it = state_->processes.rbegin(); it != state_->processes.rend(); ++it) {
        if ((*it)->id == id) {
            return it->get();
        }
    }
    return nullptr;
}

// Includes the system process and those that have ended, oldest first.
std::vector<Process*> Machine::Processes()
{
    std::vector<Process*> result;
    for (auto& process : state_->processes) {
        result.push_back(process.get());
    }
    return result;
}

void Machine::ActAs(Process* process)
{
    Thread* controller = state_->controller;
    Process* target = process != nullptr ? process : systemProcess_;
    controller->process = target;
    // For null this is not the system process's own desktop, which belongs to session 0, but the
    // one on which the controller started.
    controller->desktop = process != nullptr ? process->desktop : SessionById(1).userDesktop.get();
}

// Registering a class again replaces its factory, so there is one entry per class id.
void Machine::RegisterComClass(const GUID& clsid, std::function<HRESULT(REFIID, void**)> create)
{
    for (auto& entry : state_->comClasses) {
        if (entry.clsid == clsid) {
            entry.create = std::move(create);
            return;
        }
    }
    state_->comClasses.push_back({clsid, std::move(create)});
}

// Describes what the process holds at this moment, one line per item or per counter above zero.
// EndProcess must call it before it cleans up, or handles and windows would no longer be found.
std::vector<std::string> Process::Leaks() const
{
    std::vector<std::string> leaks;
    for (const auto& [value, entry] : S().handles) {
        if (entry.owner == this) {
            leaks.push_back("handle " + entry.object->Label());
        }
    }
    for (const auto& [handle, window] : S().windows) {
        if (window->process == this && !window->destroyed) {
            leaks.push_back("window " + Narrow(window->className));
        }
    }
    for (const auto& [id, session] : S().sessions) {
        for (HWND registered : session->notificationWindows) {
            Window* window = WindowOf(registered);
            // A registration whose window cannot be found is passed over here; windows that their
            // registration outlived are listed from OutlivedRegistrations below.
            if (window != nullptr && window->process == this) {
                leaks.push_back("session notification for " + Narrow(window->className));
            }
        }
    }
    auto& ownExtensions = const_cast<Extensions&>(extensions);
    for (const auto& thread : ownExtensions.Get<ComLeftInitialised>().threads) {
        leaks.push_back(thread);
    }
    for (const auto& className : ownExtensions.Get<OutlivedRegistrations>().windows) {
        leaks.push_back("session notification outlived window " + className);
    }
    if (liveBstrs > 0) {
        leaks.push_back("BSTR x" + std::to_string(liveBstrs));
    }
    if (liveWtsAllocations > 0) {
        leaks.push_back("WTS memory x" + std::to_string(liveWtsAllocations));
    }
    for (const auto& [name, count] : liveComObjects) {
        if (count > 0) {
            leaks.push_back("COM " + name + " x" + std::to_string(count));
        }
    }
    for (const auto& [name, count] : loadedLibraries) {
        if (count > 0) {
            leaks.push_back("library " + Narrow(name) + " x" + std::to_string(count));
        }
    }
    for (auto& line : BlocksHeld(const_cast<Process&>(*this))) {
        leaks.push_back(std::move(line));
    }
    return leaks;
}

// The order matters: the leaks are recorded first, then the other threads are told to end, then
// windows and handles go, and the signal to waiting threads comes when the process is already
// marked as ended.
void EndProcess(Process& process, DWORD exitCode)
{
    process.exitCode = exitCode;
    process.leaksAtExit = process.Leaks();
    Thread* self = Self();
    for (auto& thread : S().threads) {
        // The calling thread may belong to this process and is still needed to finish the work
        // here, so it is not marked.
        if (thread->process == &process && thread.get() != self && thread->state != Thread::State::Finished) {
            thread->killed = true;
            thread->state = Thread::State::Runnable;
        }
    }
    DestroyWindowsOf(process);
    for (auto it = S().handles.begin(); it != S().handles.end();) {
        // erase returns the element after the removed one, so the loop does not touch an invalid
        // iterator.
        it = it->second.owner == &process ? S().handles.erase(it) : std::next(it);
    }
    S().freeHandles.erase(&process);
    process.ended = true;
    // The id is free once the process has ended, whether or not handles to it are still open.
    S().freeProcessIds.push_back(process.id);
    // Before Signal, so that the release is in place when a waiting thread wakes up.
    tsan::Release(process.object.get());
    Signal(*process.object);
    process.object->exitCode = exitCode;
    M().journal.Add("ProcessExit", {{"image", Narrow(process.name)}, {"code", std::to_string(exitCode)}});
}

}  // namespace winsim
