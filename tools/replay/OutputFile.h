// Output files are written whole or not at all: into a temporary file in the same folder, which
// then replaces the target in one rename. What is not a regular file (a FIFO, a device) is written
// straight into, and "-" is standard output.
#pragma once
#include <sys/types.h>

#include <ostream>
#include <string>
#include <string_view>

namespace replay {

// What a path names, to tell whether two name the same file: the device and inode of a file that
// is there; for one not there yet, its folder resolved (symbolic links followed) and its name.
struct FileIdentity {
    bool exists = false;
    bool characterDevice = false;   // /dev/null, a terminal: any number of writers may share one
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolved;           // a file not there yet
    bool Same(const FileIdentity& other) const;
};

// The identity of an open file, and of the file a path names (following symbolic links); a
// path that names nothing yet gives an identity that matches none.
FileIdentity IdentityOfDescriptor(int descriptor);
FileIdentity IdentityOfPath(const std::string& path);

// Where an output goes, found (and checked) before anything is written.
struct OutputTarget {
    enum class Kind {
        Replace,   // a regular file, or none yet: written beside it and renamed into place
        Direct,    // not a regular file (FIFO, device): opened when first written, written straight
        Stream,    // standard output
    };
    Kind kind = Kind::Replace;
    std::string path;   // as given, for messages
    std::string file;   // Replace: the file replaced, symbolic links followed; Direct: the path
    FileIdentity identity;
};

// Finds where `path` goes ("-": standard output) and checks that it can be written: for a
// regular file or a new one, that its folder exists and is writable and that it is no folder;
// for another kind of file, that it may be written. On failure, one message: "PATH: cannot write: ...".
bool CheckOutput(const std::string& path, OutputTarget& target, std::string& error);

// A file written as it goes under a temporary name beside its target, renamed into place by
// Commit. Until then the target stays as it was; discarded (or destroyed uncommitted), it
// leaves nothing behind. A Direct or Stream target is written as it goes instead.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open(const std::string& path, std::string& error);
    // `standardOutput` takes a Stream target's text.
    bool Open(const OutputTarget& target, std::ostream& standardOutput, std::string& error);
    // Buffered; a failure is kept and reported by Commit.
    void Write(std::string_view text);
    // Writes what is buffered; a temporary file is synced, given the usual permissions and renamed
    // into place.
    bool Commit(std::string& error);
    void Discard();

private:
    bool Flush();
    std::string Failure(int error) const;

    OutputTarget::Kind kind_ = OutputTarget::Kind::Replace;
    std::string path_;        // as given
    std::string file_;        // the file written (Replace: renamed onto)
    std::string temporary_;
    int slot_ = -1;           // of temporary_ among the files removed on a signal
    int descriptor_ = -1;
    std::ostream* stream_ = nullptr;
    bool open_ = false;
    std::string buffer_;
    int failure_ = 0;   // errno of the first failed write (-1: standard output, no errno)
};

bool WriteFileWhole(const std::string& path, const std::string& contents, std::string& error);

}  // namespace replay
