#include "replay/Json.h"

#include <charconv>
#include <cstdio>

namespace replay {

std::string JsonEscape(const std::string& text)
{
    std::string result = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            result += "\\\"";
            break;
        case '\\':
            result += "\\\\";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\t':
            result += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                result += escaped;
            } else {
                result += static_cast<char>(c);
            }
        }
    }
    return result + "\"";
}

void JsonObject::Key(const std::string& key)
{
    if (!body_.empty()) {
        body_ += ",";
    }
    body_ += JsonEscape(key) + ":";
}

JsonObject& JsonObject::Number(const std::string& key, int64_t value)
{
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::Real(const std::string& key, double value)
{
    Key(key);
    char text[32];
    auto result = std::to_chars(text, text + sizeof(text), static_cast<float>(value));
    body_.append(text, result.ptr);
    return *this;
}

JsonObject& JsonObject::Text(const std::string& key, const std::string& value)
{
    Key(key);
    body_ += JsonEscape(value);
    return *this;
}

JsonObject& JsonObject::Bool(const std::string& key, bool value)
{
    Key(key);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::Object(const std::string& key, const JsonObject& value)
{
    Key(key);
    body_ += value.Str();
    return *this;
}

JsonObject& JsonObject::Raw(const std::string& key, const std::string& json)
{
    Key(key);
    body_ += json;
    return *this;
}

JsonObject& JsonObject::Field(const std::string& key, const std::string& value)
{
    int64_t number = 0;
    const char* end = value.data() + value.size();
    auto result = std::from_chars(value.data(), end, number);
    bool plainNumber = !value.empty() && result.ec == std::errc() && result.ptr == end &&
                       (value == "0" || (value[0] != '0' && !(value[0] == '-' && value.size() > 1 && value[1] == '0')));
    return plainNumber ? Number(key, number) : Text(key, value);
}

}  // namespace replay
