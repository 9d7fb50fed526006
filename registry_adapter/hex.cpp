/*
 * Converts between byte strings and their hexadecimal text. Both decoding loops take each digit's
 * value from hex_digit_value, but they part on odd lengths: hex_to_bytes keeps a lone last digit
 * as a high nibble, while hex_to_text_into drops it and terminates its output as text.
 */
#include "hex.h"

#include <string.h>

#include "alloc.h"

unsigned hex_digit_value(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return static_cast<unsigned>(u - '0');
    if (u >= 'a' && u <= 'f') return static_cast<unsigned>(u - 'a' + 10);
    if (u >= 'A' && u <= 'F') return static_cast<unsigned>(u - 'A' + 10);
    return 0;
}

size_t hex_byte_count(const char *hex) {
    if (hex == nullptr) return 0;
    const size_t length = strlen(hex);
    // Rounds up without adding to the length first: 5 digits give 2 + 1 = 3 bytes.
    return length / 2 + length % 2;
}

unsigned char *hex_to_bytes(unsigned char *destination, const char *hex) {
    if (hex == nullptr) return destination;
    const size_t length = strlen(hex);
    if (destination == nullptr) {
        destination = static_cast<unsigned char *>(adapter_malloc(hex_byte_count(hex)));
        if (destination == nullptr) return nullptr;
    }
    /* hex[length] is the terminating zero, which counts 0 as the low nibble
     * of an odd-length text's last byte. */
    for (size_t i = 0; i < length; i += 2) {
        const unsigned high = hex_digit_value(hex[i]);
        const unsigned low = hex_digit_value(hex[i + 1]);
        // For "abc" the second byte is 12 * 16 + 0 = 192.
        destination[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    return destination;
}

char *bytes_to_hex(const unsigned char *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    // Beyond this limit 2 * count + 1 would wrap around, and the loop would write past a too small
    // area.
    if (count > (static_cast<size_t>(-1) - 1) / 2) return nullptr;
    char *text = static_cast<char *>(adapter_calloc(2 * count + 1, 1));
    if (text == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

size_t hex_to_text_into(char *destination, const char *hex) {
    size_t pairs = 0;
    // The areas must not start at the same address: this write would empty `hex` before the walk.
    destination[0] = '\0';
    /* The first character is tested before the second is looked at, so the
     * walk never reads past the terminating zero. */
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        destination[pairs] =
            static_cast<char>(hex_digit_value(hex[i]) * 16 + hex_digit_value(hex[i + 1]));
        ++pairs;
        destination[pairs] = '\0';
    }
    // Can exceed strlen(destination), since a pair "00" stores a zero byte: "410042" returns 3,
    // yet reads as "A".
    return pairs;
}

char *hex_to_text(const char *hex) {
    if (hex == nullptr) return nullptr;
    char *text = static_cast<char *>(adapter_calloc(strlen(hex) / 2 + 1, 1));
    if (text == nullptr) return nullptr;
    hex_to_text_into(text, hex);
    return text;
}
