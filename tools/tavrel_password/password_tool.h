/* tavrel-password: the pieces behind its two commands.
 *
 * Every function reports failure by returning false and setting *error to a
 * message for the administrator; none throws. Key bytes and passwords live
 * only in the caller's fixed-size buffers (SecretBuffer), which wipe
 * themselves when they go; nothing secret is ever put into a message. */
#pragma once

#include <cstddef>
#include <string>

namespace tavrel_password {

constexpr size_t kKeyBytes = 32;   /* AES-256 */
constexpr size_t kBlockBytes = 16; /* AES block, and the IV length */
constexpr size_t kMaxPasswordBytes = 1023;

/* A fixed buffer wiped with OPENSSL_cleanse on destruction and on clear(). */
template <size_t N>
struct SecretBuffer {
    unsigned char bytes[N] = {};
    size_t size = 0;
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    ~SecretBuffer() { clear(); }
    void clear();
};

void cleanse(void *area, size_t size);

template <size_t N>
void SecretBuffer<N>::clear() {
    cleanse(bytes, N);
    size = 0;
}

using Key = SecretBuffer<kKeyBytes>;
using Password = SecretBuffer<kMaxPasswordBytes + 1>;

/* genkey: a new random key written to `path` as 64 lower-case hexadecimal
 * digits and a line feed. The file is created with mode 0600 and must not
 * exist yet; a file left half-written by a failure is removed again. */
bool generate_key_file(const std::string &path, std::string *error);

/* Reads the key from the first line of `path`, which must be a regular file
 * (a FIFO or device is refused at once, not waited on): 64 hexadecimal digits of
 * either case, then nothing but blanks, tabs or a carriage return before the
 * line feed. Anything else is refused, since the adapter would quietly read
 * it as another key. Sets *warning when the file is open to group or others. */
bool read_key_file(const std::string &path, Key *key, std::string *error, std::string *warning);

/* The password from standard input through the tools' shared prompt
 * (secret_prompt.h): when it is a terminal, a prompt on standard error without
 * echo, asked twice; otherwise its first line, without the line feed (and a
 * carriage return before it). Refuses an empty password, one with a zero byte
 * (the adapter's password ends there) and one longer than kMaxPasswordBytes. */
bool read_password(Password *password, std::string *error);

/* The hexadecimal "adminpassword" text: AES-256-CBC of the password with
 * PKCS #7 padding under `key` and the adapter's fixed IV, lower-case digits. */
bool encrypt_password(const Key &key, const Password &password, std::string *hex,
                      std::string *error);

/* The other way: AES-256-CBC decryption of ciphertext[0, size) under `key`
 * and the adapter's IV, with the PKCS #7 padding checked and removed. False
 * (with *password wiped) when the size is not a whole number of blocks, when
 * the plaintext would not fit a Password, or when the padding is wrong, which
 * is what another key or a damaged ciphertext gives. */
bool decrypt_password(const Key &key, const unsigned char *ciphertext, size_t size,
                      Password *password);

} /* namespace tavrel_password */
