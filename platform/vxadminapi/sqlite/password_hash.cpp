/*
 * yescrypt from libxcrypt (crypt_r, crypt_gensalt_rn) for new hashes,
 * PBKDF2-HMAC-SHA256 from libcrypto for the two earlier forms. crypt_r's
 * work area (about 32 KiB) is allocated per call, so that no state is shared
 * between threads, and wiped before it is freed; derived keys live on the
 * stack and are wiped with OPENSSL_cleanse before return. Nothing is cached.
 */
#include "password_hash.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <crypt.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

/* libxcrypt's default yescrypt cost (what crypt_gensalt_rn gives for a
 * count of 0: "$y$j9T$"), and the highest it accepts. */
constexpr unsigned long kDefaultCost = 5;
constexpr unsigned long kMaxCost = 11;
constexpr char kYescrypt[] = "$y$";
constexpr size_t kYescryptSaltBytes = 16;
constexpr unsigned long kMaxIterations = 10000000;
/* Salt and hash of the earlier hex form. */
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
constexpr unsigned long kCostFloor = 1;
#else
constexpr unsigned long kCostFloor = kDefaultCost;
#endif

/* Reads a decimal number from 1 to `limit` up to `stop`; 0 when it is
 * malformed. *end points at the stop character. */
unsigned long read_count(const char *text, char stop, const char **end,
                         unsigned long limit = kMaxIterations) {
    if (*text < '1' || *text > '9') return 0;
    unsigned long value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        if (value > limit) return 0;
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

/* crypt_r's work area, zeroed as crypt_r wants it before first use. */
struct crypt_data *new_work_area(void) {
    return static_cast<struct crypt_data *>(calloc(1, sizeof(struct crypt_data)));
}

void free_work_area(struct crypt_data *area) {
    if (area == nullptr) return;
    OPENSSL_cleanse(area, sizeof *area);
    free(area);
}

/* crypt_r's result, or nullptr when it failed: libxcrypt reports a failure
 * either by nullptr or by a token that starts with '*', which no hash does. */
const char *run_crypt(const char *password, const char *setting, struct crypt_data *area) {
    const char *result = crypt_r(password, setting, area);
    if (result == nullptr || result[0] == '*') return nullptr;
    return result;
}

/* A yescrypt setting of the given cost. `random` holds kYescryptSaltBytes
 * bytes, or is nullptr for libxcrypt to read the system's random source.
 * A cost of 0 is libxcrypt's default. */
bool yescrypt_setting(unsigned long cost, const unsigned char *random,
                      char out[CRYPT_GENSALT_OUTPUT_SIZE]) {
    const char *setting =
        crypt_gensalt_rn(kYescrypt, cost, reinterpret_cast<const char *>(random),
                         random != nullptr ? static_cast<int>(kYescryptSaltBytes) : 0, out,
                         CRYPT_GENSALT_OUTPUT_SIZE);
    return setting != nullptr && strncmp(setting, kYescrypt, sizeof kYescrypt - 1) == 0;
}

/* The cost to hand crypt_gensalt_rn: 0 (its default) unless the setting
 * chose another. */
unsigned long cost_argument(void) {
    unsigned cost = pwhash_cost();
    return cost == kDefaultCost ? 0 : cost;
}

/* True when the parameters of a stored yescrypt hash (the field after
 * "$y$", "j9T" at the default cost) are ones that a cost of 1 to kMaxCost
 * gives, i.e. what this library can make itself. Anything else (a larger
 * N or r, another flavour, extra parameters) is refused before crypt_r
 * runs, so that a hand-written hash cannot make a check spend seconds and
 * gigabytes: the largest cost takes 1 GiB, one step more 2 GiB. The
 * settings come from a fixed salt, so no random bytes are read. */
bool creatable_parameters(const char *stored) {
    const char *params = stored + sizeof kYescrypt - 1;
    const char *end = strchr(params, '$');
    if (end == nullptr) return false;
    const size_t length = static_cast<size_t>(end - params);
    static const unsigned char fixed[kYescryptSaltBytes] = {0};
    for (unsigned long cost = 1; cost <= kMaxCost; ++cost) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        if (!yescrypt_setting(cost, fixed, setting)) continue;
        const char *made = setting + sizeof kYescrypt - 1;
        const char *made_end = strchr(made, '$');
        if (made_end != nullptr && static_cast<size_t>(made_end - made) == length &&
            memcmp(made, params, length) == 0) {
            return true;
        }
    }
    return false;
}

int verify_yescrypt(const char *password, const char *stored) {
    size_t length = strlen(stored);
    if (length >= PWHASH_TEXT_MAX) return 0;
    if (!creatable_parameters(stored)) return 0;
    struct crypt_data *area = new_work_area();
    if (area == nullptr) return 0;
    int match = 0;
    const char *computed = run_crypt(password, stored, area);
    if (computed != nullptr && strlen(computed) == length) {
        match = CRYPTO_memcmp(computed, stored, length) == 0 ? 1 : 0;
    }
    free_work_area(area);
    return match;
}

} /* namespace */

unsigned pwhash_cost(void) {
    const char *text = getenv("ZNADMIN_HASH_COST");
    if (text == nullptr || *text == '\0') return kDefaultCost;
    const char *end = nullptr;
    size_t length = strlen(text);
    unsigned long value = read_count(text, '\0', &end, kMaxCost);
    if (value == 0 || end != text + length || value < kCostFloor) return kDefaultCost;
    return static_cast<unsigned>(value);
}

int pwhash_make(const char *password, char out[PWHASH_TEXT_MAX]) {
    if (password == nullptr) return -1;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!yescrypt_setting(cost_argument(), nullptr, setting)) return -1;
    struct crypt_data *area = new_work_area();
    if (area == nullptr) return -1;
    int status = -1;
    const char *hash = run_crypt(password, setting, area);
    if (hash != nullptr && strncmp(hash, kYescrypt, sizeof kYescrypt - 1) == 0 &&
        strlen(hash) < PWHASH_TEXT_MAX) {
        memcpy(out, hash, strlen(hash) + 1);
        status = 0;
    }
    free_work_area(area);
    return status;
}

int pwhash_verify(const char *password, const char *stored) {
    if (password == nullptr || stored == nullptr) return 0;
    if (strncmp(stored, kYescrypt, sizeof kYescrypt - 1) == 0) {
        return verify_yescrypt(password, stored);
    }
    if (strncmp(stored, kPhcScheme, sizeof kPhcScheme - 1) == 0) {
        return verify_phc(password, stored + sizeof kPhcScheme - 1);
    }
    if (strncmp(stored, kLegacyScheme, sizeof kLegacyScheme - 1) == 0) {
        return verify_legacy(password, stored + sizeof kLegacyScheme - 1);
    }
    return 0;
}

void pwhash_burn(const char *password) {
    static const unsigned char fixed[kYescryptSaltBytes] = {0};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!yescrypt_setting(cost_argument(), fixed, setting)) return;
    struct crypt_data *area = new_work_area();
    if (area == nullptr) return;
    run_crypt(password != nullptr ? password : "", setting, area);
    free_work_area(area);
}
