// The touch keyboard is the Tablet PC Input Panel: a running panel toggles itself on its
// registered message; otherwise its program is started as the signed-in user.
#include "agent/TouchKeyboard.h"

#include <shlobj.h>

#include "agent/AgentState.h"
#include "agent/InteractiveLaunch.h"
#include "common/Atomic.h"
#include "common/FormatPath.h"

namespace {

constexpr WCHAR INPUT_PANEL_CLASS[] = L"IPTip_Main_Window";
constexpr WCHAR INPUT_PANEL_TITLE[] = L"";
constexpr WCHAR INPUT_PANEL_PATH_FORMAT[] = L"%ls\\Microsoft Shared\\ink\\TabTip.exe";
constexpr WCHAR INPUT_PANEL_TASK_PREFIX[] = L"TabTip";
constexpr WCHAR CURRENT_VERSION_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion";
constexpr WCHAR COMMON_FILES_VALUE[] = L"CommonFilesDir";
// The registry read takes at most this many characters, terminator included.
constexpr DWORD COMMON_FILES_CHARS = 128;

// The native common files folder: on 64-bit Windows the one in the 64-bit registry view, not the
// folder that a 32-bit program is shown. Leaves `folder` empty when it cannot be determined.
void ReadCommonFilesFolder(WCHAR (&folder)[PATH_CHARS])
{
    BOOL found = FALSE;
    if (AtomicLoad(agent.isWow64)) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, CURRENT_VERSION_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) ==
            ERROR_SUCCESS) {
            DWORD type = REG_NONE;
            DWORD bytes = COMMON_FILES_CHARS * sizeof(WCHAR);
            found = RegQueryValueExW(key, COMMON_FILES_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(folder),
                                     &bytes) == ERROR_SUCCESS &&
                    (type == REG_SZ || type == REG_EXPAND_SZ);
            RegCloseKey(key);
        }
    } else {
        found = SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILES_COMMON, TRUE);
    }
    // A failed read may have left part of a value in the buffer.
    if (!found) {
        ZeroMemory(folder, sizeof(folder));
    }
}

}  // namespace

void ToggleTouchKeyboard()
{
    // The panel counts whether it is shown or hidden.
    HWND panel = FindWindowW(INPUT_PANEL_CLASS, INPUT_PANEL_TITLE);
    if (panel != nullptr) {
        // Without its registered message the panel cannot be told (0 would be WM_NULL).
        if (agent.msgInputPanelClicked != 0) {
            PostMessageW(panel, agent.msgInputPanelClicked, 0, 0);
        }
        return;
    }
    WCHAR folder[PATH_CHARS] = {};
    ReadCommonFilesFolder(folder);
    // Without the folder the path would be relative to the root of a drive, where anybody may
    // put a program of that name: nothing is started then.
    if (folder[0] == L'\0') {
        return;
    }
    WCHAR programPath[PATH_CHARS] = {};
    if (!FormatPath(programPath, INPUT_PANEL_PATH_FORMAT, folder)) {
        return;
    }
    RunAsInteractiveUser(programPath, INPUT_PANEL_TASK_PREFIX);
}
