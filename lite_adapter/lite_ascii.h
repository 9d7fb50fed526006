/*
 * Comparisons that ignore the case of ASCII letters only. Every other byte,
 * bytes above 127 included, must match exactly, whatever the locale.
 */
#ifndef TAVREL_LITE_ASCII_H
#define TAVREL_LITE_ASCII_H

#include <stddef.h>

/* `c` with A to Z turned into a to z; every other byte unchanged. */
static inline char lite_ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/* Whether the first `length` bytes of `a` and `b` match, ASCII case ignored. */
static inline bool lite_ascii_equal(const char *a, const char *b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (lite_ascii_lower(a[i]) != lite_ascii_lower(b[i])) return false;
    }
    return true;
}

#endif /* TAVREL_LITE_ASCII_H */
