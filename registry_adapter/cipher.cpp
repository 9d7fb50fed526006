#include "cipher.h"

#include <limits.h>
#include <stdio.h>

#include "alloc.h"
#include "hex.h"
#include "secure_wipe.h"

namespace {

size_t larger(size_t a, size_t b) { return a > b ? a : b; }

/* A zero-filled working area, released wiped. */
struct WorkArea {
    unsigned char *bytes = nullptr;
    size_t size = 0;

    bool obtain(size_t wanted) {
        size = wanted == 0 ? 1 : wanted;
        bytes = static_cast<unsigned char *>(adapter_calloc(size, 1));
        return bytes != nullptr;
    }
    ~WorkArea() {
        secure_wipe(bytes, bytes != nullptr ? size : 0);
        adapter_free(bytes);
    }
};

void report(CipherFailure *failure, CipherFailure value) {
    if (failure != nullptr) *failure = value;
}

} /* namespace */

int32_t cipher_decrypt(QRX_CTX *ctx, const QRX_EVP_CIPHER *cipher, QRX_EVP_CIPHER_CTX *cipher_ctx,
                       const unsigned char *iv, const unsigned char *ciphertext,
                       int32_t ciphertext_bytes, const unsigned char *key, unsigned char *output) {
    QRX_EVP_DecryptInit(ctx, cipher_ctx, cipher, key, iv);
    int first = 0;
    QRX_EVP_DecryptUpdate(ctx, cipher_ctx, output, &first, ciphertext, ciphertext_bytes);
    /* Decryption never yields more bytes than it was given. A count outside
     * 0..n would let the final call's block run past the output area (n plus
     * one block); such a library gets no final call. */
    if (first < 0 || first > ciphertext_bytes) return 0;
    int second = 0;
    QRX_EVP_DecryptFinal(ctx, cipher_ctx, output + first, &second);
    return first + second;
}

char *cipher_decrypt_hex(QRX_CTX *ctx, const char *cipher_name, const char *key_hex,
                         const char *iv_hex, const char *ciphertext_hex, CipherFailure *failure) {
    report(failure, CIPHER_NO_MEMORY);
    const size_t key_bytes = hex_byte_count(key_hex);
    const size_t n = hex_byte_count(ciphertext_hex);
    const size_t s = larger(n, key_bytes);
    /* The library takes the count as an int, and the output area must
     * still have room for one block beyond it. */
    if (n > static_cast<size_t>(INT32_MAX - CIPHER_MAX_BLOCK_BYTES)) return nullptr;

    WorkArea key;
    if (!key.obtain(larger(key_bytes, CIPHER_MAX_KEY_BYTES))) return nullptr;
    hex_to_bytes(key.bytes, key_hex);

    WorkArea ciphertext;
    if (!ciphertext.obtain(s)) return nullptr;
    hex_to_bytes(ciphertext.bytes, ciphertext_hex);

    WorkArea output;
    if (!output.obtain(s + CIPHER_MAX_BLOCK_BYTES)) return nullptr;

    QRX_EVP_CIPHER_CTX *cipher_ctx = QRX_EVP_CIPHER_CTX_new(ctx);
    if (cipher_ctx == nullptr) return nullptr;

    char *result = nullptr;
    const QRX_EVP_CIPHER *cipher = QRX_EVP_get_cipherbyname(ctx, cipher_name);
    if (cipher == nullptr) {
        fprintf(stderr, "Cipher test failed: get_cipherbyname(%s)\n",
                cipher_name != nullptr ? cipher_name : "(null)");
        report(failure, CIPHER_UNKNOWN);
    } else {
        const int iv_length = QRX_EVP_CIPHER_iv_length(ctx, cipher);
        WorkArea iv;
        if (iv.obtain(larger(iv_length > 0 ? static_cast<size_t>(iv_length) : 0,
                             hex_byte_count(iv_hex)))) {
            hex_to_bytes(iv.bytes, iv_hex);
            cipher_decrypt(ctx, cipher, cipher_ctx, iv.bytes, ciphertext.bytes,
                           static_cast<int32_t>(n), key.bytes, output.bytes);
            result = bytes_to_hex(output.bytes, n);
            if (result != nullptr) report(failure, CIPHER_OK);
        }
    }
    QRX_EVP_CIPHER_CTX_free(ctx, cipher_ctx);
    return result;
}
