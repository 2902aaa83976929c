// COM apartments and security, class creation, BSTR and VARIANT, with accounting per process.
#include <winsim/comobject.h>

#include "heap.h"
#include "state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <cxxabi.h>
#include <dlfcn.h>

namespace winsim {

namespace {

// "function (module)" of a code address, or "module+0xoffset" when the function has no name in
// the module's symbol table.
std::string DescribeCode(void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0) {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", address);
        return text;
    }
    std::string module = info.dli_fname != nullptr ? info.dli_fname : "?";
    module = module.substr(module.find_last_of('/') + 1);
    if (info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        std::free(demangled);
        return name + " (" + module + ")";
    }
    char offset[32];
    std::snprintf(offset, sizeof(offset), "+0x%lx",
                  static_cast<unsigned long>(static_cast<char*>(address) - static_cast<char*>(info.dli_fbase)));
    return module + offset;
}

}  // namespace

std::string ComStillInitialised(Thread& thread)
{
    return "COM initialised on thread " + std::to_string(thread.id) + " by " +
           thread.extensions.Get<ComCallSite>().site;
}

const IID IID_IUnknown_Sim = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

int& ComObjectCount(Process& owner, const char* name)
{
    // The literal found moves one place towards the front: the kinds a report's path counts (its
    // values, three at a time) come to be found at the first look or so.
    auto& counts = owner.comObjectCounts;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i].first == name) {
            if (i > 0) {
                std::swap(counts[i], counts[i - 1]);
                return *counts[i - 1].second;
            }
            return *counts[i].second;
        }
    }
    // A map's entries stay where they are while others come and go, and none is ever erased.
    auto found = owner.liveComObjects.find(std::string_view(name));
    if (found == owner.liveComObjects.end()) {
        found = owner.liveComObjects.emplace(name, 0).first;
    }
    owner.comObjectCounts.emplace_back(name, &found->second);
    return found->second;
}

void CountComObject(Process& owner, const char* name, int delta) { ComObjectCount(owner, name) += delta; }

}  // namespace winsim

using namespace winsim;

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD coInit)
{
    Thread* self = Self();
    if (M().ShouldFail("CoInitializeEx")) {
        return E_OUTOFMEMORY;
    }
    int model = (coInit & COINIT_APARTMENTTHREADED) != 0 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (self->comInitCount > 0) {
        if (self->comModel != model) {
            return RPC_E_CHANGED_MODE;
        }
        ++self->comInitCount;
        return S_FALSE;
    }
    self->comInitCount = 1;
    self->comModel = model;
    self->extensions.Get<ComCallSite>().site = DescribeCode(__builtin_extract_return_addr(__builtin_return_address(0)));
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize()
{
    Thread* self = Self();
    if (self->comInitCount <= 0) {
        Fatal("CoUninitialize without a matching successful CoInitializeEx");
    }
    if (--self->comInitCount == 0) {
        self->comModel = -1;
    }
}

HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD authnLevel,
                                    DWORD impLevel, void*, DWORD capabilities, void*)
{
    Process& process = CurrentProcess();
    M().journal.Add("CoInitializeSecurity", {{"authn", std::to_string(authnLevel)},
                                             {"imp", std::to_string(impLevel)},
                                             {"capabilities", std::to_string(capabilities)}});
    if (Self()->comInitCount == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (M().ShouldFail("CoInitializeSecurity")) {
        return E_OUTOFMEMORY;
    }
    if (process.comSecurityInitialized) {
        return RPC_E_TOO_LATE;
    }
    process.comSecurityInitialized = true;
    return S_OK;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD, REFIID riid, LPVOID* object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (Self()->comInitCount == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if (M().ShouldFail("CoCreateInstance", [&] { return GuidText(clsid); })) {
        return REGDB_E_CLASSNOTREG;
    }
    for (auto& entry : S().comClasses) {
        if (entry.clsid == clsid) {
            return entry.create(riid, object);
        }
    }
    return REGDB_E_CLASSNOTREG;
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD, OLECHAR*, DWORD authnLevel, DWORD impLevel,
                                 RPC_AUTH_IDENTITY_HANDLE, DWORD)
{
    if (proxy == nullptr) {
        return E_INVALIDARG;
    }
    M().journal.Add("CoSetProxyBlanket", {{"authnService", std::to_string(authnService)},
                                          {"authn", std::to_string(authnLevel)},
                                          {"imp", std::to_string(impLevel)}});
    if (M().ShouldFail("CoSetProxyBlanket")) {
        return E_ACCESSDENIED;
    }
    return S_OK;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes)
{
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory != nullptr) {
        std::memset(memory, UNDEFINED_BYTE, bytes);
        NoteBlock(memory, BlockKind::TaskMemory, __builtin_extract_return_addr(__builtin_return_address(0)), bytes);
    }
    return memory;
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID memory, SIZE_T bytes)
{
    const void* site = __builtin_extract_return_addr(__builtin_return_address(0));
    if (memory == nullptr) {
        void* fresh = std::malloc(bytes == 0 ? 1 : bytes);
        if (fresh != nullptr) {
            std::memset(fresh, UNDEFINED_BYTE, bytes);
            NoteBlock(fresh, BlockKind::TaskMemory, site, bytes);
        }
        return fresh;
    }
    if (bytes == 0) {
        CoTaskMemFree(memory);
        return nullptr;
    }
    size_t before = 0;
    if (!BlockSize(memory, before)) {
        return nullptr;
    }
    // The block always moves, so that nothing can rely on its old address.
    void* moved = std::malloc(bytes);
    if (moved == nullptr) {
        return nullptr;   // the block stays as it was
    }
    std::memcpy(moved, memory, std::min(before, bytes));
    if (bytes > before) {
        std::memset(static_cast<unsigned char*>(moved) + before, UNDEFINED_BYTE, bytes - before);
    }
    ForgetBlock(memory);
    std::free(memory);
    NoteBlock(moved, BlockKind::TaskMemory, site, bytes);
    return moved;
}

void WINAPI CoTaskMemFree(LPVOID memory)
{
    if (memory == nullptr) {
        return;
    }
    ForgetBlock(memory);
    std::free(memory);
}

// A BSTR is preceded by its length in bytes, as on Windows.
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length)
{
    if (M().ShouldFail("SysAllocString", [&] { return text != nullptr ? Narrow(std::wstring(text, length)) : std::string(); })) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(UINT) + (length + 1) * sizeof(OLECHAR)));
    UINT bytes = length * static_cast<UINT>(sizeof(OLECHAR));
    std::memcpy(block, &bytes, sizeof(bytes));
    BSTR result = reinterpret_cast<BSTR>(block + sizeof(UINT));
    if (text != nullptr) {
        std::wmemcpy(result, text, length);
    } else {
        std::memset(result, UNDEFINED_BYTE, bytes);   // allocated, not initialised
    }
    result[length] = 0;
    Process& owner = CurrentProcess();
    S().bstrs[result] = &owner;
    ++owner.liveBstrs;
    return result;
}

BSTR WINAPI SysAllocString(const OLECHAR* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void WINAPI SysFreeString(BSTR text)
{
    if (text == nullptr) {
        return;
    }
    auto found = S().bstrs.find(text);
    if (found == S().bstrs.end()) {
        Fatal("SysFreeString of a pointer that is not a live BSTR");
    }
    --found->second->liveBstrs;
    S().bstrs.erase(found);
    std::free(reinterpret_cast<unsigned char*>(text) - sizeof(UINT));
}

UINT WINAPI SysStringByteLen(BSTR text)
{
    if (text == nullptr) {
        return 0;
    }
    UINT bytes;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(UINT), sizeof(bytes));
    return bytes;
}

UINT WINAPI SysStringLen(BSTR text) { return SysStringByteLen(text) / static_cast<UINT>(sizeof(OLECHAR)); }

// Windows sets only the type and leaves the value's bytes as they were; winsim fills them with
// UNDEFINED_BYTE (heap.h), so that a program that reads a value its type does not define reads
// nonsense.

void WINAPI VariantInit(VARIANTARG* variant)
{
    std::memset(variant, UNDEFINED_BYTE, sizeof(*variant));
    variant->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG* variant)
{
    if (variant == nullptr) {
        return E_INVALIDARG;
    }
    switch (variant->vt) {
    case VT_BSTR:
        SysFreeString(variant->bstrVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (variant->punkVal != nullptr) {
            variant->punkVal->Release();
        }
        break;
    default:
        break;
    }
    std::memset(variant, UNDEFINED_BYTE, sizeof(*variant));
    variant->vt = VT_EMPTY;
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* destination, const VARIANTARG* source)
{
    if (destination == nullptr || source == nullptr) {
        return E_INVALIDARG;
    }
    VariantClear(destination);
    *destination = *source;
    if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
        destination->bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
        source->punkVal->AddRef();
    }
    return S_OK;
}

}  // extern "C"
