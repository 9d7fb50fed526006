#include "settings.h"

#include <cctype>
#include <climits>

AdapterSettings adapter_settings = {
    nullptr, nullptr, 0, nullptr, nullptr, 0, DEFAULT_RETRY_TIMEOUT,
    nullptr, nullptr, 1, 0, 0, nullptr};

int32_t settings_read_int(const char *text) {
    if (text == nullptr) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}
