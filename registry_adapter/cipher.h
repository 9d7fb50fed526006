/*
 * Decryption of a hexadecimal ciphertext through kelmora's envelope calls.
 *
 * cipher_decrypt_hex decodes key, IV and ciphertext texts (hex.h), decrypts
 * the n ciphertext bytes with the named cipher and returns a new hex text of
 * the first n bytes of the output area: the plaintext, then whatever the
 * cipher left past it, zeros where it wrote nothing. The caller owns the text
 * (release it with secure_free_text). Null means no text: the library does
 * not know the cipher (after the line "Cipher test failed:
 * get_cipherbyname(<name>)" on standard error), or memory or a cipher context
 * cannot be had; `failure`, when given, says which.
 *
 * Sizes are chosen so that no cipher can read or write outside an area: the
 * key area holds at least CIPHER_MAX_KEY_BYTES, the IV area at least the IV
 * length the library reports, and the output area CIPHER_MAX_BLOCK_BYTES more
 * than the ciphertext, since one update and the final call together write at
 * most one block more than they are given. Every working area is wiped
 * before it is released. The results of the decrypt calls are not examined:
 * a wrong key or a damaged ciphertext shows as a wrong plaintext.
 *
 * Uses the library context the caller made; keeps no state.
 */
#ifndef TAVREL_CIPHER_H
#define TAVREL_CIPHER_H

#include <stdint.h>

#include "kelmora.h"

/* Room reserved for the cipher's key and for the one block that update and
 * final may write beyond the ciphertext: twice what AES-256 needs. */
#define CIPHER_MAX_KEY_BYTES 64
#define CIPHER_MAX_BLOCK_BYTES 32

typedef enum CipherFailure {
    CIPHER_OK = 0,
    CIPHER_UNKNOWN = 1,  /* the library does not know the cipher name */
    CIPHER_NO_MEMORY = 2 /* no memory, no cipher context, or a ciphertext too long */
} CipherFailure;

char *cipher_decrypt_hex(QRX_CTX *ctx, const char *cipher_name, const char *key_hex,
                         const char *iv_hex, const char *ciphertext_hex, CipherFailure *failure);

/* DecryptInit with key and IV, one DecryptUpdate of `ciphertext_bytes` bytes
 * at the start of `output`, then DecryptFinal right after the update's bytes,
 * so that the plaintext stands whole at the start of `output`. Returns the
 * sum of the two counts. `output` has room for ciphertext_bytes +
 * CIPHER_MAX_BLOCK_BYTES bytes. */
int32_t cipher_decrypt(QRX_CTX *ctx, const QRX_EVP_CIPHER *cipher, QRX_EVP_CIPHER_CTX *cipher_ctx,
                       const unsigned char *iv, const unsigned char *ciphertext,
                       int32_t ciphertext_bytes, const unsigned char *key, unsigned char *output);

#endif /* TAVREL_CIPHER_H */
