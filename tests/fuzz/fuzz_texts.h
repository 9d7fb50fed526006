/* Splits a fuzz input into texts for the fuzz targets that play the host: the
 * texts are the runs of bytes between zero bytes. A text made of the single
 * byte 0xFF stands for an absent (null) text. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzz_texts {

struct Text {
    bool present = true;
    std::string bytes;
    const char *get() const { return present ? bytes.c_str() : nullptr; }
};

inline std::vector<Text> split(const uint8_t *data, size_t size) {
    std::vector<Text> texts;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0) continue;
        Text text;
        text.bytes.assign(reinterpret_cast<const char *>(data + start), i - start);
        if (text.bytes == "\xff") {
            text.present = false;
            text.bytes.clear();
        }
        texts.push_back(text);
        start = i + 1;
    }
    return texts;
}

/* Stops the fuzzer with a crash report when a property does not hold. */
inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

} /* namespace fuzz_texts */
