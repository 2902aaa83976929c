// The calling thread's membership of the multithreaded apartment, for the life of a scope, and
// the process's COM security as the programs set it.
#pragma once
#include <windows.h>
#include <objbase.h>

// Joins the multithreaded apartment; leaves it at the end of the scope only if joining succeeded.
class ComApartment {
public:
    ComApartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComApartment()
    {
        if (joined_) {
            CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    bool Joined() const { return joined_; }

private:
    bool joined_;
};

// The process's COM security, once for the process: no authentication service list or
// credentials, impersonation for the calls it makes, at `authenticationLevel`. Whoever comes
// first sets it; a later call gets RPC_E_TOO_LATE, which counts as set.
inline bool InitializeComSecurity(DWORD authenticationLevel = RPC_C_AUTHN_LEVEL_DEFAULT)
{
    const HRESULT result = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, authenticationLevel,
                                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    return SUCCEEDED(result) || result == RPC_E_TOO_LATE;
}
