/*
 * PBKDF2-HMAC-SHA256 from libcrypto. Derived keys live on the stack and are
 * wiped with OPENSSL_cleanse before return; nothing is cached.
 */
#include "password_hash.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr unsigned kDefaultIterations = 600000;
constexpr unsigned long kMaxIterations = 10000000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
/* Bounds of what a stored PHC hash may hold. */
constexpr size_t kMinStoredSalt = 8;
constexpr size_t kMaxStoredSalt = 64;
constexpr size_t kMinStoredHash = 16;
constexpr size_t kMaxStoredHash = 64;
constexpr char kPhcScheme[] = "$pbkdf2-sha256$i=";
constexpr char kLegacyScheme[] = "pbkdf2-sha256$";

#if defined(TAVREL_TEST_CONTROLS)
constexpr unsigned long kFloor = 1;
#else
constexpr unsigned long kFloor = kDefaultIterations;
#endif

/* Reads a decimal count from 1 to kMaxIterations up to `stop`; 0 when it
 * is malformed. *end points at the stop character. */
unsigned long read_count(const char *text, char stop, const char **end) {
    if (*text < '1' || *text > '9') return 0;
    unsigned long value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        if (value > kMaxIterations) return 0;
        ++text;
    }
    if (*text != stop) return 0;
    *end = text;
    return value;
}

bool derive(const char *password, const unsigned char *salt, size_t salt_length,
            unsigned long iterations, unsigned char *out, size_t out_length) {
    size_t length = strlen(password);
    if (length > INT_MAX || iterations > INT_MAX || salt_length > INT_MAX || out_length > INT_MAX) {
        return false;
    }
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(length), salt,
                             static_cast<int>(salt_length), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(out_length), out) == 1;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Standard base64 without padding; `out` holds 4 * ceil(count / 3) + 1. */
void to_base64(const unsigned char *bytes, size_t count, char *out) {
    size_t at = 0;
    for (size_t i = 0; i < count; i += 3) {
        uint32_t block = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < count) block |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < count) block |= bytes[i + 2];
        size_t chars = count - i >= 3 ? 4 : count - i + 1;
        for (size_t c = 0; c < chars; ++c) out[at++] = kBase64[(block >> (18 - 6 * c)) & 0x3f];
    }
    out[at] = '\0';
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

/* Decodes unpadded base64 up to `stop` into at most `capacity` bytes;
 * returns the byte count, or 0 when malformed or too long. *end points at
 * the stop character. */
size_t from_base64(const char *text, char stop, unsigned char *out, size_t capacity,
                   const char **end) {
    size_t length = 0;
    while (text[length] != stop) {
        if (text[length] == '\0' || base64_value(text[length]) < 0) return 0;
        ++length;
    }
    if (length % 4 == 1) return 0;
    size_t bytes = length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
    if (bytes == 0 || bytes > capacity) return 0;
    uint32_t block = 0;
    int bits = 0;
    size_t at = 0;
    for (size_t i = 0; i < length; ++i) {
        block = (block << 6) | static_cast<uint32_t>(base64_value(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[at++] = static_cast<unsigned char>((block >> bits) & 0xff);
        }
    }
    /* The unused low bits of the last character must be zero (canonical). */
    if (bits > 0 && (block & ((1u << bits) - 1)) != 0) return 0;
    *end = text + length;
    return bytes;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/* Reads exactly 2*count lower-case hex digits followed by `stop`. */
const char *from_hex(const char *text, unsigned char *out, size_t count, char stop) {
    for (size_t i = 0; i < count; ++i) {
        int high = hex_value(text[2 * i]);
        if (high < 0) return nullptr;
        int low = hex_value(text[2 * i + 1]);
        if (low < 0) return nullptr;
        out[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return text[2 * count] == stop ? text + 2 * count : nullptr;
}

/* Derives and compares in constant time; wipes what it derived. */
int matches(const char *password, const unsigned char *salt, size_t salt_length,
            unsigned long iterations, const unsigned char *expected, size_t hash_length) {
    unsigned char actual[kMaxStoredHash];
    int match = 0;
    if (derive(password, salt, salt_length, iterations, actual, hash_length)) {
        match = CRYPTO_memcmp(actual, expected, hash_length) == 0 ? 1 : 0;
    }
    OPENSSL_cleanse(actual, sizeof actual);
    return match;
}

int verify_phc(const char *password, const char *cursor) {
    unsigned long iterations = read_count(cursor, '$', &cursor);
    if (iterations == 0) return 0;
    unsigned char salt[kMaxStoredSalt];
    unsigned char expected[kMaxStoredHash];
    size_t salt_length = from_base64(cursor + 1, '$', salt, sizeof salt, &cursor);
    if (salt_length < kMinStoredSalt) return 0;
    size_t hash_length = from_base64(cursor + 1, '\0', expected, sizeof expected, &cursor);
    if (hash_length < kMinStoredHash) return 0;
    return matches(password, salt, salt_length, iterations, expected, hash_length);
}

int verify_legacy(const char *password, const char *cursor) {
    unsigned long iterations = read_count(cursor, '$', &cursor);
    if (iterations == 0) return 0;
    unsigned char salt[kSaltBytes];
    unsigned char expected[kHashBytes];
    cursor = from_hex(cursor + 1, salt, kSaltBytes, '$');
    if (cursor == nullptr) return 0;
    if (from_hex(cursor + 1, expected, kHashBytes, '\0') == nullptr) return 0;
    return matches(password, salt, kSaltBytes, iterations, expected, kHashBytes);
}

} /* namespace */

unsigned pwhash_iterations(void) {
    const char *text = getenv("ZNADMIN_PBKDF2_ITERATIONS");
    if (text == nullptr || *text == '\0') return kDefaultIterations;
    const char *end = nullptr;
    size_t length = strlen(text);
    unsigned long value = read_count(text, '\0', &end);
    if (value == 0 || end != text + length || value < kFloor) return kDefaultIterations;
    return static_cast<unsigned>(value);
}

int pwhash_make(const char *password, char out[PWHASH_TEXT_MAX]) {
    if (password == nullptr) return -1;
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    if (RAND_bytes(salt, static_cast<int>(kSaltBytes)) != 1) return -1;
    unsigned iterations = pwhash_iterations();
    if (!derive(password, salt, kSaltBytes, iterations, hash, kHashBytes)) {
        OPENSSL_cleanse(hash, sizeof hash);
        return -1;
    }
    char salt_text[4 * ((kSaltBytes + 2) / 3) + 1];
    char hash_text[4 * ((kHashBytes + 2) / 3) + 1];
    to_base64(salt, kSaltBytes, salt_text);
    to_base64(hash, kHashBytes, hash_text);
    snprintf(out, PWHASH_TEXT_MAX, "%s%u$%s$%s", kPhcScheme, iterations, salt_text, hash_text);
    OPENSSL_cleanse(hash, sizeof hash);
    OPENSSL_cleanse(hash_text, sizeof hash_text);
    return 0;
}

int pwhash_verify(const char *password, const char *stored) {
    if (password == nullptr || stored == nullptr) return 0;
    if (strncmp(stored, kPhcScheme, sizeof kPhcScheme - 1) == 0) {
        return verify_phc(password, stored + sizeof kPhcScheme - 1);
    }
    if (strncmp(stored, kLegacyScheme, sizeof kLegacyScheme - 1) == 0) {
        return verify_legacy(password, stored + sizeof kLegacyScheme - 1);
    }
    return 0;
}

void pwhash_burn(const char *password) {
    static const unsigned char salt[kSaltBytes] = {0};
    unsigned char scratch[kHashBytes];
    derive(password != nullptr ? password : "", salt, kSaltBytes, pwhash_iterations(), scratch,
           kHashBytes);
    OPENSSL_cleanse(scratch, sizeof scratch);
}
