// COM apartments: each thread enters one apartment, balances CoInitializeEx with CoUninitialize,
// and a thread that ends inside its apartment is a leak of its process, named by its call site.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <winsim/sim.h>

namespace {

struct Apartments {
    std::vector<std::string> seen;
    int workerModel = -2;
};

DWORD WINAPI LeavesComInitialised(LPVOID parameter)
{
    auto* apartments = static_cast<Apartments*>(parameter);
    apartments->seen.push_back("worker mta " + std::to_string(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    apartments->workerModel = winsim::CurrentThread().comModel;
    return 0;
}

TEST(ComApartments, EachThreadKeepsItsApartmentAndOneThatEndsInsideItIsALeakWithItsCallSite)
{
    winsim::Machine machine;
    Apartments apartments;
    int mainModel = -2;
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\apartments.exe";
    options.main = [&apartments, &mainModel] {
        apartments.seen.push_back("sta " + std::to_string(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        apartments.seen.push_back("sta again " + std::to_string(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        apartments.seen.push_back("mta " + std::to_string(CoInitializeEx(nullptr, COINIT_MULTITHREADED) ==
                                                          RPC_E_CHANGED_MODE));
        mainModel = winsim::CurrentThread().comModel;
        CoUninitialize();
        CoUninitialize();
        HANDLE worker = CreateThread(nullptr, 0, LeavesComInitialised, &apartments, 0, nullptr);
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
        return 0;
    };
    winsim::Process& process = machine.StartProcess(options);
    machine.Run(10);
    ASSERT_TRUE(process.ended);
    EXPECT_EQ(apartments.seen, (std::vector<std::string>{"sta 0", "sta again 1", "mta 1", "worker mta 0"}));
    EXPECT_EQ(mainModel, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(apartments.workerModel, COINIT_MULTITHREADED);
    // The balanced main thread left nothing; the worker is reported with the code that called
    // CoInitializeEx.
    ASSERT_EQ(process.leaksAtExit.size(), 1u);
    const std::string& leak = process.leaksAtExit[0];
    EXPECT_EQ(leak.rfind("COM initialised on thread ", 0), 0u) << leak;
    EXPECT_NE(leak.find(" by "), std::string::npos) << leak;
    EXPECT_NE(leak.find("tests_winsim"), std::string::npos) << leak;
}

}  // namespace
