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

constexpr unsigned kDefaultIterations = 10000;
constexpr unsigned long kMaxIterations = 10000000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr char kScheme[] = "pbkdf2-sha256$";

unsigned iterations_for_new_hash() {
    const char *text = getenv("ZNADMIN_PBKDF2_ITERATIONS");
    if (text == nullptr || *text == '\0') return kDefaultIterations;
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    if (*end != '\0' || value < 1 || value > kMaxIterations || text[0] == '-') {
        return kDefaultIterations;
    }
    return static_cast<unsigned>(value);
}

bool derive(const char *password, const unsigned char *salt, unsigned iterations,
            unsigned char out[kHashBytes]) {
    size_t length = strlen(password);
    if (length > INT_MAX || iterations > INT_MAX) return false;
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(length), salt, static_cast<int>(kSaltBytes),
                             static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(kHashBytes), out) == 1;
}

void to_hex(const unsigned char *bytes, size_t count, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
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

} /* namespace */

int pwhash_make(const char *password, char out[PWHASH_TEXT_MAX]) {
    if (password == nullptr) return -1;
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    if (RAND_bytes(salt, static_cast<int>(kSaltBytes)) != 1) return -1;
    unsigned iterations = iterations_for_new_hash();
    if (!derive(password, salt, iterations, hash)) {
        OPENSSL_cleanse(hash, sizeof hash);
        return -1;
    }
    char salt_hex[2 * kSaltBytes + 1];
    char hash_hex[2 * kHashBytes + 1];
    to_hex(salt, kSaltBytes, salt_hex);
    to_hex(hash, kHashBytes, hash_hex);
    snprintf(out, PWHASH_TEXT_MAX, "%s%u$%s$%s", kScheme, iterations, salt_hex, hash_hex);
    OPENSSL_cleanse(hash, sizeof hash);
    OPENSSL_cleanse(hash_hex, sizeof hash_hex);
    return 0;
}

int pwhash_verify(const char *password, const char *stored) {
    if (password == nullptr || stored == nullptr) return 0;
    size_t scheme_length = sizeof kScheme - 1;
    if (strncmp(stored, kScheme, scheme_length) != 0) return 0;
    const char *cursor = stored + scheme_length;
    if (*cursor < '1' || *cursor > '9') return 0;
    unsigned long iterations = 0;
    while (*cursor >= '0' && *cursor <= '9') {
        iterations = iterations * 10 + static_cast<unsigned long>(*cursor - '0');
        if (iterations > kMaxIterations) return 0;
        ++cursor;
    }
    if (*cursor++ != '$') return 0;
    unsigned char salt[kSaltBytes];
    unsigned char expected[kHashBytes];
    cursor = from_hex(cursor, salt, kSaltBytes, '$');
    if (cursor == nullptr) return 0;
    if (from_hex(cursor + 1, expected, kHashBytes, '\0') == nullptr) return 0;

    unsigned char actual[kHashBytes];
    int match = 0;
    if (derive(password, salt, static_cast<unsigned>(iterations), actual)) {
        match = CRYPTO_memcmp(actual, expected, kHashBytes) == 0 ? 1 : 0;
    }
    OPENSSL_cleanse(actual, sizeof actual);
    return match;
}

void pwhash_burn(const char *password) {
    static const unsigned char salt[kSaltBytes] = {0};
    unsigned char scratch[kHashBytes];
    derive(password != nullptr ? password : "", salt, iterations_for_new_hash(), scratch);
    OPENSSL_cleanse(scratch, sizeof scratch);
}
