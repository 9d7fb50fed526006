/* A plain restatement of how the registry adapter reads an integer setting,
 * for the fuzz targets to compare against: leading white space, an optional
 * sign, decimal digits up to the first other byte, no digits giving 0, values
 * past the 32-bit range saturating. */
#pragma once

#include <stdint.h>

namespace settings_reference {

inline int32_t read_int(const char *text) {
    if (text == nullptr) return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t magnitude = 0;
    const int64_t cap = static_cast<int64_t>(INT32_MAX) + 1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > cap) magnitude = cap + 1;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

} /* namespace settings_reference */
