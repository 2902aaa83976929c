// One JSON object on one line, built field by field (for the JSON Lines journal).
#pragma once
#include <cstdint>
#include <string>

namespace replay {

class JsonObject {
public:
    JsonObject& Number(const std::string& key, int64_t value);
    JsonObject& Real(const std::string& key, double value);   // shortest text that reads back the same float
    JsonObject& Text(const std::string& key, const std::string& value);
    JsonObject& Bool(const std::string& key, bool value);
    // A value from a journal field: a number when it is one, else a string.
    JsonObject& Field(const std::string& key, const std::string& value);
    // Another object as the value.
    JsonObject& Object(const std::string& key, const JsonObject& value);
    // JSON text as it is (an array, null) as the value.
    JsonObject& Raw(const std::string& key, const std::string& json);
    std::string Str() const { return body_.empty() ? "{}" : "{" + body_ + "}"; }
    bool Empty() const { return body_.empty(); }

private:
    void Key(const std::string& key);
    std::string body_;
};

std::string JsonEscape(const std::string& text);

}  // namespace replay
