// Files as programs write them: where a file may be created and by whom, how openings share a
// file, what a write and a kill leave behind; and the other parts of the platform a recorder
// leans on: its command line, a message box, WM_DISPLAYCHANGE, the firmware's rights.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/firmware.h>
#include <winsim/sim.h>
#include <winsim/sim_files.h>
#include <objbase.h>

#include <algorithm>
#include <string>

#include "common/FirmwareMethod.h"

namespace {

constexpr wchar_t PROFILE_FILE[] = L"C:\\Users\\tablet\\notes.txt";

winsim::Process& StartIdle(winsim::Machine& machine, bool elevated, const std::wstring& arguments = {})
{
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\Test\\writer.exe";
    options.session = &machine.FirstSession();
    options.elevated = elevated;
    options.arguments = arguments;
    options.main = [] {
        Sleep(INFINITE);
        return 0;
    };
    return machine.StartProcess(options);
}

struct CreateCase {
    const char* label;
    const wchar_t* path;
    bool elevated;
    DWORD disposition;
    DWORD error;   // 0: created
};

TEST(Files, WhereAFileMayBeCreatedAndByWhom)
{
    const CreateCase cases[] = {
        {"the user's profile", PROFILE_FILE, false, CREATE_NEW, 0},
        {"the user's desktop", L"C:\\Users\\tablet\\Desktop\\a.txt", false, CREATE_NEW, 0},
        {"relative to the profile", L"notes.txt", false, CREATE_NEW, 0},
        {"forward slashes and dots", L"C:/Users/tablet/./Desktop/../notes.txt", false, CREATE_NEW, 0},
        {"the program folder, as the user", L"C:\\Program Files\\a.txt", false, CREATE_NEW, ERROR_ACCESS_DENIED},
        {"the program folder, elevated", L"C:\\Program Files\\a.txt", true, CREATE_NEW, 0},
        {"the root, as the user", L"C:\\a.txt", false, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"a folder that does not exist", L"C:\\Users\\tablet\\Missing\\a.txt", true, CREATE_NEW, ERROR_PATH_NOT_FOUND},
        {"a folder itself", L"C:\\Users\\tablet\\Desktop", false, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"a name with a wildcard", L"C:\\Users\\tablet\\a*.txt", false, CREATE_NEW, ERROR_INVALID_NAME},
        {"a stream name", L"C:\\Users\\tablet\\a.txt:b", false, CREATE_NEW, ERROR_INVALID_NAME},
        {"an existing file, CREATE_NEW", L"C:\\Users\\tablet\\kept.txt", false, CREATE_NEW, ERROR_FILE_EXISTS},
        {"a missing file, OPEN_EXISTING", L"C:\\Users\\tablet\\none.txt", false, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        winsim::Machine machine;
        winsim::files::PutFile(machine, L"C:\\Users\\tablet\\kept.txt", "kept");
        machine.ActAs(&StartIdle(machine, c.elevated));
        HANDLE file = CreateFileW(c.path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (c.error == 0) {
            EXPECT_NE(file, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(CloseHandle(file));
        } else {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
        machine.ActAs(nullptr);
        EXPECT_EQ(winsim::files::Contents(machine, L"C:\\Users\\tablet\\kept.txt").value_or(""), "kept");
    }
}

TEST(Files, WritesSharingAndWhatAKillLeaves)
{
    winsim::Machine machine;
    winsim::Process& writer = StartIdle(machine, false);
    machine.ActAs(&writer);
    HANDLE file = CreateFileW(PROFILE_FILE, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 99;
    EXPECT_TRUE(WriteFile(file, "0,end\n", 6, &written, nullptr));
    EXPECT_EQ(written, 6u);
    EXPECT_TRUE(WriteFile(file, "x", 0, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(WriteFile(file, "x", 1, nullptr, nullptr));   // the count is required
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(FlushFileBuffers(file));

    // A second writer is refused by the first opening's sharing; a reader that shares writing
    // is let in, one that does not is refused too.
    HANDLE second = CreateFileW(PROFILE_FILE, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HANDLE reader = CreateFileW(PROFILE_FILE, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(reader, "x", 1, &written, nullptr));   // opened for reading only
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(reader));
    HANDLE exclusive = CreateFileW(PROFILE_FILE, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(reinterpret_cast<HANDLE>(0x7777), "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(WriteFile(file, "1,", 2, &written, nullptr));
    machine.ActAs(nullptr);

    // Killed with the file open: what it wrote stays, the opening goes with the process.
    EXPECT_TRUE(winsim::files::IsOpen(machine, PROFILE_FILE));
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, writer.id);
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(TerminateProcess(process, 7));
    EXPECT_FALSE(TerminateProcess(process, 7));   // ended already
    CloseHandle(process);
    machine.RunUntilIdle();
    EXPECT_TRUE(writer.ended);
    EXPECT_EQ(writer.exitCode, 7u);
    EXPECT_FALSE(winsim::files::IsOpen(machine, PROFILE_FILE));
    EXPECT_EQ(winsim::files::Contents(machine, PROFILE_FILE).value_or(""), "0,end\n1,");
    const auto created = machine.journal.Select({"file create"});
    ASSERT_EQ(created.size(), 2u);   // the writer's opening and the refused second writer
    EXPECT_EQ(created[0].Text(), "file create path=C:\\Users\\tablet\\notes.txt disposition=2");
    EXPECT_EQ(created[1].Field("error"), "32");
}

TEST(Processes, TerminateNeedsTheRightAndAnotherProcess)
{
    winsim::Machine machine;
    winsim::Process& target = StartIdle(machine, true);
    winsim::Process& user = StartIdle(machine, false);
    // A user's program may not open an elevated one to end it.
    machine.ActAs(&user);
    EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, target.id), nullptr);
    machine.ActAs(nullptr);
    HANDLE query = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, target.id);
    EXPECT_FALSE(TerminateProcess(query, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(query);
    EXPECT_FALSE(target.ended);
}

TEST(Processes, CommandLines)
{
    winsim::Machine machine;
    winsim::Process& withArguments = StartIdle(machine, false, L"\"a b.txt\" --minutes 5");
    winsim::Process& without = StartIdle(machine, false);
    machine.ActAs(&withArguments);
    EXPECT_EQ(std::wstring(GetCommandLineW()), L"\"C:\\Program Files\\Test\\writer.exe\" \"a b.txt\" --minutes 5");
    machine.ActAs(&without);
    EXPECT_EQ(std::wstring(GetCommandLineW()), L"\"C:\\Program Files\\Test\\writer.exe\"");
    machine.ActAs(nullptr);
}

TEST(MessageBoxes, ADialogOfTheCallerUntilItIsClosed)
{
    winsim::Machine machine;
    int answer = -1;
    winsim::ProcessOptions options;
    options.image = L"C:\\Program Files\\Test\\asker.exe";
    options.session = &machine.FirstSession();
    options.main = [&answer] {
        answer = MessageBoxW(nullptr, L"Proceed?", L"Asker", MB_OK | MB_ICONINFORMATION);
        return 5;
    };
    winsim::Process& asker = machine.StartProcess(options);
    machine.Run(1000);
    EXPECT_FALSE(asker.ended);
    winsim::Window* box = machine.FindWindowByClass(L"#32770");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title, L"Asker");
    EXPECT_TRUE(box->Visible());
    EXPECT_EQ(box->process, &asker);
    const auto shown = machine.journal.Select({"MessageBox"});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Text(), "MessageBox caption=Asker text=Proceed? type=0x40");
    PostMessageW(box->handle, WM_CLOSE, 0, 0);
    machine.RunUntilIdle();
    EXPECT_TRUE(asker.ended);
    EXPECT_EQ(asker.exitCode, 5u);
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(machine.FindWindowByClass(L"#32770"), nullptr);
}

// After a change of mode every top-level window, of any program and desktop, gets
// WM_DISPLAYCHANGE with the new depth and size, when it next looks at its queue.
TEST(DisplayChange, EveryTopLevelWindowHearsOfIt)
{
    winsim::Machine machine;
    std::vector<std::pair<std::string, LPARAM>> heard;
    auto listener = [&heard](const wchar_t* name, winsim::Desktop* desktop) {
        winsim::ProgramWindowOptions window;
        window.className = name;
        window.desktop = desktop;
        window.visible = false;
        window.handler = [&heard, name](HWND, UINT message, WPARAM wParam, LPARAM lParam, bool& handled) -> LRESULT {
            if (message == WM_DISPLAYCHANGE) {
                heard.push_back({winsim::Narrow(name) + " " + std::to_string(wParam), lParam});
                handled = true;
            }
            return 0;
        };
        return winsim::CreateProgramWindow(window);
    };
    listener(L"UserWindow", machine.FirstSession().userDesktop.get());
    listener(L"LogonWindow", machine.FirstSession().logonDesktop.get());
    machine.RunUntilIdle();
    DEVMODEW mode = {};
    mode.dmSize = sizeof(mode);
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYORIENTATION;
    mode.dmPelsWidth = 800;
    mode.dmPelsHeight = 1280;
    mode.dmDisplayOrientation = DMDO_90;
    ASSERT_EQ(ChangeDisplaySettingsExW(nullptr, &mode, nullptr, CDS_TEST, nullptr), DISP_CHANGE_SUCCESSFUL);
    machine.RunUntilIdle();
    EXPECT_TRUE(heard.empty());   // a test changes nothing
    ASSERT_EQ(ChangeDisplaySettingsExW(nullptr, &mode, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
    machine.RunUntilIdle();
    std::sort(heard.begin(), heard.end());
    const std::vector<std::pair<std::string, LPARAM>> expected = {{"LogonWindow 32", (1280 << 16) | 800},
                                                                  {"UserWindow 32", (1280 << 16) | 800}};
    EXPECT_EQ(heard, expected);
}

// The firmware's methods answer elevated callers; a user's program is refused (and nothing is
// journaled) unless the tablet's maker opened them to users.
TEST(FirmwareRights, MethodsForElevatedCallersOnlyUnlessOpened)
{
    for (bool opened : {false, true}) {
        for (bool elevated : {false, true}) {
            SCOPED_TRACE(std::string(opened ? "opened" : "default") + (elevated ? ", elevated" : ", user"));
            winsim::Machine machine;
            winsim::firmware::SettingsOf(machine).methodsForUsers = opened;
            winsim::firmware::SetRotationLock(machine, 1);
            int read = -1;
            BOOL locked = 7;
            winsim::ProcessOptions options;
            options.image = L"C:\\Program Files\\Test\\reader.exe";
            options.session = &machine.FirstSession();
            options.elevated = elevated;
            options.main = [&read, &locked] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                     RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
                read = ReadRotationLock(&locked);
                CoUninitialize();
                return 0;
            };
            winsim::Process& reader = machine.StartProcess(options);
            machine.RunUntil([&reader] { return reader.ended; }, 1000);
            const bool allowed = opened || elevated;
            EXPECT_EQ(read, allowed ? 1 : 0);
            EXPECT_EQ(locked, allowed ? TRUE : 7);
            EXPECT_EQ(machine.journal.Select({"firmware"}).size(), allowed ? 1u : 0u);
            EXPECT_TRUE(reader.leaksAtExit.empty()) << ::testing::PrintToString(reader.leaksAtExit);
        }
    }
}

}  // namespace
