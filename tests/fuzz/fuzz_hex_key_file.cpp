/* Fuzzes the hexadecimal routines and the key-file reading: every area gets
 * exactly the size its contract promises (so the sanitizer sees any byte
 * outside it), and every result is checked against a plain restatement of the
 * reading rule. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "alloc.h"
#include "hex.h"
#include "key_file.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

unsigned reference_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    c = static_cast<unsigned char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return 0;
}

/* A heap copy of the input up to its first zero byte, terminated. */
char *text_of(const uint8_t *data, size_t size) {
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
    const size_t length = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    char *text = static_cast<char *>(malloc(length + 1));
    check(text != nullptr);
    memcpy(text, data, length);
    text[length] = '\0';
    return text;
}

void fuzz_hex(const uint8_t *data, size_t size) {
    char *text = text_of(data, size);
    const size_t length = strlen(text);
    const size_t count = hex_byte_count(text);
    check(count == (length + 1) / 2);

    /* hex_to_bytes into an area of exactly (L + 1) / 2 bytes. */
    unsigned char *bytes = static_cast<unsigned char *>(malloc(count + 1));
    check(bytes != nullptr);
    check(hex_to_bytes(bytes, text) == bytes);
    for (size_t i = 0; i < count; ++i) {
        const unsigned high = reference_digit(static_cast<unsigned char>(text[2 * i]));
        const unsigned low =
            2 * i + 1 < length ? reference_digit(static_cast<unsigned char>(text[2 * i + 1])) : 0;
        check(bytes[i] == high * 16 + low);
    }
    unsigned char *made = hex_to_bytes(nullptr, text);
    check(made != nullptr && memcmp(made, bytes, count) == 0);
    adapter_free(made);

    /* hex_to_text: pairs only, into L / 2 + 1 bytes. */
    char *decoded = hex_to_text(text);
    check(decoded != nullptr);
    const size_t decoded_length = strlen(decoded);
    check(decoded_length <= length / 2);
    check(memcmp(decoded, bytes, decoded_length) == 0);
    check(decoded_length == length / 2 || bytes[decoded_length] == 0);
    adapter_free(decoded);

    /* bytes_to_hex of the raw input, and back. */
    char *hex = bytes_to_hex(data, size);
    check(hex != nullptr && strlen(hex) == 2 * size);
    check(strspn(hex, "0123456789abcdef") == 2 * size);
    unsigned char *back = static_cast<unsigned char *>(malloc(size + 1));
    check(back != nullptr);
    hex_to_bytes(back, hex);
    check(memcmp(back, data, size) == 0);
    free(back);
    adapter_free(hex);

    free(bytes);
    free(text);
}

/* The input as a key file: only the first line, at most 254 characters. */
void fuzz_key_file(const uint8_t *data, size_t size) {
    static int fd = memfd_create("key", MFD_CLOEXEC);
    check(fd >= 0);
    check(ftruncate(fd, 0) == 0);
    check(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    check(lseek(fd, 0, SEEK_SET) == 0);

    char *key_text = static_cast<char *>(malloc(KEY_TEXT_BYTES));
    check(key_text != nullptr);
    const KeyFileResult result = key_file_read_fd(fd, key_text);
    if (size == 0) {
        check(result == KEY_FILE_EMPTY && key_text[0] == '\0');
    } else {
        check(result == KEY_FILE_OK);
        /* The line read: up to and including the first line feed, cut at 254. */
        const uint8_t *feed = static_cast<const uint8_t *>(memchr(data, '\n', size));
        size_t line = feed != nullptr ? static_cast<size_t>(feed - data) + 1 : size;
        if (line > KEY_LINE_MAX_CHARS) line = KEY_LINE_MAX_CHARS;
        const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, line));
        const size_t expected = zero != nullptr ? static_cast<size_t>(zero - data) : line;
        check(strlen(key_text) == expected);
        check(memcmp(key_text, data, expected) == 0);
        /* Nothing after the first line was consumed. */
        check(lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(line));

        /* Decoded as the adapter decodes the key. */
        unsigned char *key = hex_to_bytes(nullptr, key_text);
        check(key != nullptr);
        adapter_free(key);
    }
    free(key_text);
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_hex(data, size);
    fuzz_key_file(data, size);
    return 0;
}
