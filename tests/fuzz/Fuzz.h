// What the fuzz targets share: the libFuzzer entry point each defines, and how an invariant that
// does not hold ends the run (so that libFuzzer, or the replay driver, keeps the input).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Prints what broke and aborts.
[[noreturn]] void Fail(const std::string& what);

#define FUZZ_CHECK(condition, what)          \
    do {                                     \
        if (!(condition)) {                  \
            ::fuzz::Fail(std::string(what)); \
        }                                    \
    } while (false)

// Reads typed values off the input, front to back; an exhausted input reads as zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return position_ >= size_; }
    uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint32_t Word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | Byte();
        }
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace fuzz
