/*
 * Records behind kelmora's opaque handles, and the count of live contexts
 * kept for kelmora_control_live_contexts. Not exported.
 */
#ifndef KELMORA_INTERNAL_H
#define KELMORA_INTERNAL_H

#include <openssl/evp.h>

#include "kelmora.h"

/* Made by QRX_Init, released by QRX_Cleanup. */
struct QRX_CTX {
    char *home; /* malloc'ed copy of the directory the context was started with */
};

/* Ciphers are static records and are never released. */
struct QRX_EVP_CIPHER {
    const char *name;
    const EVP_CIPHER *(*evp)(void);
};

/* Made by QRX_EVP_CIPHER_CTX_new, released by QRX_EVP_CIPHER_CTX_free. */
struct QRX_EVP_CIPHER_CTX {
    EVP_CIPHER_CTX *evp;
    bool ready; /* a DecryptInit succeeded and no DecryptFinal has run since */
};

void kelmora_count_context_made(void);
void kelmora_count_context_released(void);

/* The value QRX_Attach returns for a valid context (0 unless a test set it). */
int kelmora_attach_result(void);

#endif /* KELMORA_INTERNAL_H */
