/*
 * kelmora: a small cryptographic library with envelope-style decryption.
 *
 * Conventions
 *  - QRX_Init makes a library context from a home directory; every other call
 *    takes that context first. QRX_Cleanup releases it.
 *  - The status record is the caller's storage; the library may write to it.
 *  - Cipher contexts come from QRX_EVP_CIPHER_CTX_new and go back through
 *    QRX_EVP_CIPHER_CTX_free. Ciphers are static and never released.
 *  - Decrypt calls return 1 on success and 0 on failure.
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

QRX_CTX *QRX_Init(QRX_STATUS *status, const char *home); /* NULL: the library cannot start */
int QRX_Attach(QRX_CTX *ctx, QRX_STATUS *status);        /* <= 1: go ahead; > 1: do not */
void QRX_Cleanup(QRX_CTX *ctx);                          /* releases what QRX_Init made */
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
