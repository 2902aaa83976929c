#include "replay/OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "replay/TempFiles.h"

namespace replay {

namespace {

constexpr size_t BUFFER = 1 << 16;
constexpr int MAX_LINKS = 40;   // as the kernel follows them
constexpr char STANDARD_OUTPUT[] = "standard output";

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileIdentity IdentityOf(const struct stat& info)
{
    FileIdentity identity;
    identity.exists = true;
    identity.characterDevice = S_ISCHR(info.st_mode);
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    return identity;
}

bool Fail(const std::string& path, int error, std::string& message)
{
    message = path + ": cannot write: " + std::strerror(error);
    return false;
}

// The file a path that names nothing yet would create: its symbolic links followed (a link to a
// file not there yet names that file), its folder resolved. False with errno when a link cannot
// be read or they loop.
bool FileNotThereYet(const std::string& path, std::string& file)
{
    file = path;
    for (int links = 0;; ++links) {
        struct stat info {};
        if (lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            break;
        }
        if (links == MAX_LINKS) {
            errno = ELOOP;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(file.c_str(), target, sizeof(target) - 1);
        if (length < 0) {
            return false;
        }
        const std::string to(target, static_cast<size_t>(length));
        file = !to.empty() && to[0] == '/' ? to : FolderOf(file) + "/" + to;
    }
    const std::string name = NameOf(file);
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return false;
    }
    char folder[PATH_MAX];
    if (realpath(FolderOf(file).c_str(), folder) == nullptr) {
        return false;
    }
    file = std::string(folder) + (std::strcmp(folder, "/") == 0 ? "" : "/") + name;
    return true;
}

}  // namespace

bool FileIdentity::Same(const FileIdentity& other) const
{
    if (exists != other.exists) {
        return false;
    }
    if (!exists) {
        return !resolved.empty() && resolved == other.resolved;
    }
    return !characterDevice && device == other.device && inode == other.inode;
}

FileIdentity IdentityOfDescriptor(int descriptor)
{
    struct stat info {};
    return fstat(descriptor, &info) == 0 ? IdentityOf(info) : FileIdentity{};
}

FileIdentity IdentityOfPath(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        return IdentityOf(info);
    }
    FileIdentity identity;
    std::string file;
    if (errno == ENOENT && FileNotThereYet(path, file)) {
        identity.resolved = file;
    }
    return identity;
}

bool CheckOutput(const std::string& path, OutputTarget& target, std::string& error)
{
    target = OutputTarget{};
    target.path = path;
    if (path == "-") {
        target.kind = OutputTarget::Kind::Stream;
        target.identity = IdentityOfDescriptor(STDOUT_FILENO);
        return true;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        target.identity = IdentityOf(info);
        if (S_ISDIR(info.st_mode)) {
            return Fail(path, EISDIR, error);
        }
        if (!S_ISREG(info.st_mode)) {
            // A FIFO, a device, /dev/stdout: nothing to replace, written into as it is.
            target.kind = OutputTarget::Kind::Direct;
            target.file = path;
            return access(path.c_str(), W_OK) == 0 || Fail(path, errno, error);
        }
        char file[PATH_MAX];
        if (realpath(path.c_str(), file) == nullptr) {
            return Fail(path, errno, error);
        }
        target.file = file;
    } else if (errno != ENOENT || !FileNotThereYet(path, target.file)) {
        return Fail(path, errno, error);
    } else {
        target.identity.resolved = target.file;
    }
    // The temporary file is made in the target's folder and renamed onto it.
    const std::string folder = FolderOf(target.file);
    return access(folder.c_str(), W_OK | X_OK) == 0 || Fail(path, errno, error);
}

bool OutputFile::Open(const std::string& path, std::string& error)
{
    OutputTarget target;
    static std::ostringstream none;
    return CheckOutput(path, target, error) &&
           (target.kind != OutputTarget::Kind::Stream || Fail(path, EINVAL, error)) && Open(target, none, error);
}

bool OutputFile::Open(const OutputTarget& target, std::ostream& standardOutput, std::string& error)
{
    Discard();
    kind_ = target.kind;
    path_ = kind_ == OutputTarget::Kind::Stream ? STANDARD_OUTPUT : target.path;
    file_ = target.file;
    failure_ = 0;
    buffer_.reserve(BUFFER);
    switch (kind_) {
    case OutputTarget::Kind::Replace: {
        std::string temporary = FolderOf(file_) + "/.tavik-replay-XXXXXX";
        tempfiles::SignalsHeld held;
        const int file = mkstemp(temporary.data());
        if (file < 0) {
            return Fail(path_, errno, error);
        }
        descriptor_ = file;
        temporary_ = temporary;
        slot_ = tempfiles::Register(temporary_);
        open_ = true;
        break;
    }
    case OutputTarget::Kind::Direct:
        open_ = false;   // a FIFO's open waits for a reader: not before there is something to write
        break;
    case OutputTarget::Kind::Stream:
        stream_ = &standardOutput;
        open_ = true;
        break;
    }
    return true;
}

bool OutputFile::Flush()
{
    if (failure_ != 0 || buffer_.empty()) {
        buffer_.clear();
        return failure_ == 0;
    }
    if (kind_ == OutputTarget::Kind::Stream) {
        errno = 0;
        stream_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        stream_->flush();
        if (!*stream_) {
            failure_ = errno != 0 ? errno : -1;   // a stream keeps no errno; standard output's sets it
        }
        buffer_.clear();
        return failure_ == 0;
    }
    if (!open_) {
        descriptor_ = open(file_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (descriptor_ < 0) {
            failure_ = errno;
            buffer_.clear();
            return false;
        }
        open_ = true;
    }
    const char* data = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
        const ssize_t count = write(descriptor_, data, left);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            failure_ = count < 0 ? errno : EIO;
            break;
        }
        data += count;
        left -= static_cast<size_t>(count);
    }
    buffer_.clear();
    return failure_ == 0;
}

void OutputFile::Write(std::string_view text)
{
    if (kind_ == OutputTarget::Kind::Replace ? descriptor_ < 0 : path_.empty()) {
        return;
    }
    if (failure_ != 0) {
        return;
    }
    buffer_.append(text);
    if (buffer_.size() >= BUFFER) {
        Flush();
    }
}

std::string OutputFile::Failure(int error) const
{
    return path_ + ": cannot write" + (error > 0 ? std::string(": ") + std::strerror(error) : std::string());
}

bool OutputFile::Commit(std::string& error)
{
    if (path_.empty() || (kind_ == OutputTarget::Kind::Replace && descriptor_ < 0)) {
        error = Failure(EBADF);
        return false;
    }
    bool written = Flush();
    int saved = failure_;
    if (kind_ == OutputTarget::Kind::Stream) {
        errno = 0;
        stream_->flush();
        if (written && !*stream_) {
            written = false;
            saved = errno != 0 ? errno : -1;
        }
    } else if (kind_ == OutputTarget::Kind::Direct) {
        if (!open_) {   // nothing was written: the target is still opened, as a write of nothing
            descriptor_ = open(file_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (descriptor_ < 0 && written) {
                written = false;
                saved = errno;
            }
            open_ = descriptor_ >= 0;
        }
        if (descriptor_ >= 0 && close(descriptor_) != 0 && written) {
            written = false;
            saved = errno;
        }
        descriptor_ = -1;
    } else {
        // mkstemp makes the file private; an output file gets the usual permissions.
        const mode_t mask = umask(0);
        umask(mask);
        if (written && (fchmod(descriptor_, 0666 & ~mask) != 0 || fsync(descriptor_) != 0)) {
            written = false;
            saved = errno;
        }
        if (close(descriptor_) != 0 && written) {
            written = false;
            saved = errno;
        }
        descriptor_ = -1;
        if (written && std::rename(temporary_.c_str(), file_.c_str()) != 0) {
            written = false;
            saved = errno;
        }
        if (!written) {
            unlink(temporary_.c_str());
        }
        tempfiles::Unregister(slot_);
        slot_ = -1;
        temporary_.clear();
    }
    if (!written) {
        error = Failure(saved);
    }
    path_.clear();
    return written;
}

void OutputFile::Discard()
{
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        tempfiles::Unregister(slot_);
        slot_ = -1;
        temporary_.clear();
    }
    open_ = false;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

bool WriteFileWhole(const std::string& path, const std::string& contents, std::string& error)
{
    OutputFile file;
    if (!file.Open(path, error)) {
        return false;
    }
    file.Write(contents);
    return file.Commit(error);
}

}  // namespace replay
