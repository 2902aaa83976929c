// The registry: keys and typed values, open keys as handles of the process, and the 32-bit view
// that WOW64 gives a 32-bit program of HKEY_LOCAL_MACHINE\Software on 64-bit Windows.
#include <winsim/sim_registry.h>

#include "shell_internal.h"

#include <cstring>
#include <cwchar>

namespace winsim {

namespace {

constexpr LONG ERROR_BAD_PATHNAME = 161;
constexpr LONG ERROR_KEY_DELETED = 1018;

struct RegistryValue {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct RegistryKey {
    std::wstring path;                                 // as created, e.g. HKLM\Software\Vantor
    std::map<std::wstring, RegistryValue> values;      // lower-case name -> value
};

struct Registry {
    std::map<std::wstring, RegistryKey> keys;          // lower-case path -> key
};

Registry& Hive() { return M().extensions.Get<Registry>(); }

const wchar_t* RootName(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE) {
        return L"HKLM";
    }
    if (key == HKEY_CURRENT_USER) {
        return L"HKCU";
    }
    if (key == HKEY_CLASSES_ROOT) {
        return L"HKCR";
    }
    if (key == HKEY_USERS) {
        return L"HKU";
    }
    return nullptr;
}

// Splits a subkey path; a trailing backslash is allowed, an empty component elsewhere is not.
bool SplitPath(const std::wstring& text, std::vector<std::wstring>& parts)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        std::wstring part = text.substr(start, end - start);
        if (part.empty()) {
            if (end == text.size() && start == text.size()) {
                break;
            }
            return false;
        }
        parts.push_back(part);
        start = end + 1;
    }
    return true;
}

// The full path of `subKey` below `base` in the view that `redirect` selects.
std::wstring Resolve(const std::wstring& base, const std::vector<std::wstring>& subKey, bool redirect)
{
    std::vector<std::wstring> parts;
    SplitPath(base, parts);
    parts.insert(parts.end(), subKey.begin(), subKey.end());
    if (redirect && parts.size() >= 2 && parts[0] == L"HKLM" && Lower(parts[1]) == L"software" &&
        (parts.size() < 3 || Lower(parts[2]) != L"wow6432node")) {
        parts.insert(parts.begin() + 2, L"Wow6432Node");
    }
    std::wstring path;
    for (const auto& part : parts) {
        path += (path.empty() ? L"" : L"\\") + part;
    }
    return path;
}

bool Redirects(REGSAM access)
{
    return M().config.windows64 && (access & KEY_WOW64_64KEY) == 0;
}

RegistryKey* FindKey(const std::wstring& path)
{
    auto found = Hive().keys.find(Lower(path));
    return found == Hive().keys.end() ? nullptr : &found->second;
}

RegistryKey& EnsureKey(const std::wstring& path)
{
    std::vector<std::wstring> parts;
    SplitPath(path, parts);
    std::wstring prefix;
    RegistryKey* key = nullptr;
    for (const auto& part : parts) {
        prefix += (prefix.empty() ? L"" : L"\\") + part;
        auto& entry = Hive().keys[Lower(prefix)];
        if (entry.path.empty()) {
            entry.path = prefix;
        }
        key = &entry;
    }
    return *key;
}

// What an open key handle or a root key stands for.
struct KeyRef {
    std::wstring path;
    DWORD access = 0;
};

bool LookUpKey(HKEY key, KeyRef& ref)
{
    if (const wchar_t* root = RootName(key)) {
        ref.path = root;
        ref.access = KEY_ALL_ACCESS;
        return true;
    }
    HandleEntry* entry = LookUpHandle(reinterpret_cast<HANDLE>(key));
    if (entry == nullptr || entry->object->type != KernelObject::Type::Key) {
        return false;
    }
    ref.path = entry->object->name;
    ref.access = entry->access;
    return true;
}

HKEY NewKeyHandle(const std::wstring& path, REGSAM access)
{
    auto object = std::make_shared<KernelObject>();
    object->type = KernelObject::Type::Key;
    object->name = path;
    return reinterpret_cast<HKEY>(
        NewHandle(CurrentProcess(), object, access & ~static_cast<REGSAM>(KEY_WOW64_64KEY | KEY_WOW64_32KEY)));
}

// Opens (or creates) `subKey` below `key` for the calling process.
LSTATUS OpenKey(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result, bool create, LPDWORD disposition)
{
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if ((access & KEY_WOW64_64KEY) != 0 && (access & KEY_WOW64_32KEY) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef base;
    if (!LookUpKey(key, base)) {
        return ERROR_INVALID_HANDLE;
    }
    std::vector<std::wstring> parts;
    if (subKey != nullptr && !SplitPath(subKey, parts)) {
        return ERROR_BAD_PATHNAME;
    }
    std::wstring path = Resolve(base.path, parts, Redirects(access));
    RegistryKey* found = FindKey(path);
    if (found == nullptr) {
        if (!create) {
            return ERROR_FILE_NOT_FOUND;
        }
        found = &EnsureKey(path);
        if (disposition != nullptr) {
            *disposition = REG_CREATED_NEW_KEY;
        }
    } else if (disposition != nullptr) {
        *disposition = REG_OPENED_EXISTING_KEY;
    }
    *result = NewKeyHandle(found->path, access);
    return ERROR_SUCCESS;
}

std::wstring TestPath(HKEY root, const std::wstring& key, RegistryView view)
{
    std::vector<std::wstring> parts;
    if (RootName(root) == nullptr || !SplitPath(key, parts)) {
        Fatal("a registry path of a test is malformed");
    }
    return Resolve(RootName(root), parts, view == RegistryView::Program32 && M().config.windows64);
}

void SetUpRegistry(Machine& machine)
{
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS}) {
        EnsureKey(RootName(root));
    }
    const std::wstring currentVersion = L"Software\\Microsoft\\Windows\\CurrentVersion";
    for (RegistryView view : {RegistryView::Native, RegistryView::Program32}) {
        const bool native = view == RegistryView::Native;
        SetRegistryString(machine, HKEY_LOCAL_MACHINE, currentVersion, L"ProgramFilesDir",
                          shell::ProgramFilesFolder(native), view);
        SetRegistryString(machine, HKEY_LOCAL_MACHINE, currentVersion, L"CommonFilesDir",
                          shell::CommonFilesFolder(native), view);
    }
}

MachineSetup registrySetup(&SetUpRegistry);

}  // namespace

void SetRegistryValue(Machine&, HKEY root, const std::wstring& key, const std::wstring& name, DWORD type,
                      const std::vector<BYTE>& data, RegistryView view)
{
    EnsureKey(TestPath(root, key, view)).values[Lower(name)] = RegistryValue{name, type, data};
}

void SetRegistryDword(Machine& machine, HKEY root, const std::wstring& key, const std::wstring& name, DWORD value,
                      RegistryView view)
{
    std::vector<BYTE> data(sizeof(value));
    std::memcpy(data.data(), &value, sizeof(value));
    SetRegistryValue(machine, root, key, name, REG_DWORD, data, view);
}

void SetRegistryString(Machine& machine, HKEY root, const std::wstring& key, const std::wstring& name,
                       const std::wstring& value, RegistryView view, DWORD type)
{
    std::vector<BYTE> data((value.size() + 1) * sizeof(WCHAR));
    std::memcpy(data.data(), value.c_str(), data.size());
    SetRegistryValue(machine, root, key, name, type, data, view);
}

void DeleteRegistryValue(Machine&, HKEY root, const std::wstring& key, const std::wstring& name, RegistryView view)
{
    if (RegistryKey* found = FindKey(TestPath(root, key, view))) {
        found->values.erase(Lower(name));
    }
}

void DeleteRegistryKey(Machine&, HKEY root, const std::wstring& key, RegistryView view)
{
    const std::wstring path = Lower(TestPath(root, key, view));
    auto& keys = Hive().keys;
    for (auto it = keys.begin(); it != keys.end();) {
        const bool inside = it->first == path || (it->first.size() > path.size() &&
                                                  it->first.compare(0, path.size(), path) == 0 &&
                                                  it->first[path.size()] == L'\\');
        it = inside ? keys.erase(it) : std::next(it);
    }
}

bool RegistryKeyExists(Machine&, HKEY root, const std::wstring& key, RegistryView view)
{
    return FindKey(TestPath(root, key, view)) != nullptr;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result)
{
    if (M().ShouldFail("RegOpenKeyExW", [&] { return subKey != nullptr ? Narrow(subKey) : std::string(); })) {
        if (result != nullptr) {
            *result = nullptr;
        }
        return ERROR_ACCESS_DENIED;
    }
    return OpenKey(key, subKey, desired, result, false, nullptr);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired, LPSECURITY_ATTRIBUTES,
                               PHKEY result, LPDWORD disposition)
{
    if (subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return OpenKey(key, subKey, desired, result, true, disposition);
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataBytes)
{
    if (reserved != nullptr || (data != nullptr && dataBytes == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    if (!LookUpKey(key, ref)) {
        return ERROR_INVALID_HANDLE;
    }
    if ((ref.access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (M().ShouldFail("RegQueryValueExW", [&] { return valueName != nullptr ? Narrow(valueName) : std::string(); })) {
        return ERROR_ACCESS_DENIED;
    }
    RegistryKey* found = FindKey(ref.path);
    if (found == nullptr) {
        return ERROR_KEY_DELETED;
    }
    auto value = found->values.find(Lower(valueName != nullptr ? valueName : L""));
    if (value == found->values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const auto& bytes = value->second.data;
    if (type != nullptr) {
        *type = value->second.type;
    }
    if (data == nullptr) {
        if (dataBytes != nullptr) {
            *dataBytes = static_cast<DWORD>(bytes.size());
        }
        return ERROR_SUCCESS;
    }
    if (*dataBytes < bytes.size()) {
        // Undefined on Windows; the part that fits makes a caller that relies on it visible.
        std::memcpy(data, bytes.data(), *dataBytes);
        *dataBytes = static_cast<DWORD>(bytes.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *dataBytes = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes)
{
    KeyRef ref;
    if (!LookUpKey(key, ref)) {
        return ERROR_INVALID_HANDLE;
    }
    if ((ref.access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    RegistryKey* found = FindKey(ref.path);
    if (found == nullptr) {
        return ERROR_KEY_DELETED;
    }
    if (data == nullptr && dataBytes != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring name = valueName != nullptr ? valueName : L"";
    std::vector<BYTE> bytes(data, data + dataBytes);
    found->values[Lower(name)] = RegistryValue{name, type, bytes};
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    KeyRef ref;
    if (!LookUpKey(key, ref)) {
        return ERROR_INVALID_HANDLE;
    }
    if ((ref.access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    RegistryKey* found = FindKey(ref.path);
    if (found == nullptr) {
        return ERROR_KEY_DELETED;
    }
    return found->values.erase(Lower(valueName != nullptr ? valueName : L"")) != 0 ? ERROR_SUCCESS
                                                                                   : ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI RegCloseKey(HKEY key)
{
    if (RootName(key) != nullptr) {
        return ERROR_SUCCESS;
    }
    HandleEntry* entry = LookUpHandle(reinterpret_cast<HANDLE>(key));
    if (entry == nullptr || entry->object->type != KernelObject::Type::Key) {
        return ERROR_INVALID_HANDLE;
    }
    FreeHandle(reinterpret_cast<uintptr_t>(key));
    return ERROR_SUCCESS;
}

}  // extern "C"
