#include "replay/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace replay {

namespace {

constexpr size_t BUFFER = 1 << 16;

}  // namespace

bool OutputFile::Open(const std::string& path, std::string& error)
{
    Discard();
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string temporary = folder + "/.tavik-replay-XXXXXX";
    int file = mkstemp(temporary.data());
    if (file < 0) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    path_ = path;
    temporary_ = temporary;
    file_ = file;
    failure_ = 0;
    buffer_.clear();
    buffer_.reserve(BUFFER);
    return true;
}

bool OutputFile::Flush()
{
    const char* data = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0 && failure_ == 0) {
        ssize_t count = write(file_, data, left);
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
    if (file_ < 0 || failure_ != 0) {
        return;
    }
    buffer_.append(text);
    if (buffer_.size() >= BUFFER) {
        Flush();
    }
}

bool OutputFile::Commit(std::string& error)
{
    if (file_ < 0) {
        error = path_ + ": cannot write: " + std::strerror(EBADF);
        return false;
    }
    bool written = Flush();
    int saved = failure_;
    // mkstemp makes the file private; an output file gets the usual permissions.
    mode_t mask = umask(0);
    umask(mask);
    if (written && (fchmod(file_, 0666 & ~mask) != 0 || fsync(file_) != 0)) {
        written = false;
        saved = errno;
    }
    if (close(file_) != 0 && written) {
        written = false;
        saved = errno;
    }
    file_ = -1;
    if (written && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        written = false;
        saved = errno;
    }
    if (!written) {
        unlink(temporary_.c_str());
        temporary_.clear();
        error = path_ + ": cannot write: " + std::strerror(saved);
        return false;
    }
    temporary_.clear();
    return true;
}

void OutputFile::Discard()
{
    if (file_ >= 0) {
        close(file_);
        file_ = -1;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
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
