/*
 * Ciphers and cipher contexts over OpenSSL's EVP interface.
 *
 * The library knows one cipher, "AES256": AES-256-CBC whose decryption
 * removes PKCS #7 padding (EVP's default, never turned off here). Names are
 * matched exactly, case included; every other name gives no cipher.
 *
 * Every call checks its pointers and answers a null one with its failure
 * value instead of touching it. A failed EVP call leaves its errors on
 * OpenSSL's per-thread queue; they are popped again (down to a mark set
 * before the call) so that a host using libcrypto itself never sees them and
 * its own earlier errors stay in place.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#pragma GCC visibility push(default)
#include "kelmora.h"
#pragma GCC visibility pop

#include "kelmora_internal.h"

namespace {

const QRX_EVP_CIPHER kCiphers[] = {
    {"AES256", EVP_aes_256_cbc},
};

/* Runs one EVP call and drops the errors it queued when it fails. */
template <typename Call>
int evp_call(Call call) {
    ERR_set_mark();
    const int ok = call();
    if (ok == 1)
        ERR_clear_last_mark();
    else
        ERR_pop_to_mark();
    return ok == 1 ? 1 : 0;
}

} /* namespace */

extern "C" {

QRX_EVP_CIPHER_CTX *QRX_EVP_CIPHER_CTX_new(QRX_CTX *ctx) {
    if (ctx == nullptr) return nullptr;
    QRX_EVP_CIPHER_CTX *cipher_ctx = static_cast<QRX_EVP_CIPHER_CTX *>(malloc(sizeof *cipher_ctx));
    if (cipher_ctx == nullptr) return nullptr;
    cipher_ctx->evp = EVP_CIPHER_CTX_new();
    if (cipher_ctx->evp == nullptr) {
        free(cipher_ctx);
        return nullptr;
    }
    cipher_ctx->ready = false;
    kelmora_count_context_made();
    return cipher_ctx;
}

/* Releasing needs nothing from the library context, so a cipher context is
 * released even when ctx is null rather than leaked. */
void QRX_EVP_CIPHER_CTX_free(QRX_CTX * /*ctx*/, QRX_EVP_CIPHER_CTX *cipher_ctx) {
    if (cipher_ctx == nullptr) return;
    EVP_CIPHER_CTX_free(cipher_ctx->evp); /* also wipes the key schedule */
    free(cipher_ctx);
    kelmora_count_context_released();
}

const QRX_EVP_CIPHER *QRX_EVP_get_cipherbyname(QRX_CTX *ctx, const char *name) {
    if (ctx == nullptr || name == nullptr) return nullptr;
    for (const QRX_EVP_CIPHER &cipher : kCiphers)
        if (strcmp(cipher.name, name) == 0) return &cipher;
    return nullptr;
}

int QRX_EVP_CIPHER_iv_length(QRX_CTX *ctx, const QRX_EVP_CIPHER *cipher) {
    if (ctx == nullptr || cipher == nullptr) return 0;
    return EVP_CIPHER_get_iv_length(cipher->evp());
}

int QRX_EVP_DecryptInit(QRX_CTX *ctx, QRX_EVP_CIPHER_CTX *cipher_ctx, const QRX_EVP_CIPHER *cipher,
                        const unsigned char *key, const unsigned char *iv) {
    if (cipher_ctx == nullptr) return 0;
    cipher_ctx->ready = false;
    if (ctx == nullptr || cipher == nullptr || key == nullptr) return 0;
    const EVP_CIPHER *evp_cipher = cipher->evp();
    /* Without an IV EVP would quietly reuse whatever the context held. */
    if (iv == nullptr && EVP_CIPHER_get_iv_length(evp_cipher) > 0) return 0;
    cipher_ctx->ready =
        evp_call(
            [&] { return EVP_DecryptInit_ex(cipher_ctx->evp, evp_cipher, nullptr, key, iv); }) == 1;
    return cipher_ctx->ready ? 1 : 0;
}

int QRX_EVP_DecryptUpdate(QRX_CTX *ctx, QRX_EVP_CIPHER_CTX *cipher_ctx, unsigned char *out,
                          int *out_len, const unsigned char *in, int in_len) {
    if (out_len != nullptr) *out_len = 0;
    if (ctx == nullptr || cipher_ctx == nullptr || !cipher_ctx->ready || out == nullptr ||
        out_len == nullptr || in_len < 0 || (in == nullptr && in_len > 0))
        return 0;
    static const unsigned char nothing[1] = {0};
    const unsigned char *input = in != nullptr ? in : nothing;
    return evp_call(
        [&] { return EVP_DecryptUpdate(cipher_ctx->evp, out, out_len, input, in_len); });
}

/* Ends the message: a new DecryptInit is needed before the next one. */
int QRX_EVP_DecryptFinal(QRX_CTX *ctx, QRX_EVP_CIPHER_CTX *cipher_ctx, unsigned char *out,
                         int *out_len) {
    if (out_len != nullptr) *out_len = 0;
    if (ctx == nullptr || cipher_ctx == nullptr || !cipher_ctx->ready || out == nullptr ||
        out_len == nullptr)
        return 0;
    cipher_ctx->ready = false;
    const int ok = evp_call([&] { return EVP_DecryptFinal_ex(cipher_ctx->evp, out, out_len); });
    if (ok != 1) *out_len = 0;
    return ok;
}

} /* extern "C" */
