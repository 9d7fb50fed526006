/* The diagnosis of an encrypted administrator password
 * (password_diagnosis.h): the key file, then the ciphertext, each mistake
 * named as what it is. */
#include "password_diagnosis.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "strict_hex.h"

namespace diagnosis {

namespace {

using tavrel_password::kBlockBytes;
using tavrel_password::kMaxPasswordBytes;
using tavrel_password::Password;
using tavrel_password::SecretBuffer;

const char kKeyStep[] = "key file";
const char kDecryptStep[] = "decryption";
const char kEncryptFix[] =
    "encrypt the password again: tavrel-password encrypt --key-file KEY (it reads the password "
    "without its line feed and prints hexadecimal)";

/* A ciphertext never holds more bytes than this; longer texts are refused
 * before anything is decoded. */
constexpr size_t kMaxCiphertextBytes = kMaxPasswordBytes + 1;
using Ciphertext = SecretBuffer<kMaxCiphertextBytes + 2>;

// Stops at the first character that is not a digit and stores its zero-based index; *first_bad is
// left untouched when the whole text is hexadecimal, which includes an empty text.
bool all_hex(const char *text, size_t size, size_t *first_bad) {
    for (size_t i = 0; i < size; ++i) {
        if (tavrel_password::hex_digit_value(static_cast<unsigned char>(text[i])) < 0) {
            *first_bad = i;
            return false;
        }
    }
    return true;
}

/* The shape of base64: its alphabet, a length that is a multiple of 4, and
 * at most two '=' at the end. */
bool looks_like_base64(const char *text, size_t size) {
    if (size == 0 || size % 4 != 0) return false;
    size_t padding = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            ++padding;
        } else if (!letter || padding > 0) {
            // After the first '=' only more of them may follow, so "AB=C" is refused here.
            return false;
        }
    }
    return padding <= 2;
}

/* Decodes base64 into *bytes; false when it does not fit. */
bool decode_base64(const char *text, size_t size, Ciphertext *bytes) {
    // EVP_DecodeBlock writes three bytes for every four characters, zeros for the padding
    // included, so the room is checked for the unpadded length; the two extra bytes of Ciphertext
    // are there for those zeros. One 16-byte block is 24 characters ending in "==": 24 / 4 * 3 =
    // 18 bytes are written, and the loop below takes off 2 to leave 16. The check also keeps size
    // small enough for the cast to int.
    if (size / 4 * 3 > sizeof bytes->bytes) return false;
    const int decoded = EVP_DecodeBlock(bytes->bytes, reinterpret_cast<const unsigned char *>(text),
                                        static_cast<int>(size));
    if (decoded < 0) return false;
    size_t length = static_cast<size_t>(decoded);
    /* EVP_DecodeBlock counts the bytes that '=' padding stands for. */
    for (size_t i = size; i > 0 && text[i - 1] == '='; --i) --length;
    bytes->size = length;
    return true;
}

bool decrypts(const tavrel_password::Key &key, const Ciphertext &bytes, Password *password) {
    return tavrel_password::decrypt_password(key, bytes.bytes, bytes.size, password);
}

/* What the plaintext says about how the ciphertext was made. */
bool judge_plaintext(const Password &password, Findings *findings) {
    const size_t n = password.size;
    // The tests run from the end of the text inwards and the first match is the only one reported:
    // a password ending in "\r\n" is named for its line feed. n > 0 keeps n - 1 from wrapping
    // around on an empty password.
    if (n > 0 && password.bytes[n - 1] == '\n') {
        add(findings, Verdict::kFail, kDecryptStep,
            "the ciphertext decrypts to a password ending in a line feed: encrypt without the "
            "line feed (echo adds one; the registry then sees a password that is one character "
            "longer)",
            kEncryptFix);
        return false;
    }
    if (n > 0 && password.bytes[n - 1] == '\r') {
        add(findings, Verdict::kFail, kDecryptStep,
            "the ciphertext decrypts to a password ending in a carriage return: encrypt without "
            "the line ending (a file written on Windows ends its lines so)",
            kEncryptFix);
        return false;
    }
    if (n == 0) {
        add(findings, Verdict::kFail, kDecryptStep, "the ciphertext decrypts to the empty password",
            kEncryptFix);
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (password.bytes[i] == 0) {
            add(findings, Verdict::kFail, kDecryptStep,
                "the ciphertext decrypts to a password with a zero byte: the adapter's password "
                "ends there",
                kEncryptFix);
            return false;
        }
    }
    add(findings, Verdict::kOk, kDecryptStep,
        "the ciphertext decrypts under this key to a password without a line ending (whether "
        "it is the right password is the registry's to say)");
    return true;
}

} /* namespace */

bool diagnose_key_file(const std::string &path, tavrel_password::Key *key, Findings *findings) {
    // stat() follows symbolic links, so a link is judged by the type and mode of its target.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        // Saved at once, because building the message texts may change errno.
        const int error = errno;
        if (error == ENOENT) {
            add(findings, Verdict::kFail, kKeyStep, "the key file " + path + " does not exist",
                "point keylocation at the key file, or make one with tavrel-password genkey " +
                    path + " and encrypt the password again with it");
        } else {
            add(findings, Verdict::kFail, kKeyStep,
                "the key file " + path + " cannot be reached: " + strerror(error),
                "let the host's account reach the file and its folders");
        }
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        add(findings, Verdict::kFail, kKeyStep, "the key file " + path + " is not a regular file",
            "point keylocation at the file that tavrel-password genkey made");
        return false;
    }
    const unsigned mode = static_cast<unsigned>(info.st_mode);
    bool usable = true;
    // Any permission bit for others counts, not just reading. Mode 0644 leaves 4 here and is a
    // failure; 0640 leaves 0 and gets only the group warning below. The checks go on after either,
    // so that an unreadable or malformed file is reported as well.
    if ((mode & S_IRWXO) != 0) {
        add(findings, Verdict::kFail, kKeyStep,
            "others can read the key file " + path + " (mode " + mode_text(mode) +
                "): with it anyone decrypts the administrator password",
            "chmod 600 " + path);
        usable = false;
    } else if ((mode & S_IRWXG) != 0) {
        add(findings, Verdict::kWarn, kKeyStep,
            "the key file " + path + " is open to its group (mode " + mode_text(mode) + ")",
            "chmod 600 " + path + " unless only the host's account is in that group");
    }
    // Tested apart from read_key_file so that a missing permission gets its own advice instead of
    // that for a malformed key. access() judges by the real user ID of the process, not the
    // effective one.
    if (access(path.c_str(), R_OK) != 0) {
        add(findings, Verdict::kFail, kKeyStep,
            "this account cannot read the key file " + path + ": " + strerror(errno),
            "run the check as the host's account, and give that account read access");
        return false;
    }
    std::string error;
    std::string warning; /* the mode, reported above already */
    if (!tavrel_password::read_key_file(path, key, &error, &warning)) {
        add(findings, Verdict::kFail, kKeyStep,
            error + ": the adapter would read another key from it without a word",
            "make a key with tavrel-password genkey and encrypt the password again with it");
        return false;
    }
    // usable only holds back the kOk finding. A key file open to others still returns true with
    // *key set, so the ciphertext can be diagnosed too; the caller learns of the exposure from the
    // kFail finding, not from the result.
    if (usable) {
        add(findings, Verdict::kOk, kKeyStep,
            path + ": 64 hexadecimal digits, mode " + mode_text(mode));
    }
    return true;
}

bool diagnose_ciphertext(const tavrel_password::Key &key, const char *text, size_t size,
                         Findings *findings) {
    if (size == 0) {
        add(findings, Verdict::kFail, kDecryptStep,
            "adminpassword is empty: it decrypts to the empty password", kEncryptFix);
        return false;
    }
    Ciphertext bytes;
    Password password;
    size_t first_bad = 0;
    const bool hex = all_hex(text, size, &first_bad);
    if (hex && size % (2 * kBlockBytes) == 0 && size / 2 <= kMaxCiphertextBytes) {
        tavrel_password::hex_to_bytes(reinterpret_cast<const unsigned char *>(text), size / 2,
                                      bytes.bytes);
        bytes.size = size / 2;
        if (!decrypts(key, bytes, &password)) {
            add(findings, Verdict::kFail, kDecryptStep,
                "the ciphertext does not decrypt under this key (its padding is wrong): it was "
                "made with another key, or it is damaged",
                kEncryptFix);
            return false;
        }
        return judge_plaintext(password, findings);
    }
    /* Whole hexadecimal that is not whole blocks is a text cut short (or
     * with characters added), even where its length and alphabet would also
     * pass for base64; it is base64 only when, decoded so, it decrypts. */
    const bool cut_hex = hex && size % (2 * kBlockBytes) != 0 && size / 2 <= kMaxCiphertextBytes;
    if (looks_like_base64(text, size) &&
        (!cut_hex || (decode_base64(text, size, &bytes) && decrypts(key, bytes, &password)))) {
        if (decode_base64(text, size, &bytes) && decrypts(key, bytes, &password)) {
            add(findings, Verdict::kFail, kDecryptStep,
                "the ciphertext is written in base64 instead of hexadecimal (decoded, it does "
                "decrypt under this key): the adapter reads hexadecimal only",
                "give adminpassword the hexadecimal form: base64 -d | od -An -tx1 | tr -d ' "
                "\\n', or " +
                    std::string(kEncryptFix));
        } else {
            add(findings, Verdict::kFail, kDecryptStep,
                "the ciphertext looks like base64, not hexadecimal, and even decoded it does not "
                "decrypt under this key",
                kEncryptFix);
        }
        return false;
    }
    if (!hex) {
        add(findings, Verdict::kFail, kDecryptStep,
            "the ciphertext is not hexadecimal: character " + std::to_string(first_bad + 1) +
                " of " + std::to_string(size) + " is not a hexadecimal digit",
            kEncryptFix);
    } else if (size / 2 > kMaxCiphertextBytes) {
        add(findings, Verdict::kFail, kDecryptStep,
            "the ciphertext is longer than any password tavrel-password encrypts", kEncryptFix);
    } else {
        add(findings, Verdict::kFail, kDecryptStep,
            "the ciphertext has " + std::to_string(size) +
                " hexadecimal digits, not a multiple of 32 (whole 16-byte blocks): it is cut "
                "short or has extra characters",
            "copy the whole text that tavrel-password encrypt printed, and nothing else");
    }
    return false;
}

bool decrypt_hex_password(const tavrel_password::Key &key, const char *text, size_t size,
                          Password *password) {
    size_t first_bad = 0;
    if (size == 0 || size % (2 * kBlockBytes) != 0 || size / 2 > kMaxCiphertextBytes ||
        !all_hex(text, size, &first_bad)) {
        return false;
    }
    Ciphertext bytes;
    tavrel_password::hex_to_bytes(reinterpret_cast<const unsigned char *>(text), size / 2,
                                  bytes.bytes);
    bytes.size = size / 2;
    return decrypts(key, bytes, password);
}

} /* namespace diagnosis */
