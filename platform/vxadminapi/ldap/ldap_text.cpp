/*
 * Escapes and message helpers of the directory storage (ldap_text.h).
 */
#include "ldap_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

namespace vxadmin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

/* Worst case of both escapes: every byte becomes three. */
char *escape_buffer(size_t length) {
    // Keeps length * 3 + 1 from wrapping around size_t; a wrapped size would give a small buffer
    // that the escape loops then overrun.
    if (length > (static_cast<size_t>(-1) - 1) / 3) return nullptr;
    return static_cast<char *>(malloc(length * 3 + 1));
}

/* How one byte of a value is written: as it is, after a backslash, or as
 * \XX. */
enum class Escape { kKeep, kBackslash, kHexPair };

/* The value with each byte written as `rule(c, i, length)` says, in a new
 * text from malloc. */
template <typename Rule>
char *escape_value(const char *value, Rule rule) {
    size_t length = strlen(value);
    char *escaped = escape_buffer(length);
    if (escaped == nullptr) return nullptr;
    char *out = escaped;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        switch (rule(c, i, length)) {
            case Escape::kHexPair:
                *out++ = '\\';
                *out++ = kHex[c >> 4];
                *out++ = kHex[c & 0x0f];
                break;
            case Escape::kBackslash:
                *out++ = '\\';
                *out++ = static_cast<char>(c);
                break;
            case Escape::kKeep:
                *out++ = static_cast<char>(c);
                break;
        }
    }
    *out = '\0';
    return escaped;
}

} /* namespace */

char *ldap_filter_value(const char *value) {
    return escape_value(value, [](unsigned char c, size_t, size_t) {
        bool special = c == '*' || c == '(' || c == ')' || c == '\\' || !printable_ascii(c);
        return special ? Escape::kHexPair : Escape::kKeep;
    });
}

char *ldap_dn_value(const char *value) {
    return escape_value(value, [](unsigned char c, size_t i, size_t length) {
        if (!printable_ascii(c)) return Escape::kHexPair;
        bool edge_space = c == ' ' && (i == 0 || i + 1 == length);
        if (strchr("\"+,;<>\\=", c) != nullptr || edge_space || (c == '#' && i == 0)) {
            return Escape::kBackslash;
        }
        return Escape::kKeep;
    });
}

char *text_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The first pass only measures, without the terminator. It uses up the argument list, so the
    // list has to be started again before the pass that writes.
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) return nullptr;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    va_start(args, format);
    vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    return text;
}

char *text_without_secret(char *text, const char *secret) {
    if (text == nullptr || secret == nullptr || *secret == '\0') return text;
    size_t secret_length = strlen(secret);
    size_t hits = 0;
    // Steps over each whole hit, just as the copy loop below does, so that the count used for the
    // allocation equals the replacements made. Hits do not overlap: secret "aa" in "aaa" counts
    // once and leaves "*****a".
    for (const char *at = strstr(text, secret); at != nullptr;
         at = strstr(at + secret_length, secret)) {
        ++hits;
    }
    if (hits == 0) return text;
    /* The result is never longer than the text plus five bytes a hit. */
    char *clean = static_cast<char *>(malloc(strlen(text) + hits * 5 + 1));
    // When the allocation failed, the copy is skipped but the old text is still wiped and freed,
    // so the caller loses the message and must not use its old pointer.
    if (clean != nullptr) {
        char *out = clean;
        const char *from = text;
        for (const char *at = strstr(from, secret); at != nullptr; at = strstr(from, secret)) {
            memcpy(out, from, static_cast<size_t>(at - from));
            out += at - from;
            memcpy(out, "*****", 5);
            out += 5;
            // The search resumes in the source, not in the output, so the asterisks just written
            // are not searched again, even when the secret is itself "*".
            from = at + secret_length;
        }
        // Copies what follows the last hit, together with the terminator.
        strcpy(out, from);
    }
    /* The original held the secret: wipe it before it goes back. */
    OPENSSL_cleanse(text, strlen(text));
    free(text);
    return clean;
}

uint64_t text_hash(const char *text, bool fold_case) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != 0; ++c) {
        unsigned char byte =
            fold_case && *c >= 'A' && *c <= 'Z' ? static_cast<unsigned char>(*c + 32) : *c;
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return hash;
}

} /* namespace vxadmin */
