// Files: folders that exist or not, who may create files in them, sharing between openings, and
// the bytes written (see winsim/sim_files.h).
#include <winsim/sim_files.h>

#include "state.h"

#include <map>
#include <vector>

namespace winsim {

namespace {

struct FileRecord {
    std::wstring path;    // as first created
    std::string contents;
};

// One opening of a file, kept by its kernel object, so that it goes with the last handle.
struct Opening {
    std::wstring key;     // lower-case full path
    DWORD access = 0;
    DWORD shareMode = 0;
    size_t position = 0;
};

struct FileSystem {
    std::map<std::wstring, FileRecord> files;      // lower-case full path -> file
    std::map<std::wstring, bool> folders;          // lower-case full path -> writable by users
    std::map<std::wstring, std::vector<std::weak_ptr<KernelObject>>> openings;
};

FileSystem& FilesOf(Machine& machine) { return machine.extensions.Get<FileSystem>(); }

std::wstring ProfileOf(const Process& process)
{
    if (process.account.empty()) {
        return std::wstring();
    }
    return L"C:\\Users\\" + process.account;
}

// "C:\a\b" from an absolute or relative name; empty when the name is not a valid path.
std::wstring FullPath(const std::wstring& name, const Process& process)
{
    std::wstring path = name;
    for (auto& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    const bool absolute = path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                          path[1] == L':' && path[2] == L'\\';
    if (!absolute) {
        if (path.empty() || path[0] == L'\\' || path.find(L':') != std::wstring::npos) {
            return std::wstring();
        }
        std::wstring base = ProfileOf(process);
        path = (base.empty() ? M().config.systemDirectory : base) + L"\\" + path;
    }
    // Components: no empty ones, no characters that Windows refuses in names; "." and ".." resolve.
    std::vector<std::wstring> parts;
    size_t start = 3;
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        std::wstring part = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part.empty() || part.find_first_of(L"<>:\"|?*") != std::wstring::npos) {
            return std::wstring();
        }
        if (part == L"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (part != L".") {
            parts.push_back(part);
        }
        if (end == std::wstring::npos) {
            break;
        }
        start = end + 1;
    }
    if (parts.empty()) {
        return std::wstring();
    }
    std::wstring full = path.substr(0, 2);
    for (const auto& part : parts) {
        full += L"\\" + part;
    }
    return full;
}

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

// Whether the folder exists, and whether `process` may create files in it.
bool FolderExists(const std::wstring& folder, const Process& process, bool& writable)
{
    FileSystem& files = FilesOf(M());
    const std::wstring key = Lower(folder);
    auto found = files.folders.find(key);
    if (found != files.folders.end()) {
        writable = found->second || process.elevated;
        return true;
    }
    const std::wstring profile = Lower(ProfileOf(process));
    if (!profile.empty() &&
        (key == profile || key == profile + L"\\desktop" || key == profile + L"\\documents")) {
        writable = true;
        return true;
    }
    // The system's own folders.
    const std::wstring system[] = {L"c:", L"c:\\users", L"c:\\program files", Lower(M().config.windowsDirectory),
                                   Lower(M().config.systemDirectory)};
    for (const auto& name : system) {
        if (key == name) {
            writable = process.elevated;
            return true;
        }
    }
    return false;
}

bool SharingAllows(const Opening& open, DWORD access, DWORD shareMode)
{
    if ((access & GENERIC_WRITE) != 0 && (open.shareMode & FILE_SHARE_WRITE) == 0) {
        return false;
    }
    if ((access & GENERIC_READ) != 0 && (open.shareMode & FILE_SHARE_READ) == 0) {
        return false;
    }
    if ((open.access & GENERIC_WRITE) != 0 && (shareMode & FILE_SHARE_WRITE) == 0) {
        return false;
    }
    if ((open.access & GENERIC_READ) != 0 && (shareMode & FILE_SHARE_READ) == 0) {
        return false;
    }
    return true;
}

Opening* OpeningOf(HANDLE handle, DWORD neededAccess, DWORD& error)
{
    HandleEntry* entry = LookUpHandle(handle);
    if (entry == nullptr || entry->object->type != KernelObject::Type::File) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    auto* open = static_cast<Opening*>(entry->object->data.get());
    if ((open->access & neededAccess) != neededAccess) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return open;
}

// Openings for writing are journaled, refused ones too.
HANDLE FailCreate(const std::wstring& path, DWORD access, DWORD disposition, DWORD error)
{
    if ((access & GENERIC_WRITE) != 0) {
        M().journal.Add("file create", {{"path", Narrow(path)},
                                        {"disposition", std::to_string(disposition)},
                                        {"error", std::to_string(error)}});
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

namespace files {

void AddFolder(Machine& machine, const std::wstring& path, bool userWritable)
{
    FilesOf(machine).folders[Lower(path)] = userWritable;
}

std::optional<std::string> Contents(Machine& machine, const std::wstring& path)
{
    auto& files = FilesOf(machine).files;
    auto found = files.find(Lower(path));
    if (found == files.end()) {
        return std::nullopt;
    }
    return found->second.contents;
}

bool IsOpen(Machine& machine, const std::wstring& path)
{
    auto& openings = FilesOf(machine).openings[Lower(path)];
    for (const auto& open : openings) {
        if (!open.expired()) {
            return true;
        }
    }
    return false;
}

void PutFile(Machine& machine, const std::wstring& path, const std::string& contents)
{
    FilesOf(machine).files[Lower(path)] = FileRecord{path, contents};
}

}  // namespace files

}  // namespace winsim

using namespace winsim;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD, HANDLE templateFile)
{
    Process& process = CurrentProcess();
    const std::wstring given = name != nullptr ? name : L"";
    if (name == nullptr || templateFile != nullptr || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0)) {
        return FailCreate(given, access, disposition, ERROR_INVALID_PARAMETER);
    }
    const std::wstring path = FullPath(given, process);
    if (path.empty()) {
        return FailCreate(given, access, disposition, ERROR_INVALID_NAME);
    }
    if (M().ShouldFail("CreateFileW", [&] { return Narrow(path); })) {
        return FailCreate(path, access, disposition, ERROR_ACCESS_DENIED);
    }
    FileSystem& files = FilesOf(M());
    const std::wstring key = Lower(path);
    bool folderWritable = false;
    if (!FolderExists(FolderOf(path), process, folderWritable)) {
        return FailCreate(path, access, disposition, ERROR_PATH_NOT_FOUND);
    }
    bool isFolder = false;
    if (FolderExists(path, process, isFolder)) {
        return FailCreate(path, access, disposition, ERROR_ACCESS_DENIED);
    }
    auto existing = files.files.find(key);
    const bool exists = existing != files.files.end();
    if (disposition == CREATE_NEW && exists) {
        return FailCreate(path, access, disposition, ERROR_FILE_EXISTS);
    }
    if ((disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) && !exists) {
        return FailCreate(path, access, disposition, ERROR_FILE_NOT_FOUND);
    }
    // Creating needs the folder's permission; writing an existing file is the file's, which
    // follows its folder here.
    if ((!exists || (access & GENERIC_WRITE) != 0) && !folderWritable) {
        return FailCreate(path, access, disposition, ERROR_ACCESS_DENIED);
    }
    auto& openings = files.openings[key];
    for (auto it = openings.begin(); it != openings.end();) {
        auto object = it->lock();
        if (!object) {
            it = openings.erase(it);
            continue;
        }
        if (!SharingAllows(*static_cast<Opening*>(object->data.get()), access, shareMode)) {
            return FailCreate(path, access, disposition, ERROR_SHARING_VIOLATION);
        }
        ++it;
    }

    if (!exists) {
        files.files[key] = FileRecord{path, std::string()};
    } else if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
        existing->second.contents.clear();
    }
    auto object = std::make_shared<KernelObject>();
    object->type = KernelObject::Type::File;
    object->name = path;
    auto open = std::make_shared<Opening>();
    open->key = key;
    open->access = access;
    open->shareMode = shareMode;
    object->data = open;
    openings.push_back(object);
    if ((access & GENERIC_WRITE) != 0) {
        M().journal.Add("file create", {{"path", Narrow(path)}, {"disposition", std::to_string(disposition)}});
    }
    HANDLE handle = NewHandle(process, object, access);
    // As documented: an existing file opened by CREATE_ALWAYS or OPEN_ALWAYS says so.
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written != nullptr) {
        *written = 0;
    }
    DWORD error = 0;
    Opening* open = OpeningOf(file, GENERIC_WRITE, error);
    if (open == nullptr) {
        SetLastError(error);
        return FALSE;
    }
    // Without an overlapped structure the count is required; this model does no overlapped I/O.
    if (overlapped != nullptr || written == nullptr || (buffer == nullptr && bytes != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (M().ShouldFail("WriteFile")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto found = FilesOf(M()).files.find(open->key);
    if (found == FilesOf(M()).files.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string& contents = found->second.contents;
    if (contents.size() < open->position + bytes) {
        contents.resize(open->position + bytes);
    }
    if (bytes != 0) {
        contents.replace(open->position, bytes, static_cast<const char*>(buffer), bytes);
    }
    open->position += bytes;
    *written = bytes;
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE file)
{
    DWORD error = 0;
    if (OpeningOf(file, GENERIC_WRITE, error) == nullptr) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
