// Sessions: input moving between desktops, change notifications and session queries.
#include <winsim/wts.h>

#include "state.h"
#include "taskschd_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace winsim {

namespace {

// Locked from WTS_SESSION_LOCK until WTS_SESSION_UNLOCK (or a sign-in or sign-out): a console
// connect then shows the lock screen again, and the user desktop takes no input meanwhile.
struct SessionLock {
    bool locked = false;
};

bool& Locked(Session& session) { return session.extensions.Get<SessionLock>().locked; }

// A buffer the caller owns until WTSFreeMemory, counted against it meanwhile.
void* AllocateWtsMemory(size_t bytes)
{
    void* memory = std::malloc(bytes > 0 ? bytes : 1);
    if (memory == nullptr) {
        Fatal("out of memory");
    }
    Process& owner = CurrentProcess();
    S().wtsAllocations[memory] = &owner;
    ++owner.liveWtsAllocations;
    return memory;
}

}  // namespace

void Session::Notify(DWORD code)
{
    M().journal.Add("SessionChange", {{"session", std::to_string(id)}, {"code", std::to_string(code)}});
    std::vector<HWND> targets = notificationWindows;
    for (HWND handle : targets) {
        Window* window = WindowOf(handle);
        if (window != nullptr) {
            // Remote Desktop services post these; the message filter does not apply.
            PostToWindow(*window, WM_WTSSESSION_CHANGE, code, static_cast<LPARAM>(id), nullptr);
        }
    }
}

void Session::Lock()
{
    Locked(*this) = true;
    inputDesktop = consoleConnected ? logonDesktop.get() : nullptr;
    Notify(WTS_SESSION_LOCK);
}

void Session::Unlock()
{
    Locked(*this) = false;
    inputDesktop = consoleConnected ? userDesktop.get() : nullptr;
    Notify(WTS_SESSION_UNLOCK);
}

void Session::Logon(const std::wstring& user)
{
    userName = user;
    Locked(*this) = false;
    inputDesktop = consoleConnected ? userDesktop.get() : nullptr;
    Notify(WTS_SESSION_LOGON);
    StartLogonTasks(*this);
}

void Session::ConsoleConnect()
{
    consoleConnected = true;
    // A locked session comes back to its lock screen: only the unlock gives the user desktop input.
    inputDesktop = userName.empty() || Locked(*this) ? logonDesktop.get() : userDesktop.get();
    Notify(WTS_CONSOLE_CONNECT);
}

void Session::Logoff()
{
    M().journal.Add("Logoff", {{"session", std::to_string(id)}});
    M().ActAs(nullptr);
    std::vector<HWND> windows;
    for (Desktop* desktop : {userDesktop.get(), logonDesktop.get()}) {
        for (Window* window : M().TopLevelWindows(desktop)) {
            windows.push_back(window->handle);
        }
    }
    constexpr UINT HUNG_PROGRAM_TIMEOUT_MS = 5000;
    for (UINT message : {static_cast<UINT>(WM_QUERYENDSESSION), static_cast<UINT>(WM_ENDSESSION)}) {
        const WPARAM wParam = message == WM_ENDSESSION ? TRUE : 0;
        for (HWND handle : windows) {
            DWORD_PTR answer = 0;
            if (WindowOf(handle) != nullptr) {
                SendMessageTimeoutW(handle, message, wParam, static_cast<LPARAM>(ENDSESSION_LOGOFF), SMTO_NORMAL,
                                    HUNG_PROGRAM_TIMEOUT_MS, &answer);
            }
        }
    }
    for (Process* process : M().Processes()) {
        if (process->session == this && !process->ended && process != &M().SystemProcess()) {
            EndProcess(*process, LOGOFF_EXIT_CODE);
        }
    }
    userName.clear();
    Locked(*this) = false;
    inputDesktop = consoleConnected ? logonDesktop.get() : nullptr;
    M().RunUntilIdle();
}

void Session::ConsoleDisconnect()
{
    consoleConnected = false;
    inputDesktop = nullptr;
    Notify(WTS_CONSOLE_DISCONNECT);
}

void EndSessionNotification(Window& window)
{
    for (auto& [id, session] : S().sessions) {
        auto& registered = session->notificationWindows;
        auto found = std::find(registered.begin(), registered.end(), window.handle);
        if (found != registered.end()) {
            registered.erase(found);
            window.process->extensions.Get<OutlivedRegistrations>().windows.push_back(Narrow(window.className));
            M().journal.Add("WTSRegistrationOutlivedWindow", {{"window", Narrow(window.className)}});
        }
    }
}

}  // namespace winsim

using namespace winsim;

extern "C" {

BOOL WINAPI WTSRegisterSessionNotification(HWND handle, DWORD)
{
    Window* window = WindowOf(handle);
    if (window == nullptr || M().ShouldFail("WTSRegisterSessionNotification")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& registered = window->process->session->notificationWindows;
    if (std::find(registered.begin(), registered.end(), handle) == registered.end()) {
        registered.push_back(handle);
    }
    M().journal.Add("SessionNotification", {{"action", "register"}, {"window", Narrow(window->className)}});
    return TRUE;
}

// Fails for a window that is gone: its registration went with it. A failed call leaves the
// window registered.
BOOL WINAPI WTSUnRegisterSessionNotification(HWND handle)
{
    Window* window = WindowOf(handle);
    if (window == nullptr || M().ShouldFail("WTSUnRegisterSessionNotification")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (auto& [id, session] : S().sessions) {
        auto& registered = session->notificationWindows;
        auto found = std::find(registered.begin(), registered.end(), handle);
        if (found != registered.end()) {
            registered.erase(found);
            M().journal.Add("SessionNotification", {{"action", "unregister"}, {"window", Narrow(window->className)}});
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                        DWORD* bytesReturned)
{
    if (buffer == nullptr || bytesReturned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD id = sessionId == WTS_CURRENT_SESSION ? CurrentProcess().session->id : sessionId;
    auto found = S().sessions.find(id);
    if (found == S().sessions.end() || infoClass != WTSUserName || M().ShouldFail("WTSQuerySessionInformationW")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring& user = found->second->userName;
    auto* text = static_cast<WCHAR*>(AllocateWtsMemory((user.size() + 1) * sizeof(WCHAR)));
    std::wmemcpy(text, user.c_str(), user.size() + 1);
    *buffer = text;
    *bytesReturned = static_cast<DWORD>((user.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                                  DWORD* count)
{
    if (sessions == nullptr || count == nullptr || server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 ||
        version != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sessions = nullptr;
    *count = 0;
    if (M().ShouldFail("WTSEnumerateSessionsW")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // One block: the entries, then their station names.
    std::vector<std::pair<Session*, std::wstring>> entries;
    size_t textChars = 0;
    for (auto& [id, session] : S().sessions) {
        const std::wstring station = id == 0 ? L"Services" : (session->consoleConnected ? L"Console" : L"");
        entries.emplace_back(session.get(), station);
        textChars += station.size() + 1;
    }
    auto* block = static_cast<BYTE*>(AllocateWtsMemory(entries.size() * sizeof(WTS_SESSION_INFOW) +
                                                       textChars * sizeof(WCHAR)));
    auto* infos = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + entries.size() * sizeof(WTS_SESSION_INFOW));
    for (size_t index = 0; index < entries.size(); ++index) {
        const Session& session = *entries[index].first;
        const std::wstring& station = entries[index].second;
        infos[index].SessionId = session.id;
        infos[index].pWinStationName = text;
        std::wmemcpy(text, station.c_str(), station.size() + 1);
        text += station.size() + 1;
        infos[index].State = session.id == 0 || !session.consoleConnected
                                 ? WTSDisconnected
                                 : (session.userName.empty() ? WTSConnected : WTSActive);
    }
    *sessions = infos;
    *count = static_cast<DWORD>(entries.size());
    return TRUE;
}

BOOL WINAPI WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version, PWTS_PROCESS_INFOW* processes,
                                   DWORD* count)
{
    if (processes == nullptr || count == nullptr || server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 ||
        version != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *processes = nullptr;
    *count = 0;
    if (M().ShouldFail("WTSEnumerateProcessesW")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<Process*> running;
    size_t textChars = 0;
    for (Process* process : M().Processes()) {
        if (!process->ended) {
            running.push_back(process);
            textChars += process->name.size() + 1;
        }
    }
    auto* block = static_cast<BYTE*>(AllocateWtsMemory(running.size() * sizeof(WTS_PROCESS_INFOW) +
                                                       textChars * sizeof(WCHAR)));
    auto* infos = reinterpret_cast<WTS_PROCESS_INFOW*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + running.size() * sizeof(WTS_PROCESS_INFOW));
    for (size_t index = 0; index < running.size(); ++index) {
        const Process& process = *running[index];
        infos[index].SessionId = process.session->id;
        infos[index].ProcessId = process.id;
        infos[index].pProcessName = text;
        infos[index].pUserSid = nullptr;
        std::wmemcpy(text, process.name.c_str(), process.name.size() + 1);
        text += process.name.size() + 1;
    }
    *processes = infos;
    *count = static_cast<DWORD>(running.size());
    return TRUE;
}

void WINAPI WTSFreeMemory(PVOID memory)
{
    if (memory == nullptr) {
        return;
    }
    auto found = S().wtsAllocations.find(memory);
    if (found == S().wtsAllocations.end()) {
        Fatal("WTSFreeMemory of memory that WTS did not allocate");
    }
    --found->second->liveWtsAllocations;
    S().wtsAllocations.erase(found);
    std::free(memory);
}

}  // extern "C"
