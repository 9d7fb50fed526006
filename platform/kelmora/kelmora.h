/*
 * kelmora: a small cryptographic library with envelope-style decryption.
 *
 * Conventions
 *  - QRX_Init makes a library context from a home directory; every other call
 *    takes that context first. QRX_Cleanup releases it.
 *  - The status record is the caller's storage; the library may write to it.
 *  - Cipher contexts come from QRX_EVP_CIPHER_CTX_new and go back through
 *    QRX_EVP_CIPHER_CTX_free. Ciphers are static and never released.
 *  - Decrypt calls return 1 on success and 0 on failure; a null argument is a
 *    failure, never a crash, and a failure stores 0 in *out_len.
 *  - Ciphers are looked up by exact, case-sensitive name. The one cipher is
 *    "AES256": AES-256-CBC whose decryption removes PKCS #7 padding. Its key
 *    is 32 bytes and its IV 16 bytes (QRX_EVP_CIPHER_iv_length).
 *  - A message is DecryptInit, any number of DecryptUpdate calls, then one
 *    DecryptFinal, after which a new DecryptInit is needed. For one update
 *    on a fresh message the output needs no more room than the input;
 *    DecryptFinal writes at most one block. A ciphertext that is not a whole
 *    number of blocks, or whose padding is wrong, fails at DecryptFinal.
 *  - Calls that make or use something need a library context (null gives
 *    NULL, 0 or a refusal); the release calls accept a null context.
 *  - Contexts of different threads are independent; one cipher context is
 *    used by one thread at a time.
 */
#ifndef KELMORA_H
#define KELMORA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QRX_CTX QRX_CTX;
typedef struct QRX_EVP_CIPHER QRX_EVP_CIPHER;
typedef struct QRX_EVP_CIPHER_CTX QRX_EVP_CIPHER_CTX;
typedef struct QRX_STATUS {
    int32_t major;
    int32_t minor;
    char text[256];
} QRX_STATUS;

/* NULL when the library cannot start: home is null or names no directory.
 * The status (may be null) gets major 0, or non-zero with a reason in text. */
QRX_CTX *QRX_Init(QRX_STATUS *status, const char *home); /* NULL: the library cannot start */
/* 0 normally; 2 for a null context. */
int QRX_Attach(QRX_CTX *ctx, QRX_STATUS *status); /* <= 1: go ahead; > 1: do not */
/* QRX_Cleanup(NULL) does nothing. Cipher contexts are released on their own. */
void QRX_Cleanup(QRX_CTX *ctx); /* releases what QRX_Init made */
QRX_EVP_CIPHER_CTX *QRX_EVP_CIPHER_CTX_new(QRX_CTX *ctx);
void QRX_EVP_CIPHER_CTX_free(QRX_CTX *ctx, QRX_EVP_CIPHER_CTX *cipher_ctx);
const QRX_EVP_CIPHER *QRX_EVP_get_cipherbyname(QRX_CTX *ctx, const char *name);
int QRX_EVP_CIPHER_iv_length(QRX_CTX *ctx, const QRX_EVP_CIPHER *cipher);
int QRX_EVP_DecryptInit(QRX_CTX *ctx, QRX_EVP_CIPHER_CTX *cipher_ctx, const QRX_EVP_CIPHER *cipher,
                        const unsigned char *key, const unsigned char *iv);
int QRX_EVP_DecryptUpdate(QRX_CTX *ctx, QRX_EVP_CIPHER_CTX *cipher_ctx, unsigned char *out,
                          int *out_len, const unsigned char *in, int in_len);
int QRX_EVP_DecryptFinal(QRX_CTX *ctx, QRX_EVP_CIPHER_CTX *cipher_ctx, unsigned char *out,
                         int *out_len);

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_H */
