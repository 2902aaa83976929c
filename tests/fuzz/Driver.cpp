// The main of a fuzz target built without libFuzzer. Given files or folders, it runs the target
// once on each input (how `make test` replays the corpora). With --seconds it also fuzzes: it
// mutates the inputs it was given (or starts from nothing) for that long, and an input that
// breaks an invariant or crashes is written to --crash-dir before the process ends.
//
// Inputs whose name ends in ".hex" are hexadecimal bytes with "#" comments, so that a corpus of
// binary inputs can say what each one is; every other file is taken byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/Fuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool ReadInput(const std::filesystem::path& path, Bytes& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    bytes.clear();
    if (!EndsWith(path.string(), ".hex")) {
        bytes.assign(text.begin(), text.end());
        return true;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(word.c_str(), &end, 16);
            if (*end != '\0' || value > 0xFF) {
                std::fprintf(stderr, "%s: not a byte in hexadecimal: %s\n", path.c_str(), word.c_str());
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(value));
        }
    }
    return true;
}

std::string HexText(const Bytes& bytes)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", bytes[i]);
        text += byte;
        text += (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ";
    }
    return text;
}

// The input being run and its text, made before the run, for the crash handler (which may not
// format anything).
const Bytes* current = nullptr;
std::string currentText;
char crashPath[4096] = {};

void WriteCrash(int signal)
{
    if (current != nullptr && crashPath[0] != '\0') {
        const int file = open(crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file >= 0) {
            ssize_t written = write(file, currentText.data(), currentText.size());
            (void)written;
            close(file);
            static const char note[] = "fuzz: the input is kept in ";
            written = write(STDERR_FILENO, note, sizeof(note) - 1);
            written = write(STDERR_FILENO, crashPath, std::strlen(crashPath));
            written = write(STDERR_FILENO, "\n", 1);
        }
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void Mutate(Bytes& bytes, const std::vector<Bytes>& corpus, std::mt19937_64& random, size_t maxLength)
{
    auto below = [&random](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
    const int changes = 1 + static_cast<int>(below(8));
    for (int i = 0; i < changes; ++i) {
        switch (below(6)) {
        case 0:   // a random byte
            if (!bytes.empty()) {
                bytes[below(bytes.size())] = static_cast<uint8_t>(random());
            }
            break;
        case 1:   // a flipped bit
            if (!bytes.empty()) {
                bytes[below(bytes.size())] ^= static_cast<uint8_t>(1u << below(8));
            }
            break;
        case 2:   // bytes inserted
            for (size_t n = 1 + below(8); n > 0 && bytes.size() < maxLength; --n) {
                bytes.insert(bytes.begin() + static_cast<long>(below(bytes.size() + 1)), static_cast<uint8_t>(random()));
            }
            break;
        case 3:   // bytes removed
            if (!bytes.empty()) {
                const size_t at = below(bytes.size());
                const size_t n = std::min(bytes.size() - at, 1 + below(8));
                bytes.erase(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
            }
            break;
        case 4:   // a piece of another input spliced in
            if (!corpus.empty()) {
                const Bytes& other = corpus[below(corpus.size())];
                if (!other.empty()) {
                    const size_t from = below(other.size());
                    const size_t n = std::min(other.size() - from, 1 + below(32));
                    const size_t at = below(bytes.size() + 1);
                    bytes.insert(bytes.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                                 other.begin() + static_cast<long>(from + n));
                }
            }
            break;
        default:   // a block repeated
            if (!bytes.empty() && bytes.size() < maxLength) {
                const size_t from = below(bytes.size());
                const size_t n = std::min(bytes.size() - from, 1 + below(16));
                Bytes block(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + n));
                bytes.insert(bytes.begin() + static_cast<long>(below(bytes.size() + 1)), block.begin(), block.end());
            }
            break;
        }
    }
    if (bytes.size() > maxLength) {
        bytes.resize(maxLength);
    }
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: fuzz_<target> [--seconds N] [--seed S] [--max-len BYTES] [--crash-dir DIR] "
                 "INPUT-FILE-OR-FOLDER...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 0;
    uint64_t seed = 1;
    size_t maxLength = 512;
    std::string crashDir = ".";
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--seconds" && hasValue) {
            seconds = std::atof(argv[++i]);
        } else if (argument == "--seed" && hasValue) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--max-len" && hasValue) {
            maxLength = std::strtoul(argv[++i], nullptr, 10);
        } else if (argument == "--crash-dir" && hasValue) {
            crashDir = argv[++i];
        } else if (!argument.empty() && argument[0] == '-') {
            return Usage();
        } else {
            inputs.emplace_back(argument);
        }
    }
    if (inputs.empty() && seconds <= 0) {
        return Usage();
    }

    std::vector<std::filesystem::path> files;
    for (const auto& input : inputs) {
        if (std::filesystem::is_directory(input)) {
            for (const auto& entry : std::filesystem::directory_iterator(input)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.push_back(input);
        }
    }
    std::sort(files.begin(), files.end());

    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        std::signal(signal, WriteCrash);
    }
    std::vector<Bytes> corpus;
    for (const auto& file : files) {
        Bytes bytes;
        if (!ReadInput(file, bytes)) {
            std::fprintf(stderr, "%s: cannot read the input\n", file.c_str());
            return 1;
        }
        // A replayed input is already on disk: its name is printed instead of keeping it.
        crashPath[0] = '\0';
        std::fprintf(stderr, "fuzz: %s\n", file.c_str());
        current = &bytes;
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        current = nullptr;
        corpus.push_back(std::move(bytes));
    }
    std::printf("%zu inputs replayed\n", files.size());
    if (seconds <= 0) {
        return 0;
    }

    std::mt19937_64 random(seed);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    uint64_t runs = 0;
    while (elapsed() < seconds) {
        Bytes bytes = corpus.empty() || random() % 8 == 0 ? Bytes{} : corpus[random() % corpus.size()];
        Mutate(bytes, corpus, random, maxLength);
        currentText = "# fuzz seed " + std::to_string(seed) + " run " + std::to_string(runs) + "\n" + HexText(bytes);
        std::snprintf(crashPath, sizeof(crashPath), "%s/crash-%llu-%llu.hex", crashDir.c_str(),
                      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(runs));
        current = &bytes;
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        current = nullptr;
        ++runs;
    }
    std::printf("%llu runs in %.0f s (%.1f a second), seed %llu, no invariant broken\n",
                static_cast<unsigned long long>(runs), elapsed(), static_cast<double>(runs) / elapsed(),
                static_cast<unsigned long long>(seed));
    return 0;
}
