// The process list, opening processes, their creation times, and ShellExecuteExW.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <winsim/processes.h>
#include <winsim/sim_shell.h>
#include <winsim/sim.h>

#include "support/Programs.h"

namespace {

winsim::Process& StartSleeper(winsim::Machine& machine, const std::wstring& image, bool elevated = false)
{
    winsim::ProcessOptions options;
    options.image = image;
    options.elevated = elevated;
    options.main = [] {
        Sleep(INFINITE);
        return 0;
    };
    return machine.StartProcess(options);
}

std::vector<DWORD> ListedIds(DWORD capacity)
{
    std::vector<DWORD> ids(capacity + 1, 0xFFFFFFFF);
    DWORD bytes = 0;
    EXPECT_TRUE(EnumProcesses(ids.data(), capacity * sizeof(DWORD), &bytes));
    EXPECT_EQ(ids[capacity], 0xFFFFFFFF) << "wrote past the buffer";
    ids.resize(bytes / sizeof(DWORD));
    return ids;
}

uint64_t CreationOf(HANDLE process)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

TEST(ProcessList, RunningProcessesInStartOrderCutAtTheBuffer)
{
    winsim::Machine machine;
    winsim::Process& first = StartSleeper(machine, L"C:\\a\\first.exe");
    winsim::Process& second = StartSleeper(machine, L"C:\\a\\second.exe");
    winsim::ProcessOptions quick;
    quick.image = L"C:\\a\\quick.exe";
    quick.main = [] { return 0; };
    winsim::Process& ended = machine.StartProcess(quick);
    winsim::Process& third = StartSleeper(machine, L"C:\\a\\third.exe");
    machine.RunUntilIdle();
    ASSERT_TRUE(ended.ended);

    EXPECT_EQ(ListedIds(100), (std::vector<DWORD>{4, first.id, second.id, third.id}));
    EXPECT_EQ(ListedIds(2), (std::vector<DWORD>{4, first.id}));
    EXPECT_EQ(ListedIds(0), std::vector<DWORD>{});

    machine.faults["EnumProcesses"] = [](winsim::Process&) { return true; };
    DWORD ids[4];
    DWORD bytes = 123;
    EXPECT_FALSE(EnumProcesses(ids, sizeof(ids), &bytes));
}

TEST(ProcessList, MoreThanAThousandProcesses)
{
    winsim::Machine machine;
    auto idle = winsim::StartIdleProcesses(machine, 1100, L"C:\\a\\svc.exe");
    machine.RunUntilIdle();
    std::vector<DWORD> ids = ListedIds(1000);
    ASSERT_EQ(ids.size(), 1000u);
    EXPECT_EQ(ids[999], idle[998]->id);
    EXPECT_EQ(ListedIds(2000).size(), 1101u);
}

TEST(OpenProcess, WhoMayOpenWhom)
{
    winsim::Machine machine;
    winsim::Process& plain = StartSleeper(machine, L"C:\\a\\plain.exe");
    winsim::Process& elevated = StartSleeper(machine, L"C:\\a\\admin.exe", true);
    winsim::Process& guarded = StartSleeper(machine, L"C:\\a\\guarded.exe", true);
    winsim::AccessOf(guarded).refuseOpen = true;
    winsim::Process& caller = StartSleeper(machine, L"C:\\a\\caller.exe");
    winsim::Process& elevatedCaller = StartSleeper(machine, L"C:\\a\\elevatedcaller.exe", true);
    machine.RunUntilIdle();

    struct Case {
        winsim::Process* as;
        DWORD id;
        DWORD access;
        DWORD error;  // 0: opens
    } cases[] = {
        {&caller, plain.id, PROCESS_QUERY_INFORMATION, 0},
        {&caller, elevated.id, PROCESS_QUERY_INFORMATION, ERROR_ACCESS_DENIED},
        {&caller, elevated.id, PROCESS_QUERY_LIMITED_INFORMATION, 0},
        {&elevatedCaller, elevated.id, PROCESS_QUERY_INFORMATION, 0},
        {&elevatedCaller, guarded.id, PROCESS_QUERY_INFORMATION, ERROR_ACCESS_DENIED},
        {&elevatedCaller, 4, PROCESS_QUERY_INFORMATION, ERROR_ACCESS_DENIED},
        {&elevatedCaller, 0, PROCESS_QUERY_INFORMATION, ERROR_INVALID_PARAMETER},
        {&elevatedCaller, 99999, PROCESS_QUERY_INFORMATION, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        machine.ActAs(c.as);
        SetLastError(0);
        HANDLE handle = OpenProcess(c.access, FALSE, c.id);
        EXPECT_EQ(handle == nullptr, c.error != 0) << winsim::Narrow(c.as->name) << " opening " << c.id;
        EXPECT_EQ(GetLastError(), c.error) << winsim::Narrow(c.as->name) << " opening " << c.id;
        if (handle != nullptr) {
            EXPECT_EQ(GetProcessId(handle), c.id);
            CloseHandle(handle);
        }
    }
    machine.ActAs(nullptr);
}

TEST(ProcessTimes, CreationTimesFollowVirtualTimeAndMayBeShared)
{
    winsim::Machine machine;
    winsim::Process& early = StartSleeper(machine, L"C:\\a\\early.exe");
    machine.Run(1500);
    winsim::Process& late = StartSleeper(machine, L"C:\\a\\late.exe");
    winsim::Process& twin = StartSleeper(machine, L"C:\\a\\twin.exe");
    machine.RunUntilIdle();
    EXPECT_EQ(late.creationTime - early.creationTime, 1500u * 10000u);
    EXPECT_EQ(late.creationTime, twin.creationTime);

    machine.ActAs(&twin);
    HANDLE handle = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, early.id);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(CreationOf(handle), early.creationTime);
    EXPECT_EQ(CreationOf(GetCurrentProcess()), twin.creationTime);

    FILETIME a{5, 1}, b{6, 1}, c{4, 2};
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);
    EXPECT_EQ(CompareFileTime(&b, &c), -1) << "the high word counts first";

    winsim::AccessOf(early).refuseTimes = true;
    EXPECT_EQ(CreationOf(handle), 0u);
    winsim::AccessOf(early).refuseTimes = false;
    HANDLE noQuery = OpenProcess(PROCESS_TERMINATE, FALSE, early.id);
    EXPECT_EQ(CreationOf(noQuery), 0u) << "a handle without query access";
    CloseHandle(noQuery);
    CloseHandle(handle);
    machine.ActAs(nullptr);
}

struct LaunchResult {
    BOOL ok = FALSE;
    DWORD error = 0;
    bool handle = false;
    std::wstring started;
    std::wstring desktop;
    bool elevated = false;
};

// ShellExecuteExW from an elevated program on the logon desktop of session 1.
LaunchResult LaunchFrom(winsim::Machine& machine, const wchar_t* file, ULONG mask, const wchar_t* verb = nullptr,
                        bool redirectionOff = false)
{
    LaunchResult result;
    winsim::ProcessOptions options;
    options.image = L"C:\\a\\launcher.exe";
    options.session = &machine.FirstSession();
    options.desktop = machine.FirstSession().logonDesktop.get();
    options.elevated = true;
    options.main = [&result, file, mask, verb, redirectionOff] {
        if (redirectionOff) {
            Wow64EnableWow64FsRedirection(FALSE);
        }
        SHELLEXECUTEINFOW info = {};
        info.cbSize = sizeof(info);
        info.fMask = mask;
        info.lpVerb = verb;
        info.lpFile = file;
        info.lpParameters = L"";
        info.nShow = SW_SHOWNORMAL;
        result.ok = ShellExecuteExW(&info);
        result.error = result.ok ? 0 : GetLastError();
        result.handle = info.hProcess != nullptr;
        if (info.hProcess != nullptr) {
            winsim::Process* process = winsim::Machine::Current().FindProcess(GetProcessId(info.hProcess));
            result.started = process->image;
            result.desktop = process->desktop->name;
            result.elevated = process->elevated;
            CloseHandle(info.hProcess);
        }
        return 0;
    };
    winsim::Process& launcher = machine.StartProcess(options);
    machine.RunUntilIdle();
    EXPECT_EQ(launcher.leaksAtExit, std::vector<std::string>{});
    return result;
}

TEST(ShellExecuteEx, StartsOnTheCallersDesktopAndHandsOutTheProcess)
{
    winsim::Machine machine;
    int starts = 0;
    machine.programs[L"tool.exe"] = [&starts] {
        ++starts;
        Sleep(INFINITE);
        return 0;
    };
    machine.programs[L"single.exe"] = [] { return 0; };
    winsim::AddFile(machine, L"C:\\Tools\\tool.exe");
    winsim::AddFile(machine, L"C:\\Tools\\single.exe");
    winsim::AddFile(machine, L"C:\\Tools\\readme.txt");
    winsim::LaunchRulesOf(machine).withoutProcess.insert(L"single.exe");

    LaunchResult withHandle = LaunchFrom(machine, L"C:\\Tools\\tool.exe", SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI);
    EXPECT_TRUE(withHandle.ok);
    EXPECT_TRUE(withHandle.handle);
    EXPECT_EQ(withHandle.started, L"C:\\Tools\\tool.exe");
    EXPECT_EQ(withHandle.desktop, L"Winlogon");
    EXPECT_TRUE(withHandle.elevated);

    LaunchResult noHandleWanted = LaunchFrom(machine, L"C:\\Tools\\tool.exe", SEE_MASK_FLAG_NO_UI, L"open");
    EXPECT_TRUE(noHandleWanted.ok);
    EXPECT_FALSE(noHandleWanted.handle);
    EXPECT_EQ(starts, 2);

    LaunchResult handedOver = LaunchFrom(machine, L"C:\\Tools\\single.exe", SEE_MASK_NOCLOSEPROCESS);
    EXPECT_TRUE(handedOver.ok);
    EXPECT_FALSE(handedOver.handle);

    struct Failure {
        const wchar_t* file;
        const wchar_t* verb;
        DWORD error;
    } failures[] = {
        {L"C:\\Tools\\nothing.exe", nullptr, ERROR_FILE_NOT_FOUND},
        {L"C:\\Tools\\readme.txt", nullptr, 193},
        {L"C:\\Tools\\tool.exe", L"print", 1155},
    };
    for (const Failure& failure : failures) {
        LaunchResult result = LaunchFrom(machine, failure.file, SEE_MASK_NOCLOSEPROCESS, failure.verb);
        EXPECT_FALSE(result.ok) << winsim::Narrow(failure.file);
        EXPECT_EQ(result.error, failure.error) << winsim::Narrow(failure.file);
    }
    machine.faults["ShellExecuteExW"] = [](winsim::Process& p) { return p.name == L"launcher.exe"; };
    LaunchResult refused = LaunchFrom(machine, L"C:\\Tools\\tool.exe", SEE_MASK_NOCLOSEPROCESS);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(starts, 2);

    EXPECT_SEQUENCE((std::vector<std::string>{
                        "ShellExecuteEx verb= file=C:\\Tools\\tool.exe parameters= mask=0x440 show=1",
                        "launch program=C:\\Tools\\tool.exe desktop=Winlogon",
                        "ShellExecuteEx verb=open file=C:\\Tools\\tool.exe parameters= mask=0x400 show=1",
                        "launch program=C:\\Tools\\tool.exe desktop=Winlogon",
                        "ShellExecuteEx verb= file=C:\\Tools\\single.exe parameters= mask=0x40 show=1",
                        "launch program=C:\\Tools\\single.exe desktop=Winlogon",
                        "ShellExecuteEx verb= file=C:\\Tools\\nothing.exe parameters= mask=0x40 show=1",
                        "launch program=C:\\Tools\\nothing.exe desktop=Winlogon error=2",
                        "ShellExecuteEx verb= file=C:\\Tools\\readme.txt parameters= mask=0x40 show=1",
                        "launch program=C:\\Tools\\readme.txt desktop=Winlogon error=193",
                        "ShellExecuteEx verb=print file=C:\\Tools\\tool.exe parameters= mask=0x40 show=1",
                        "ShellExecuteEx verb= file=C:\\Tools\\tool.exe parameters= mask=0x40 show=1",
                    }),
                    machine.journal.Texts({"ShellExecuteEx", "launch"}));
}

TEST(ShellExecuteEx, A32BitProgramSeesTheSystemDirectoryRedirected)
{
    struct Case {
        const char* name;
        bool windows64;
        bool redirectionOff;
        std::string launch;
    } cases[] = {
        {"64-bit Windows", true, false, "launch program=C:\\Windows\\SysWOW64\\osk.exe desktop=Winlogon error=2"},
        // The shell cannot load its libraries from a WOW64 thread with redirection off.
        {"64-bit Windows, redirection off", true, true,
         "launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon error=126"},
        {"32-bit Windows", false, false, "launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon"},
    };
    for (const Case& c : cases) {
        winsim::MachineConfig config;
        config.windows64 = c.windows64;
        winsim::Machine machine(config);
        LaunchResult result =
            LaunchFrom(machine, L"C:\\Windows\\system32\\osk.exe", SEE_MASK_NOCLOSEPROCESS, nullptr, c.redirectionOff);
        EXPECT_EQ(result.ok, c.launch.find("error") == std::string::npos) << c.name;
        EXPECT_SEQUENCE((std::vector<std::string>{c.launch}), machine.journal.Texts({"launch"})) << c.name;
    }
}

}  // namespace
