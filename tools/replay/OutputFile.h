// Output files are written whole or not at all: into a temporary file in the same folder, which
// then replaces the target in one rename.
#pragma once
#include <string>
#include <string_view>

namespace replay {

// A file written as it goes under a temporary name beside its target, renamed into place by
// Commit. Until then the target stays as it was; discarded (or destroyed uncommitted), it
// leaves nothing behind.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open(const std::string& path, std::string& error);
    // Buffered; a failure is kept and reported by Commit.
    void Write(std::string_view text);
    // Writes what is buffered, syncs, gives the file the usual permissions and renames it into place.
    bool Commit(std::string& error);
    void Discard();

private:
    bool Flush();

    std::string path_;
    std::string temporary_;
    int file_ = -1;
    std::string buffer_;
    int failure_ = 0;   // errno of the first failed write
};

bool WriteFileWhole(const std::string& path, const std::string& contents, std::string& error);

}  // namespace replay
