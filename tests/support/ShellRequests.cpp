#include "support/ShellRequests.h"

#include <cstdio>

namespace tavik::test {

namespace {

std::string TextOrNull(const std::optional<std::wstring>& text)
{
    return text ? "\"" + winsim::Narrow(*text) + "\"" : std::string("null");
}

std::string Hex(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%lx", value);
    return text;
}

}  // namespace

std::vector<std::string> ShellRequestTexts(winsim::Machine& machine, const std::wstring& image)
{
    std::vector<std::string> texts;
    for (const winsim::ShellRequest& request : winsim::ShellRequests(machine)) {
        if (request.process != image) {
            continue;
        }
        std::string text = request.function;
        if (request.function == "ShellExecuteExW") {
            text += " size=" + std::to_string(request.size) + " mask=" + Hex(request.mask);
        }
        text += std::string(" owner=") + (request.owner == nullptr ? "null" : "set");
        text += " verb=" + TextOrNull(request.verb);
        text += " file=" + TextOrNull(request.file);
        text += " parameters=" + TextOrNull(request.parameters);
        text += " directory=" + TextOrNull(request.directory);
        text += " show=" + std::to_string(request.show);
        texts.push_back(text);
    }
    return texts;
}

}  // namespace tavik::test
