// Names of code addresses for winsim's reports: the function that holds an address, read from the
// full symbol table of its module's file, since the programs' modules keep their functions hidden
// from the dynamic symbol table that dladdr reads.
#include "heap.h"
#include "state.h"
#include "tsan.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace winsim {

namespace {

struct FunctionSymbol {
    uintptr_t start;
    uintptr_t size;
    std::string name;
};

// The functions of one module file, by start offset from its load address.
struct SymbolTable {
    std::map<uintptr_t, FunctionSymbol> functions;
    bool absolute = false;   // a fixed-address executable: symbols hold addresses, not offsets
};

SymbolTable ReadSymbolTable(const char* path)
{
    SymbolTable table;
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < sizeof(ElfW(Ehdr))) {
        return table;
    }
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes.data());
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_shoff == 0 ||
        header->e_shoff + header->e_shnum * sizeof(ElfW(Shdr)) > bytes.size()) {
        return table;
    }
    table.absolute = header->e_type == ET_EXEC;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes.data() + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const ElfW(Shdr)& symbols = sections[i];
        if (symbols.sh_type != SHT_SYMTAB || symbols.sh_link >= header->e_shnum ||
            symbols.sh_offset + symbols.sh_size > bytes.size()) {
            continue;
        }
        const ElfW(Shdr)& strings = sections[symbols.sh_link];
        if (strings.sh_offset + strings.sh_size > bytes.size()) {
            continue;
        }
        const auto* entries = reinterpret_cast<const ElfW(Sym)*>(bytes.data() + symbols.sh_offset);
        const size_t count = symbols.sh_size / sizeof(ElfW(Sym));
        for (size_t s = 0; s < count; ++s) {
            const ElfW(Sym)& symbol = entries[s];
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || symbol.st_name >= strings.sh_size) {
                continue;
            }
            const char* name = bytes.data() + strings.sh_offset + symbol.st_name;
            table.functions[symbol.st_value] = FunctionSymbol{symbol.st_value, symbol.st_size, name};
        }
    }
    return table;
}

std::string Demangled(const std::string& name)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && demangled != nullptr ? demangled : name;
    std::free(demangled);
    return result;
}

}  // namespace

std::string FunctionAt(const void* address)
{
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", address);
        return text;
    }
    // One simulated thread runs at a time, but the sanitizer builds run them on pthreads.
    static std::mutex lock;
    static std::map<std::string, SymbolTable> tables;
    const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    std::string module = info.dli_fname;
    {
        tsan::HiddenSync hidden;
        std::lock_guard<std::mutex> guard(lock);
        auto found = tables.find(module);
        if (found == tables.end()) {
            found = tables.emplace(module, ReadSymbolTable(info.dli_fname)).first;
        }
        const auto& functions = found->second.functions;
        const uintptr_t key = found->second.absolute ? reinterpret_cast<uintptr_t>(address) : offset;
        auto after = functions.upper_bound(key);
        if (after != functions.begin()) {
            const FunctionSymbol& symbol = std::prev(after)->second;
            if (key < symbol.start + symbol.size) {
                return Demangled(symbol.name);
            }
        }
    }
    if (info.dli_sname != nullptr) {
        return Demangled(info.dli_sname);
    }
    char text[32];
    std::snprintf(text, sizeof text, "+0x%zx", static_cast<size_t>(offset));
    return module.substr(module.find_last_of('/') + 1) + text;
}

}  // namespace winsim
