/*
 * Converts between bytes and hexadecimal text, high half first, with no length checks: callers
 * vouch for 2 * size digits and size bytes.
 */
#include "strict_hex.h"

#include "password_tool.h"

namespace tavrel_password {

int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hex_to_bytes(const unsigned char *digits, size_t size, unsigned char *bytes) {
    for (size_t i = 0; i < size; ++i) {
        const int high = hex_digit_value(digits[2 * i]);
        const int low = hex_digit_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Clears the bytes already decoded too, so a bad digit late in a key leaves no part of
            // it behind.
            cleanse(bytes, size);
            return false;
        }
        // "fA" gives 15 * 16 + 10 = 250.
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

void bytes_to_hex(const unsigned char *bytes, size_t size, char *digits) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        digits[2 * i] = kDigits[bytes[i] >> 4];
        digits[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
}

} /* namespace tavrel_password */
