// Reading what a program under test wrote: a whole file, or its lines.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavik::test {

// The whole file, byte for byte; empty if it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The file's lines without their ends.
inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tavik::test
