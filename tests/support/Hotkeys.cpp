#include "support/Hotkeys.h"

#include <algorithm>

namespace tavik::test {

std::string Down(int virtualKey) { return "key vk=" + std::to_string(virtualKey) + " up=0"; }
std::string Up(int virtualKey) { return "key vk=" + std::to_string(virtualKey) + " up=1"; }

std::vector<std::string> TimedTexts(const winsim::Machine& machine, const std::set<std::string>& events,
                                    uint64_t since)
{
    std::vector<std::string> texts;
    for (const auto& entry : machine.journal.Select(events)) {
        if (entry.time >= since) {
            texts.push_back("+" + std::to_string(entry.time - since) + " " + entry.Text());
        }
    }
    return texts;
}

std::vector<std::string> TextsSince(const winsim::Machine& machine, const std::set<std::string>& events,
                                    uint64_t since)
{
    std::vector<std::string> texts;
    for (const auto& entry : machine.journal.Select(events)) {
        if (entry.time >= since) {
            texts.push_back(entry.Text());
        }
    }
    return texts;
}

std::vector<std::string> Without(const std::string& word, std::vector<std::string> texts)
{
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                               [&word](const std::string& text) { return text.find(word) != std::string::npos; }),
                texts.end());
    return texts;
}

BOOL SignalHandoff(winsim::Machine& machine, winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    winsim::ProcessOptions options;
    options.image = LOGON_IMAGE;
    options.session = &target;
    options.desktop = target.logonDesktop.get();
    options.elevated = true;
    options.main = [] { return 0; };
    winsim::Process& standIn = machine.StartProcess(options);
    const std::wstring name =
        L"Global\\TavikEvent_Session" + std::to_wstring(target.id) + L"_" + target.userName;
    machine.ActAs(&standIn);
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    BOOL set = event != nullptr && SetEvent(event);
    if (event != nullptr) {
        CloseHandle(event);
    }
    machine.ActAs(nullptr);
    return set;
}

bool CloseAgent(winsim::Machine& machine, winsim::Process& agent, winsim::Session* session)
{
    HWND window = AgentWindow(machine, session);
    if (window != nullptr) {
        PostAsAdministrator(machine, window, WM_CLOSE, 0, 0, session);
    }
    return machine.RunUntil([&agent] { return agent.ended; }, 60'000);
}

}  // namespace tavik::test
