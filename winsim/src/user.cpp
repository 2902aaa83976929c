// The window manager: classes, windows, message queues with Windows' ordering, timers, desktops.
#include "state.h"
#include "tsan.h"

#include <algorithm>
#include <cstring>

namespace winsim {

namespace {

// SetTimer raises shorter periods to this many milliseconds, so a request for 0 or 1 becomes 10.
// This also keeps a live timer's period clear of 0, the value that marks a leftover tick.
constexpr UINT USER_TIMER_MINIMUM = 10;

constexpr UINT WM_GETTEXT_ID = 0x000D;
constexpr UINT WM_GETTEXTLENGTH_ID = 0x000E;

// Messages that User Interface Privilege Isolation lets through from a lower integrity level
// whatever the receiver's filter says. Windows documents only that "certain" messages below
// WM_USER pass and that read-type ones such as WM_GETTEXT do, without a complete list; winsim
// lets through only the harmless reads (and WM_NULL, the ping that asks whether a window
// answers), so that a program can rely on no message that changes state getting through.
bool AlwaysAllowed(UINT message)
{
    return message == WM_NULL || message == WM_GETTEXT_ID || message == WM_GETTEXTLENGTH_ID;
}

// User Interface Privilege Isolation: a process that is not elevated cannot deliver messages to
// an elevated one, below WM_USER as from WM_USER up, except the few that always pass and those
// the receiver let through its filter. The system itself (no sender) is never blocked.
bool Blocked(Process* sender, Window& receiver, UINT message)
{
    // Only one pairing gets past this test: a sender that is not elevated, a receiver that is, and
    // a message outside the fixed list. An elevated sender reaches every window, and two ordinary
    // processes never consult the filter.
    if (sender == nullptr || sender->elevated || !receiver.process->elevated || AlwaysAllowed(message)) {
        return false;
    }
    // The filter belongs to the receiving process, so one ChangeWindowMessageFilter call opens the
    // message for all of that process's windows.
    return receiver.process->messageFilter.count(message) == 0;
}

std::string Hex(uint64_t value)
{
    char text[32];
    // A 64-bit value takes at most 16 digits; with the prefix and the terminator that is 19
    // characters, well inside the buffer.
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A message queue holds at most this many posted messages (Windows' default quota); a post to a
// full queue fails with ERROR_NOT_ENOUGH_QUOTA, whoever posts, the system included.
constexpr size_t POSTED_MESSAGE_LIMIT = 10000;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

void NoteMessage(const char* event, Window& window, UINT message, WPARAM wParam, LPARAM lParam, bool sent)
{
    if (M().messageObserver) {
        tsan::ControllerCode controllerCode;
        M().messageObserver(window, message, wParam, lParam, sent);
    }
    // Messages between processes are what the programs do to the world; a window's messages to
    // itself are its own business.
    if (window.process != &CurrentProcess()) {
        M().journal.Add(event, {{"to", Narrow(window.className)},
                                {"msg", M().MessageName(message)},
                                {"wParam", std::to_string(static_cast<int64_t>(wParam))},
                                {"lParam", std::to_string(static_cast<int64_t>(lParam))}});
    }
}

// The period of a timer entry that stands for a tick KillTimer left in the queue: Windows
// documents that KillTimer does not remove WM_TIMER messages already posted, so a tick that was
// due when its timer was killed is still taken once, and then it is gone. A live timer's period
// is at least USER_TIMER_MINIMUM.
constexpr UINT KILLED_TIMER_TICK = 0;

bool IsLiveTimer(const Timer& timer, HWND window, UINT_PTR id)
{
    return timer.window == window && timer.id == id && timer.period != KILLED_TIMER_TICK;
}

// Each posted message orders its post before its take (ThreadSanitizer build), through a slot
// of its own here: messages whose numbers differ by a multiple of the table's size share one,
// which orders a little more than Windows promises only once that many are queued.
#if WINSIM_TSAN
char postSync[1 << 16];
uint64_t nextPostSerial = 0;

const void* PostSyncOf(uint64_t serial) { return &postSync[serial % sizeof(postSync)]; }
#endif

// The serials are kept only where ThreadSanitizer is told of them: elsewhere a post stays as cheap
// as a push, which a replay makes some hundred thousand times.
void QueuePosted(Thread& thread, const MSG& message)
{
#if WINSIM_TSAN
    const uint64_t serial = nextPostSerial++;
    tsan::Release(PostSyncOf(serial));
    thread.postedSerials.push_back(serial);
#endif
    thread.posted.push_back(message);
}

// A live timer that goes (KillTimer, or SetTimer replacing it) while its tick is due leaves that
// tick in the queue, to be taken once; a queue holds one WM_TIMER per timer, so a tick left
// earlier for the same timer already stands for it.
void LeaveDueTick(std::vector<Timer>& timers, std::vector<Timer>::iterator live)
{
    const HWND window = live->window;
    const UINT_PTR id = live->id;
    const bool leftAlready = std::any_of(timers.begin(), timers.end(), [window, id](const Timer& t) {
        return t.window == window && t.id == id && t.period == KILLED_TIMER_TICK;
    });
    if (live->due <= M().Now() && !leftAlready) {
        live->period = KILLED_TIMER_TICK;
    } else {
        timers.erase(live);
    }
}

bool TakeMessage(Thread& thread, MSG* message, bool remove)
{
    const uint64_t now = M().Now();
    if (!thread.posted.empty()) {
        *message = thread.posted.front();
#if WINSIM_TSAN
        // The taker (or a look at the message) sees what the poster did before its post.
        tsan::Acquire(PostSyncOf(thread.postedSerials.front()));
        if (remove) {
            thread.postedSerials.pop_front();
        }
#endif
        if (remove) {
            thread.posted.pop_front();
        }
        return true;
    }
    if (thread.quitPending) {
        *message = MSG{};
        message->message = WM_QUIT;
        message->wParam = static_cast<WPARAM>(thread.quitCode);
        message->time = M().TickCount();
        if (remove) {
            thread.quitPending = false;
        }
        return true;
    }
    Timer* due = nullptr;
    for (Timer& timer : thread.timers) {
        if (timer.due <= now && (due == nullptr || timer.due < due->due)) {
            due = &timer;
        }
    }
    if (due != nullptr) {
        *message = MSG{};
        message->hwnd = due->window;
        message->message = WM_TIMER;
        message->wParam = due->id;
        message->time = M().TickCount();
        if (remove && due->period == KILLED_TIMER_TICK) {
            thread.timers.erase(thread.timers.begin() + (due - thread.timers.data()));
        } else if (remove) {
            // One WM_TIMER however many periods have passed; the timer keeps its phase (with a
            // coarse system timer, each period starts again at the tick that ended the last).
            while (due->due <= now) {
                due->due = TimerEnd(due->due, due->period);
            }
        }
        return true;
    }
    return false;
}

void DeliverSentMessages(Thread& thread)
{
    while (!thread.sent.empty()) {
        auto sent = thread.sent.front();
        thread.sent.pop_front();
        if (sent->abandoned) {
            continue;
        }
        Window* window = WindowOf(sent->window);
        // The window procedure sees what the sender did before the send, and the sender, once
        // answered, what the procedure did.
        tsan::Acquire(sent.get());
        sent->result = window != nullptr ? CallWindowProcedure(*window, sent->message, sent->wParam, sent->lParam) : 0;
        tsan::Release(sent.get());
        sent->done = true;
    }
}

// A thread that waits inside GetMessageW or PeekMessageW is responsive however long it has waited.
// Any other thread counts as hung once more than 5000 ms have passed since it last pumped: pumped
// at 1000, it is not hung at 6000 but is at 6001.
bool IsHung(const Thread& thread)
{
    return !thread.inMessageWait && M().Now() - thread.lastPumped > 5000;
}

// Sends to a window of any thread. Returns false when the send failed or timed out. A send of
// Windows' own (`fromSystem`) is neither journaled as the program's doing nor filtered by
// integrity level.
bool SendToWindow(Window& window, UINT message, WPARAM wParam, LPARAM lParam, uint64_t timeout, bool abortIfHung,
                  LRESULT& result, bool fromSystem = false)
{
    Thread* self = Self();
    if (!fromSystem) {
        NoteMessage("SendMessage", window, message, wParam, lParam, true);
        if (Blocked(self->process, window, message)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    if (window.thread == self) {
        result = CallWindowProcedure(window, message, wParam, lParam);
        return true;
    }
    Thread* receiver = window.thread;
    if (receiver->state == Thread::State::Finished || receiver->killed) {
        return false;
    }
    if (abortIfHung && IsHung(*receiver)) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    auto sent = std::make_shared<SentMessage>();
    sent->window = window.handle;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    tsan::Release(sent.get());
    receiver->sent.push_back(sent);
    const uint64_t deadline = timeout == UINT64_MAX ? UINT64_MAX : M().Now() + timeout;
    for (;;) {
        if (sent->done) {
            tsan::Acquire(sent.get());
            result = sent->result;
            return true;
        }
        if (receiver->state == Thread::State::Finished) {
            sent->abandoned = true;
            return false;
        }
        if (!self->sent.empty()) {
            // A thread waiting for its own send still answers sends to itself.
            DeliverSentMessages(*self);
            continue;
        }
        if (M().Now() >= deadline) {
            sent->abandoned = true;
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        Block(self, [sent, self, receiver] {
            return sent->done || !self->sent.empty() || receiver->state == Thread::State::Finished;
        }, deadline);
    }
}

// Registered messages outlive any one machine: a program module's static initialisers may
// register theirs while the test executable itself starts, before a machine exists. Ids are
// handed out in order of first registration, as Windows does within one boot.
struct RegisteredMessages {
    // Guards both maps and the counter, which must change together. Register and
    // Machine::MessageName hold it.
    std::mutex lock;
    std::map<std::wstring, UINT> ids;     // lower-case name -> id
    std::map<UINT, std::wstring> names;
    UINT next = 0xC100;
};

// The local static is built on first use, so the registry is ready even when another module's
// static initialiser is the first to call.
RegisteredMessages& Registry()
{
    static RegisteredMessages registry;
    return registry;
}

UINT Register(const std::wstring& name)
{
    RegisteredMessages& registry = Registry();
    tsan::HiddenSync hidden;
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.ids.find(Lower(name));
    if (found != registry.ids.end()) {
        return found->second;
    }
    UINT id = registry.next++;
    registry.ids[Lower(name)] = id;
    registry.names[id] = name;
    return id;
}

// A program's broadcast reaches only the desktop of the calling thread, unlike the system's own in
// SendToEveryTopLevelWindow, which passes no desktop and so covers them all. Child windows are not
// in the list.
std::vector<Window*> BroadcastTargets()
{
    return M().TopLevelWindows(Self()->desktop);
}

}  // namespace

void SendToEveryTopLevelWindow(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Windows documents that the message is sent, not whether the change waits for the answers
    // or for how long: the least kind reading is that it waits for each window, without limit,
    // on every desktop.
    for (Window* window : M().TopLevelWindows(nullptr)) {
        // Each window gets its own send, one after the other, and neither its answer nor a failed
        // send stops the rest.
        LRESULT ignored = 0;
        SendToWindow(*window, message, wParam, lParam, UINT64_MAX, false, ignored, true);
    }
}

// Turns a handle into a live window. A destroyed window keeps its record in the map with
// `destroyed` set, so code that looks in the map directly must test the flag itself; going through
// here makes such a handle look invalid.
Window* WindowOf(HWND window)
{
    auto found = S().windows.find(window);
    if (found == S().windows.end() || found->second->destroyed) {
        return nullptr;
    }
    return found->second.get();
}

// Reads the map directly and not through WindowOf, so that a destroyed window can still be named
// by its class. Only a handle with no record falls back to the number.
std::string WindowLabel(HWND window)
{
    auto found = S().windows.find(window);
    return found == S().windows.end() ? Hex(reinterpret_cast<uintptr_t>(window)) : Narrow(found->second->className);
}

// Calls the window's code on the current thread: the handler if there is one, else the class's
// procedure, else the default. Callers must already be on the window's own thread; for a window of
// another thread the way in is SendToWindow.
LRESULT CallWindowProcedure(Window& window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (window.handler) {
        return window.handler(window.handle, message, wParam, lParam);
    }
    if (window.procedure != nullptr) {
        return window.procedure(window.handle, message, wParam, lParam);
    }
    return DefWindowProcW(window.handle, message, wParam, lParam);
}

bool PostToWindow(Window& window, UINT message, WPARAM wParam, LPARAM lParam, Process* sender)
{
    // A full queue takes nothing: the message is not seen anywhere.
    if (window.thread->posted.size() >= POSTED_MESSAGE_LIMIT) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    NoteMessage("PostMessage", window, message, wParam, lParam, false);
    if (Blocked(sender, window, message)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    MSG posted{};
    posted.hwnd = window.handle;
    posted.message = message;
    posted.wParam = wParam;
    posted.lParam = lParam;
    posted.time = M().TickCount();
    QueuePosted(*window.thread, posted);
    window.thread->newInput |= KindOfPosted(message);
    return true;
}

// Ends the windows of a whole process at once. Unlike DestroyWindow it calls no window procedure,
// so no WM_DESTROY is delivered. All windows are marked first, because the timer sweep below
// recognises what to drop by that mark.
void DestroyWindowsOf(Process& process)
{
    std::vector<Window*> destroyed;
    for (auto& [handle, window] : S().windows) {
        if (window->process == &process && !window->destroyed) {
            window->destroyed = true;
            window->style &= ~WS_VISIBLE;
            destroyed.push_back(window.get());
        }
    }
    for (auto& thread : S().threads) {
        auto& timers = thread->timers;
        timers.erase(std::remove_if(timers.begin(), timers.end(),
                                    [](const Timer& timer) {
                                        auto found = S().windows.find(timer.window);
                                        return found != S().windows.end() && found->second->destroyed;
                                    }),
                     timers.end());
    }
    for (auto& [handle, window] : S().windows) {
        if (window->process == &process) {
            EndSessionNotification(*window);
        }
    }
    // Only windows that this call destroyed are freed. Those destroyed earlier have already had
    // their handles put on the free list, and a second entry would give one handle to two new
    // windows.
    for (Window* window : destroyed) {
        FreeWindowHandle(*window);
    }
}

void FreeWindowHandle(Window& window)
{
    // Destroying a window flushes what was still posted to it from its thread's queue.
    auto& posted = window.thread->posted;
#if WINSIM_TSAN
    auto& serials = window.thread->postedSerials;
#endif
    const HWND handle = window.handle;
    size_t kept = 0;
    for (size_t i = 0; i < posted.size(); ++i) {
        if (posted[i].hwnd != handle) {
            posted[kept] = posted[i];
#if WINSIM_TSAN
            serials[kept] = serials[i];
#endif
            ++kept;
        }
    }
    posted.resize(kept);
#if WINSIM_TSAN
    serials.resize(kept);
#endif
    S().freeWindows.push_back(reinterpret_cast<uintptr_t>(handle));
}

// Gives a desktop its handle on first request and the same one afterwards. Values follow the
// number of desktops already known: 0x7000, 0x7004, 0x7008. They stay distinct only as long as
// entries are not removed. The two maps mirror each other, and GetUserObjectInformationW uses the
// reverse one.
HDESK DesktopHandle(Desktop* desktop)
{
    auto found = S().desktopValues.find(desktop);
    if (found != S().desktopValues.end()) {
        return found->second;
    }
    HDESK handle = reinterpret_cast<HDESK>(static_cast<uintptr_t>(0x7000 + 4 * S().desktopValues.size()));
    S().desktopValues[desktop] = handle;
    S().desktopHandles[handle] = desktop;
    return handle;
}

Window* Machine::FindWindowRecord(HWND window) { return WindowOf(window); }

// Lists live top-level windows from newest to oldest, since creation appends to zOrder and this
// walks it backwards. Hidden windows are included, a null `desktop` means every desktop, and
// handles of destroyed windows still in the order are skipped by WindowOf.
std::vector<Window*> Machine::TopLevelWindows(Desktop* desktop)
{
    std::vector<Window*> result;
    for (auto it = state_->zOrder.rbegin(); it != state_->zOrder.rend(); ++it) {
        Window* window = WindowOf(*it);
        if (window != nullptr && (desktop == nullptr || window->desktop == desktop)) {
            result.push_back(window);
        }
    }
    return result;
}

// When several windows share the class, the most recently created one wins, visible or not.
Window* Machine::FindWindowByClass(const std::wstring& className, Desktop* desktop)
{
    for (Window* window : TopLevelWindows(desktop)) {
        if (Lower(window->className) == Lower(className)) {
            return window;
        }
    }
    return nullptr;
}

UINT Machine::RegisteredMessage(const std::wstring& name)
{
    return Register(name);
}

std::string Machine::MessageName(UINT message) const
{
    {
        RegisteredMessages& registry = Registry();
        tsan::HiddenSync hidden;
        std::lock_guard<std::mutex> guard(registry.lock);
        auto found = registry.names.find(message);
        if (found != registry.names.end()) {
            return Narrow(found->second);
        }
    }
    switch (message) {
    case WM_DESTROY: return "WM_DESTROY";
    case WM_CLOSE: return "WM_CLOSE";
    case WM_QUIT: return "WM_QUIT";
    case WM_COMMAND: return "WM_COMMAND";
    case WM_SYSCOMMAND: return "WM_SYSCOMMAND";
    case WM_TIMER: return "WM_TIMER";
    case WM_WTSSESSION_CHANGE: return "WM_WTSSESSION_CHANGE";
    default: break;
    }
    if (message >= WM_USER && message < 0x8000) {
        return "WM_USER+" + std::to_string(message - WM_USER);
    }
    return std::to_string(message);
}

// Starts a simulated process that creates one window and pumps its messages, then runs the machine
// until the handle is known. The process goes on living after this returns; its loop ends when a
// WM_QUIT arrives.
HWND CreateProgramWindow(ProgramWindowOptions options)
{
    Machine& machine = M();
    Session* session = options.session != nullptr ? options.session : &machine.FirstSession();
    Desktop* desktop = options.desktop != nullptr ? options.desktop : session->userDesktop.get();
    // Shared, because the process's main function writes the handle and may outlive this call. For
    // the same reason the lambda below copies `options` and does not refer to it.
    auto created = std::make_shared<HWND>(nullptr);
    ProcessOptions process;
    process.image = options.image;
    process.session = session;
    process.desktop = desktop;
    process.elevated = options.elevated;
    process.main = [options, created]() -> int {
        Window* window = nullptr;
        HWND handle = CreateWindowExW(0, L"#winsim.program", options.title.c_str(),
                                      options.visible ? WS_VISIBLE | WS_OVERLAPPEDWINDOW : WS_OVERLAPPEDWINDOW,
                                      options.rect.left, options.rect.top, options.rect.right - options.rect.left,
                                      options.rect.bottom - options.rect.top, nullptr, nullptr, nullptr, nullptr);
        window = WindowOf(handle);
        // The window is created under the built-in class and renamed only now. WM_NCCREATE and
        // WM_CREATE have therefore gone by without reaching the caller's handler, and a ShowWindow
        // entry from creation carries the built-in name.
        window->className = options.className;
        auto handler = options.handler;
        window->handler = [handler](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (handler) {
                // Unless the handler sets this, the message goes on to the default treatment
                // below. A handler that claims WM_DESTROY must call PostQuitMessage itself, or the
                // message loop keeps running after the window is gone.
                bool handled = false;
                LRESULT result = handler(hwnd, message, wParam, lParam, handled);
                if (handled) {
                    return result;
                }
            }
            if (message == WM_DESTROY) {
                PostQuitMessage(0);
                return 0;
            }
            return DefWindowProcW(hwnd, message, wParam, lParam);
        };
        *created = handle;
        MSG message;
        // The comparison with 0 ends the loop both for WM_QUIT, which gives 0, and for a failure,
        // which gives -1; a plain truth test would loop on -1.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return 0;
    };
    machine.StartProcess(process);
    machine.RunUntil([created] { return *created != nullptr; }, 0);
    if (*created == nullptr) {
        machine.RunUntilIdle();
    }
    return *created;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

UINT WINAPI RegisterWindowMessageW(LPCWSTR name)
{
    if (name == nullptr || *name == 0) {
        return 0;
    }
    // The names are a table of the whole boot: a program module's static initialisers may
    // register them before any machine exists, and only a machine's calls can fail.
    if (currentMachine != nullptr && M().ShouldFail("RegisterWindowMessageW", [&] { return Narrow(name); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return Register(name);
}

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* windowClass)
{
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) || windowClass->lpszClassName == nullptr ||
        IS_INTRESOURCE(windowClass->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& classes = S().classes[&CurrentProcess()];
    std::wstring key = Lower(windowClass->lpszClassName);
    if (classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    if (M().ShouldFail("RegisterClassExW", [&] { return Narrow(windowClass->lpszClassName); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    WindowClass entry;
    entry.name = windowClass->lpszClassName;
    entry.procedure = windowClass->lpfnWndProc;
    entry.instance = windowClass->hInstance;
    if (windowClass->lpszMenuName != nullptr && IS_INTRESOURCE(windowClass->lpszMenuName)) {
        entry.menuId = static_cast<UINT>(reinterpret_cast<uintptr_t>(windowClass->lpszMenuName));
    }
    classes[key] = entry;
    return static_cast<ATOM>(0xC000 + classes.size());
}

ATOM WINAPI RegisterClassW(const WNDCLASSW* windowClass)
{
    WNDCLASSEXW extended{};
    // RegisterClassExW refuses a structure whose size field does not match. The fields not copied,
    // such as icon and cursor, stay null and are not read there.
    extended.cbSize = sizeof(extended);
    extended.style = windowClass->style;
    extended.lpfnWndProc = windowClass->lpfnWndProc;
    extended.hInstance = windowClass->hInstance;
    extended.lpszMenuName = windowClass->lpszMenuName;
    extended.lpszClassName = windowClass->lpszClassName;
    return RegisterClassExW(&extended);
}

BOOL WINAPI UnregisterClassW(LPCWSTR className, HINSTANCE)
{
    // Windows that already exist keep working, since each took its own copy of the class's
    // procedure when it was created.
    return S().classes[&CurrentProcess()].erase(Lower(className)) != 0;
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                            HWND parent, HMENU, HINSTANCE, LPVOID)
{
    Self()->hasMessageQueue = true;
    if (className == nullptr || IS_INTRESOURCE(className)) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    std::wstring key = Lower(className);
    WindowClass windowClass;
    if (key == L"#winsim.program") {
        windowClass.name = className;
    } else {
        auto& classes = S().classes[&CurrentProcess()];
        auto found = classes.find(key);
        if (found == classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        windowClass = found->second;
    }
    if (M().ShouldFail("CreateWindowExW", [&] { return Narrow(className); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto window = std::make_unique<Window>();
    if (M().config.reuseIdentifiers && !S().freeWindows.empty()) {
        // The handle of a destroyed window: its record stays for those that still hold it.
        window->handle = reinterpret_cast<HWND>(S().freeWindows.back());
        S().freeWindows.pop_back();
        auto old = S().windows.find(window->handle);
        if (old != S().windows.end()) {
            S().replacedWindows.push_back(std::move(old->second));
            S().windows.erase(old);
        }
        auto& order = S().zOrder;
        order.erase(std::remove(order.begin(), order.end(), window->handle), order.end());
    } else {
        window->handle = reinterpret_cast<HWND>(S().nextWindow += 0x10);
    }
    window->className = windowClass.name;
    window->title = title != nullptr ? title : L"";
    window->procedure = windowClass.procedure;
    window->process = &CurrentProcess();
    window->thread = Self();
    window->desktop = Self()->desktop;
    window->parent = parent;
    window->style = style & ~WS_VISIBLE;
    int left = x == CW_USEDEFAULT ? 100 : x;
    int top = x == CW_USEDEFAULT ? 100 : y;
    int w = width == CW_USEDEFAULT ? 640 : width;
    int h = width == CW_USEDEFAULT ? 480 : height;
    window->rect = RECT{left, top, left + w, top + h};
    Module* module = CurrentProcess().module;
    if (windowClass.menuId != 0 && module != nullptr && module->resources != nullptr &&
        module->resources->menuId == windowClass.menuId) {
        for (UINT i = 0; i < module->resources->menuItemCount; ++i) {
            const auto& item = module->resources->menuItems[i];
            window->menu.push_back({item.popup, item.text, item.command});
        }
    }
    HWND handle = window->handle;
    Window& record = *window;
    S().windows[handle] = std::move(window);
    if (parent == nullptr) {
        S().zOrder.push_back(handle);
    }
    if (!CallWindowProcedure(record, WM_NCCREATE, 0, 0) || CallWindowProcedure(record, WM_CREATE, 0, 0) == -1) {
        record.destroyed = true;
        FreeWindowHandle(record);
        return nullptr;
    }
    if ((style & WS_VISIBLE) != 0) {
        ShowWindow(handle, SW_SHOW);
    }
    return handle;
}

// Only the thread that owns the window may destroy it. Both farewell messages go out while the
// handle is still valid, so the procedure can still use it; only then is the window marked, its
// timers dropped and its handle given up.
BOOL WINAPI DestroyWindow(HWND handle)
{
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (window->thread != Self()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    window->style &= ~WS_VISIBLE;
    CallWindowProcedure(*window, WM_DESTROY, 0, 0);
    CallWindowProcedure(*window, WM_NCDESTROY, 0, 0);
    window->destroyed = true;
    EndSessionNotification(*window);
    auto& timers = window->thread->timers;
    // Comparing the window alone also removes ticks left by KillTimer, which IsLiveTimer would
    // pass over.
    timers.erase(std::remove_if(timers.begin(), timers.end(), [handle](const Timer& t) { return t.window == handle; }),
                 timers.end());
    M().journal.Add("DestroyWindow", {{"window", Narrow(window->className)}});
    FreeWindowHandle(*window);
    return TRUE;
}

// Returns whether the window was visible before the call, not whether the call worked: FALSE for a
// window shown for the first time.
BOOL WINAPI ShowWindow(HWND handle, int command)
{
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    BOOL wasVisible = window->Visible();
    switch (command) {
    case SW_HIDE:
        window->style &= ~WS_VISIBLE;
        break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
        // A minimised window keeps WS_VISIBLE, so IsWindowVisible and IsIconic can both be true
        // for it.
        window->style |= WS_VISIBLE | WS_MINIMIZE;
        break;
    default:
        window->style |= WS_VISIBLE;
        window->style &= ~WS_MINIMIZE;
        break;
    }
    // Once set this stays set, so it still tells that the window was shown after it has been
    // hidden again.
    window->everVisible = window->everVisible || window->Visible();
    M().journal.Add("ShowWindow", {{"window", Narrow(window->className)}, {"cmd", std::to_string(command)}});
    return wasVisible;
}

BOOL WINAPI UpdateWindow(HWND handle) { return WindowOf(handle) != nullptr; }
BOOL WINAPI IsWindow(HWND handle) { return WindowOf(handle) != nullptr; }

// A window counts as visible only if it and every ancestor are. The walk ends with FALSE at the
// first hidden one, and also when a parent has been destroyed, because WindowOf then gives null.
BOOL WINAPI IsWindowVisible(HWND handle)
{
    Window* window = WindowOf(handle);
    while (window != nullptr) {
        if (!window->Visible()) {
            return FALSE;
        }
        if (window->parent == nullptr) {
            return TRUE;
        }
        window = WindowOf(window->parent);
    }
    return FALSE;
}

BOOL WINAPI IsIconic(HWND handle)
{
    Window* window = WindowOf(handle);
    return window != nullptr && window->Iconic();
}

HWND WINAPI FindWindowW(LPCWSTR className, LPCWSTR title)
{
    // A null class name or an atom leaves this empty, and an empty value matches any class in the
    // loop below.
    std::wstring wantedClass = className != nullptr && !IS_INTRESOURCE(className) ? Lower(className) : L"";
    for (Window* window : M().TopLevelWindows(Self()->desktop)) {
        if (!wantedClass.empty() && Lower(window->className) != wantedClass) {
            continue;
        }
        // A null title matches every window, while an empty one matches only windows without a
        // title. Case is ignored.
        if (title != nullptr && Lower(window->title) != Lower(title)) {
            continue;
        }
        return window->handle;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI GetWindowThreadProcessId(HWND handle, LPDWORD processId)
{
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId != nullptr) {
        *processId = window->process->id;
    }
    return window->thread->id;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND handle, int index)
{
    Window* window = WindowOf(handle);
    if (window == nullptr || index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return window->userData;
}

// The previous value may well be 0, which is also what failure returns; only the last error tells
// them apart.
LONG_PTR WINAPI SetWindowLongPtrW(HWND handle, int index, LONG_PTR value)
{
    Window* window = WindowOf(handle);
    if (window == nullptr || index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR previous = window->userData;
    window->userData = value;
    return previous;
}

BOOL WINAPI GetWindowRect(HWND handle, LPRECT rect)
{
    Window* window = WindowOf(handle);
    if (window == nullptr || rect == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = window->rect;
    return TRUE;
}

BOOL WINAPI SetWindowPos(HWND handle, HWND, int x, int y, int cx, int cy, UINT flags)
{
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT& rect = window->rect;
    // The size is taken before the corner moves, so a move with SWP_NOSIZE keeps it. A window at
    // 100, 100 to 740, 580 moved to 10, 20 ends at 650, 500, still 640 by 480.
    LONG width = rect.right - rect.left;
    LONG height = rect.bottom - rect.top;
    if ((flags & SWP_NOSIZE) == 0) {
        width = cx;
        height = cy;
    }
    if ((flags & SWP_NOMOVE) == 0) {
        rect.left = x;
        rect.top = y;
    }
    rect.right = rect.left + width;
    rect.bottom = rect.top + height;
    if ((flags & SWP_SHOWWINDOW) != 0) {
        window->style |= WS_VISIBLE;
    }
    // Tested after SWP_SHOWWINDOW, so hiding wins when both flags are given.
    if ((flags & SWP_HIDEWINDOW) != 0) {
        window->style &= ~WS_VISIBLE;
    }
    M().journal.Add("SetWindowPos", {{"window", Narrow(window->className)},
                                     {"x", std::to_string(rect.left)},
                                     {"y", std::to_string(rect.top)},
                                     {"width", std::to_string(width)},
                                     {"height", std::to_string(height)},
                                     {"flags", std::to_string(flags)}});
    return TRUE;
}

int WINAPI GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXSCREEN: return static_cast<int>(M().display.width);
    case SM_CYSCREEN: return static_cast<int>(M().display.height);
    default: return 0;
    }
}

int WINAPI GetClassNameW(HWND handle, LPWSTR name, int count)
{
    Window* window = WindowOf(handle);
    if (window == nullptr || count <= 0) {
        return 0;
    }
    // `count` includes the terminator. With a count of 5, the class name "Button" is cut to "Butt"
    // and 4 is returned. The copy below takes one character more than the text, which is the
    // terminator.
    std::wstring text = window->className.substr(0, static_cast<size_t>(count - 1));
    std::wmemcpy(name, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int WINAPI GetWindowTextW(HWND handle, LPWSTR text, int count)
{
    Window* window = WindowOf(handle);
    if (window == nullptr || count <= 0) {
        return 0;
    }
    // The title is read straight from the record, with no WM_GETTEXT sent, so this works for
    // another process's window without waiting for its thread.
    std::wstring title = window->title.substr(0, static_cast<size_t>(count - 1));
    std::wmemcpy(text, title.c_str(), title.size() + 1);
    return static_cast<int>(title.size());
}

// Reports whether the window exists and leaves the order alone; GetForegroundWindow goes by
// creation order and visibility.
BOOL WINAPI SetForegroundWindow(HWND handle) { return WindowOf(handle) != nullptr; }

HWND WINAPI GetForegroundWindow()
{
    auto windows = M().TopLevelWindows(Self()->desktop);
    for (Window* window : windows) {
        if (window->Visible()) {
            return window->handle;
        }
    }
    return nullptr;
}

// The two messages answered with TRUE are questions: may the window be created, and may the
// session end. A 0 for WM_NCCREATE would make every window without a procedure of its own fail in
// CreateWindowExW.
LRESULT WINAPI DefWindowProcW(HWND handle, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(handle);
        return 0;
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of the command internally, so they are masked off before
        // comparing: 0xF063 is treated as 0xF060, SC_CLOSE.
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            // Sent as a message and not turned into DestroyWindow directly, so that the window's
            // own procedure sees WM_CLOSE and can decline.
            SendMessageW(handle, WM_CLOSE, 0, 0);
            break;
        case SC_MINIMIZE:
            ShowWindow(handle, SW_MINIMIZE);
            break;
        case SC_RESTORE:
            ShowWindow(handle, SW_RESTORE);
            break;
        default:
            break;
        }
        return 0;
    default:
        return 0;
    }
}

[[gnu::noinline]] BOOL WINAPI GetMessageW(LPMSG message, HWND, UINT, UINT)
{
    WINSIM_EXPLORE_POINT();
    Thread* self = Self();
    self->hasMessageQueue = true;
    for (;;) {
        // Windows' only failure of GetMessageW, an invalid window handle or message pointer,
        // stands in for any: -1, and the message record is left as it was.
        if (M().ShouldFail("GetMessageW")) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        self->lastPumped = M().Now();
        self->newInput = 0;
        DeliverSentMessages(*self);
        if (TakeMessage(*self, message, true)) {
            return message->message != WM_QUIT;
        }
        self->inMessageWait = true;
        Block(self, [self] { return self->HasMessageInput(M().Now()); }, UINT64_MAX, true);
        self->inMessageWait = false;
    }
}

[[gnu::noinline]] BOOL WINAPI PeekMessageW(LPMSG message, HWND, UINT, UINT, UINT remove)
{
    WINSIM_EXPLORE_POINT();
    Thread* self = Self();
    self->hasMessageQueue = true;
    ++self->peekMessageCalls;
    self->lastPumped = M().Now();
    self->newInput = 0;
    DeliverSentMessages(*self);
    if ((remove & PM_QS_SENDMESSAGE) != 0) {
        // Sent messages only: they have been answered, and the queue is not looked at.
        return FALSE;
    }
    if (TakeMessage(*self, message, (remove & PM_REMOVE) != 0)) {
        return TRUE;
    }
    // An empty queue stands for one millisecond of the caller's polling loop.
    self->inMessageWait = true;
    Block(self, [self] { return self->HasMessageInput(M().Now()); }, M().Now() + 1, true);
    self->inMessageWait = false;
    return FALSE;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

[[gnu::noinline]] LRESULT WINAPI DispatchMessageW(const MSG* message)
{
    WINSIM_EXPLORE_POINT();
    if (message == nullptr || message->hwnd == nullptr) {
        return 0;
    }
    Window* window = WindowOf(message->hwnd);
    if (window == nullptr) {
        return 0;
    }
    return CallWindowProcedure(*window, message->message, message->wParam, message->lParam);
}

[[gnu::noinline]] BOOL WINAPI PostMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    WINSIM_EXPLORE_POINT();
    if (M().ShouldFail("PostMessageW", [&] { return M().MessageName(message); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    Process* sender = &CurrentProcess();
    if (handle == HWND_BROADCAST) {
        for (Window* window : BroadcastTargets()) {
            PostToWindow(*window, message, wParam, lParam, sender);
        }
        return TRUE;
    }
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return PostToWindow(*window, message, wParam, lParam, sender) ? TRUE : FALSE;
}

[[gnu::noinline]] BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    WINSIM_EXPLORE_POINT();
    for (auto& thread : S().threads) {
        if (thread->id == threadId && thread->state != Thread::State::Finished) {
            // A thread that has not yet called a function that uses its queue has none.
            if (!thread->hasMessageQueue) {
                break;
            }
            if (thread->posted.size() >= POSTED_MESSAGE_LIMIT) {
                SetLastError(ERROR_NOT_ENOUGH_QUOTA);
                return FALSE;
            }
            MSG posted{};
            posted.message = message;
            posted.wParam = wParam;
            posted.lParam = lParam;
            posted.time = M().TickCount();
            QueuePosted(*thread, posted);
            thread->newInput |= KindOfPosted(message);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
}

[[gnu::noinline]] LRESULT WINAPI SendMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    WINSIM_EXPLORE_POINT();
    LRESULT result = 0;
    if (handle == HWND_BROADCAST) {
        for (Window* window : BroadcastTargets()) {
            SendToWindow(*window, message, wParam, lParam, UINT64_MAX, false, result);
        }
        return 0;
    }
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    SendToWindow(*window, message, wParam, lParam, UINT64_MAX, false, result);
    return result;
}

[[gnu::noinline]] LRESULT WINAPI SendMessageTimeoutW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam,
                                                    UINT flags, UINT timeout, PDWORD_PTR resultOut)
{
    WINSIM_EXPLORE_POINT();
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LRESULT result = 0;
    bool ok = SendToWindow(*window, message, wParam, lParam, timeout, (flags & SMTO_ABORTIFHUNG) != 0, result);
    if (ok && resultOut != nullptr) {
        *resultOut = static_cast<DWORD_PTR>(result);
    }
    return ok ? 1 : 0;
}

void WINAPI PostQuitMessage(int exitCode)
{
    Thread* self = Self();
    self->hasMessageQueue = true;
    self->quitPending = true;
    self->quitCode = exitCode;
    self->newInput |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

// Changes the filter of the calling process, which Blocked reads when another process sends or
// posts to it. Removing a message that was never added also succeeds.
BOOL WINAPI ChangeWindowMessageFilter(UINT message, DWORD flag)
{
    Process& process = CurrentProcess();
    if (flag == MSGFLT_ADD) {
        process.messageFilter.insert(message);
    } else if (flag == MSGFLT_REMOVE) {
        process.messageFilter.erase(message);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    M().journal.Add("ChangeWindowMessageFilter", {{"msg", M().MessageName(message)}, {"flag", std::to_string(flag)}});
    return TRUE;
}

[[gnu::noinline]] UINT_PTR WINAPI SetTimer(HWND handle, UINT_PTR id, UINT elapse, TIMERPROC)
{
    WINSIM_EXPLORE_POINT();
    Window* window = WindowOf(handle);
    if (window == nullptr || window->thread != Self()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A failed call leaves a running timer of that id as it was.
    if (M().ShouldFail("SetTimer", [&] { return std::to_string(id); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    elapse = std::max(elapse, USER_TIMER_MINIMUM);
    auto& timers = Self()->timers;
    // A new period replaces the running timer. Windows does not say whether a tick of the old
    // one that is already due leaves the queue; here it stays and is taken once, as after
    // KillTimer, and a tick that an earlier KillTimer left stays too.
    auto running = std::find_if(timers.begin(), timers.end(),
                                [handle, id](const Timer& t) { return IsLiveTimer(t, handle, id); });
    if (running != timers.end()) {
        LeaveDueTick(timers, running);
    }
    timers.push_back(Timer{handle, id, elapse, TimerEnd(M().Now(), elapse)});
    M().journal.Add("SetTimer", {{"window", Narrow(window->className)}, {"id", std::to_string(id)},
                                 {"ms", std::to_string(elapse)}});
    return id;
}

[[gnu::noinline]] BOOL WINAPI KillTimer(HWND handle, UINT_PTR id)
{
    WINSIM_EXPLORE_POINT();
    Window* window = WindowOf(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A failed call leaves the timer running.
    if (M().ShouldFail("KillTimer", [&] { return std::to_string(id); })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    auto& timers = window->thread->timers;
    auto found = std::find_if(timers.begin(), timers.end(),
                              [handle, id](const Timer& t) { return IsLiveTimer(t, handle, id); });
    M().journal.Add("KillTimer", {{"window", Narrow(window->className)}, {"id", std::to_string(id)}});
    if (found == timers.end()) {
        return FALSE;
    }
    LeaveDueTick(timers, found);
    return TRUE;
}

HDESK WINAPI GetThreadDesktop(DWORD threadId)
{
    for (auto& thread : S().threads) {
        if (thread->id == threadId) {
            return DesktopHandle(thread->desktop);
        }
    }
    SetLastError(ERROR_INVALID_THREAD_ID);
    return nullptr;
}

// Answers one question, whether a desktop receives the user's input, and only for handles that
// DesktopHandle has given out, such as those from GetThreadDesktop.
BOOL WINAPI GetUserObjectInformationW(HANDLE object, int index, PVOID info, DWORD length, LPDWORD lengthNeeded)
{
    auto found = S().desktopHandles.find(static_cast<HDESK>(object));
    if (found == S().desktopHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (index != UOI_IO || M().ShouldFail("GetUserObjectInformationW")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Written before the buffer is checked, so a caller can pass no buffer and learn the size from
    // the failed call.
    if (lengthNeeded != nullptr) {
        *lengthNeeded = sizeof(DWORD);
    }
    if (length < sizeof(DWORD) || info == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Desktop* desktop = found->second;
    // Each session has one input desktop at a time, so the answer is worked out at every call and
    // may differ from the last one for the same handle.
    DWORD receivesInput = desktop->session->inputDesktop == desktop ? 1 : 0;
    std::memcpy(info, &receivesInput, sizeof(receivesInput));
    return TRUE;
}

}  // extern "C"
