// Modules: the programs' own modules (one private copy per simulated process, so that every
// process has its own globals, as on Windows) and the exports of the system libraries.
#include "state.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

namespace winsim {

namespace {

// Gives each simulated process its own loaded copy of its program module, and answers the module,
// export and resource calls of Windows from tables in the machine. A system library is a mere
// record: it exists for programs once the export table has an entry for it, and its handle leads
// back to that entry. Library names are compared in lower case and without a final ".dll", so
// "User32.DLL" and "user32" are the same. Loads of system libraries are counted per process, which
// is where the leak report takes them from.
std::wstring LibraryKey(const WCHAR* name)
{
    std::wstring key = Lower(name);
    if (key.size() > 4 && key.compare(key.size() - 4, 4, L".dll") == 0) {
        key.resize(key.size() - 4);
    }
    return key;
}

// The handle is only looked up, never dereferenced, so an unknown value simply gives null.
Module* ModuleOf(HMODULE handle)
{
    auto found = S().modules.find(handle);
    return found == S().modules.end() ? nullptr : found->second.get();
}

// Creates the record on first use and afterwards returns the same one, so all processes see the
// same handle for a library. It accepts any key; callers check the export table first.
Module& SystemModule(const std::wstring& key)
{
    for (auto& [handle, module] : S().modules) {
        if (module->system && module->name == key) {
            return *module;
        }
    }
    auto module = std::make_unique<Module>();
    module->handle = reinterpret_cast<HMODULE>(S().nextModule += 0x10000);
    module->name = key;
    module->system = true;
    Module& result = *module;
    S().modules[result.handle] = std::move(module);
    return result;
}

BOOL WINAPI SimIsWow64Process(HANDLE process, PBOOL wow64)
{
    if (process == nullptr || wow64 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Every program of ours is a 32-bit program.
    *wow64 = M().config.windows64 ? TRUE : FALSE;
    return TRUE;
}

// The result must be cast back to the real type before it is called. The step through void (*)()
// is the form that compilers accept without a warning about incompatible function types.
template <typename Function>
FARPROC AsFarProc(Function function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

// The constructor calls this before the setups, which can then replace or remove these exports.
void RegisterDefaultExports()
{
    M().SetExport(L"kernel32", "IsWow64Process", AsFarProc(&SimIsWow64Process));
    M().SetExport(L"kernel32", "GetProcessId", AsFarProc(&GetProcessId));
    M().SetExport(L"user32", "ChangeWindowMessageFilter", AsFarProc(&ChangeWindowMessageFilter));
}

void Machine::SetExport(const std::wstring& library, const std::string& name, FARPROC address)
{
    state_->exports[LibraryKey(library.c_str())][name] = address;
}

// Removes the function but leaves the library: LoadLibraryW still succeeds, and GetProcAddress
// then reports ERROR_PROC_NOT_FOUND.
void Machine::RemoveExport(const std::wstring& library, const std::string& name)
{
    state_->exports[LibraryKey(library.c_str())].erase(name);
}

void LoadProgramModule(Process& process, const std::string& path)
{
    auto& slots = S().moduleSlots[path];
    size_t slot = 0;
    // Takes the lowest free slot. dlopen returns the same library, with the same globals, for a
    // file that is already open, so processes that run the same program at once need different
    // files: the first gets "0-name", the second "1-name".
    while (slot < slots.size() && slots[slot]) {
        ++slot;
    }
    if (slot == slots.size()) {
        slots.push_back(false);
    }
    slots[slot] = true;
    std::string base = std::filesystem::path(path).filename().string();
    std::string copy = S().moduleDirectory + "/" + std::to_string(slot) + "-" + base;
    std::error_code error;
    if (!std::filesystem::exists(copy)) {
        std::filesystem::copy_file(path, copy, error);
        if (error) {
            Fatal("cannot copy program module " + path + ": " + error.message());
        }
    }
    auto module = std::make_unique<Module>();
    module->handle = reinterpret_cast<HMODULE>(S().nextModule += 0x10000);
    module->name = Lower(process.name);
    module->sourcePath = path;
    module->copyPath = copy;
    module->slot = static_cast<int>(slot);
    Module& record = *module;
    S().modules[record.handle] = std::move(module);
    // Set before dlopen, so that a static initialiser that calls GetModuleHandleW(nullptr) already
    // gets the handle.
    process.module = &record;
    // The module's static initialisers run here, on the process's main thread; their calls are
    // the module's calls (they have a call site) before dlopen has returned its handle.
    record.loading = true;
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call. RTLD_LOCAL keeps
    // the symbols of one copy from being used to resolve those of another.
    record.library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    record.loading = false;
    if (record.library == nullptr) {
        Fatal(std::string("cannot load program module: ") + dlerror());
    }
    auto resources = reinterpret_cast<const WinsimModuleResources* (*)()>(dlsym(record.library, "WinsimResources"));
    // A module need not export WinsimResources; without it string and icon lookups in the module
    // fail.
    record.resources = resources != nullptr ? resources() : nullptr;
}

void UnloadProgramModule(Process& process)
{
    Module* module = process.module;
    // Makes the call harmless for a process that runs a plain function and for a module that is
    // already unloaded.
    if (module == nullptr || module->library == nullptr) {
        return;
    }
    dlclose(module->library);
    module->library = nullptr;
    // Released after dlclose: if the slot were taken while its file was still open, the next
    // process would share the old globals.
    S().moduleSlots[module->sourcePath][static_cast<size_t>(module->slot)] = false;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

HMODULE WINAPI GetModuleHandleW(LPCWSTR name)
{
    if (name == nullptr) {
        // Null stands for the program itself. A process that runs a plain function has no module
        // and gets null.
        Module* module = CurrentProcess().module;
        return module != nullptr ? module->handle : nullptr;
    }
    std::wstring key = LibraryKey(name);
    // Checked first, because SystemModule would create a record for any name. Unlike LoadLibraryW,
    // this call counts no load.
    if (S().exports.count(key) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return SystemModule(key).handle;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring key = LibraryKey(name);
    // Journalled before the outcome is known, so failed attempts appear as well.
    M().journal.Add("LoadLibrary", {{"name", Narrow(name)}});
    // For a library without exports the call fails at once, and the fault rules are not asked.
    if (S().exports.count(key) == 0 || M().ShouldFail("LoadLibraryW", [&] { return name != nullptr ? Narrow(name) : std::string(); })) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ++CurrentProcess().loadedLibraries[key];
    return SystemModule(key).handle;
}

BOOL WINAPI FreeLibrary(HMODULE handle)
{
    Module* module = ModuleOf(handle);
    if (module == nullptr || !module->system) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A library that the process never loaded gets a count of 0 here and ends in Fatal, also when
    // its handle came from GetModuleHandleW. The record itself is kept, so the handle can still be
    // looked up after the last release.
    int& count = CurrentProcess().loadedLibraries[module->name];
    if (count <= 0) {
        Fatal("FreeLibrary of a library that the process did not load");
    }
    --count;
    M().journal.Add("FreeLibrary", {{"name", Narrow(module->name)}});
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE handle, LPCSTR name)
{
    Module* module = ModuleOf(handle);
    // Program modules are refused: only system libraries have an export table.
    if (module == nullptr || !module->system || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto& table = S().exports[module->name];
    auto found = table.find(name);
    if (found == table.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return found->second;
}

int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax)
{
    Module* module = ModuleOf(instance);
    if (buffer == nullptr || bufferMax <= 0) {
        return 0;
    }
    // From here on a failure leaves an empty string in the buffer.
    buffer[0] = 0;
    if (module == nullptr || module->resources == nullptr) {
        SetLastError(1814);
        return 0;
    }
    for (UINT i = 0; i < module->resources->stringCount; ++i) {
        const auto& entry = module->resources->strings[i];
        if (entry.id == id) {
            // One place is kept for the terminator: with bufferMax 5, "Settings" becomes "Sett"
            // and the result is 4.
            size_t length = std::min<size_t>(std::wcslen(entry.text), static_cast<size_t>(bufferMax - 1));
            std::wmemcpy(buffer, entry.text, length);
            buffer[length] = 0;
            return static_cast<int>(length);
        }
    }
    SetLastError(1814);
    return 0;
}

HICON WINAPI LoadIconW(HINSTANCE instance, LPCWSTR name)
{
    if (instance == nullptr) {
        // Icons of the system need no resource table; the value is made from the id, so 32512
        // (0x7F00) gives 0x10F00.
        return reinterpret_cast<HICON>(static_cast<uintptr_t>(0x9000 + LOWORD(name)));
    }
    Module* module = ModuleOf(instance);
    if (module != nullptr && module->resources != nullptr && IS_INTRESOURCE(name)) {
        for (UINT i = 0; i < module->resources->iconGroupCount; ++i) {
            if (module->resources->iconGroups[i] == LOWORD(name)) {
                // Module handles are 0x10000 apart and the id has 16 bits, so icons of different
                // modules cannot get the same value: handle 0x20000 with icon 101 gives 0x20065.
                return reinterpret_cast<HICON>(reinterpret_cast<uintptr_t>(instance) + LOWORD(name));
            }
        }
    }
    SetLastError(1814);
    return nullptr;
}

HCURSOR WINAPI LoadCursorW(HINSTANCE, LPCWSTR name)
{
    // The instance is ignored and the call does not fail. The base differs from that of the system
    // icons, so the same id gives a different value: 32512 becomes 0x11F00.
    return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(0xA000 + LOWORD(name)));
}

}  // extern "C"
