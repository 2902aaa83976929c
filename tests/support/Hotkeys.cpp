#include "support/Hotkeys.h"

#include <winsim/sim_security.h>

namespace tavik::test {

std::string Down(int virtualKey) { return "key vk=" + std::to_string(virtualKey) + " up=0"; }
std::string Up(int virtualKey) { return "key vk=" + std::to_string(virtualKey) + " up=1"; }

BOOL SignalHandoff(winsim::Machine& machine, winsim::Session* session)
{
    winsim::Session& target = session != nullptr ? *session : machine.FirstSession();
    winsim::ProcessOptions options;
    options.image = LOGON_IMAGE;
    options.session = &target;
    options.desktop = target.logonDesktop.get();
    options.main = [] { return 0; };
    // As TavikLogon runs on the logon desktop: as the local system account.
    winsim::Process& standIn = winsim::StartAsLocalSystem(machine, options);
    // Session 1 with user tablet gives Global\TavikEvent_Session1_tablet. HoldHandoffEvent puts
    // the same name together, so both must change alike.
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

}  // namespace tavik::test
