/*
 * Implements the C entry points of the cryptographic library as functions that do no cryptography:
 * they answer from one shared Behaviour and note what they were given in one shared Record. A test
 * calls reset(), changes fields through behaviour(), runs the code under test and then reads
 * record(). Both objects are plain globals without a lock, so settings and counts carry over from
 * call to call until the next reset().
 */
#include "fake_kelmora.h"

#include <string.h>

#include "cipher.h"
#include "kelmora.h"

struct QRX_CTX {
    int unused;
};
struct QRX_EVP_CIPHER {
    int unused;
};
struct QRX_EVP_CIPHER_CTX {
    int unused;
};

namespace fake_kelmora {
namespace {
Behaviour the_behaviour;
Record the_record;
QRX_CTX the_ctx;
QRX_EVP_CIPHER the_cipher;
// The address given to the latest QRX_Init, kept only for the comparison in QRX_Attach; it is not
// dereferenced later.
QRX_STATUS *init_status = nullptr;
} /* namespace */

Behaviour &behaviour() { return the_behaviour; }
Record &record() { return the_record; }
void reset() {
    the_behaviour = Behaviour();
    the_record = Record();
    init_status = nullptr;
}

} /* namespace fake_kelmora */

using fake_kelmora::behaviour;
using fake_kelmora::record;

extern "C" {

QRX_CTX *QRX_Init(QRX_STATUS *status, const char *home) {
    ++record().inits;
    record().home = home != nullptr ? home : "<null>";
    fake_kelmora::init_status = status;
    // The status comes back full of 0x5A bytes, so a caller that takes it for zeroed memory shows
    // up.
    if (status != nullptr) memset(status, 0x5A, sizeof *status);
    return &fake_kelmora::the_ctx;
}

int QRX_Attach(QRX_CTX *, QRX_STATUS *status) {
    record().same_status = status != nullptr && status == fake_kelmora::init_status;
    return behaviour().attach_result;
}

void QRX_Cleanup(QRX_CTX *ctx) {
    // A null context is not counted, so cleanups equals inits only when real contexts were handed
    // back.
    if (ctx != nullptr) ++record().cleanups;
}

QRX_EVP_CIPHER_CTX *QRX_EVP_CIPHER_CTX_new(QRX_CTX *) {
    // A refused request is not counted as made, which keeps made and freed equal when there is
    // nothing to free.
    if (!behaviour().make_cipher_ctx) return nullptr;
    ++record().cipher_ctx_made;
    return new QRX_EVP_CIPHER_CTX();
}

void QRX_EVP_CIPHER_CTX_free(QRX_CTX *, QRX_EVP_CIPHER_CTX *cipher_ctx) {
    if (cipher_ctx == nullptr) return;
    ++record().cipher_ctx_freed;
    delete cipher_ctx;
}

const QRX_EVP_CIPHER *QRX_EVP_get_cipherbyname(QRX_CTX *, const char *name) {
    if (!behaviour().know_cipher || name == nullptr || strcmp(name, "AES256") != 0) return nullptr;
    return &fake_kelmora::the_cipher;
}

int QRX_EVP_CIPHER_iv_length(QRX_CTX *, const QRX_EVP_CIPHER *) { return behaviour().iv_length; }

int QRX_EVP_DecryptInit(QRX_CTX *, QRX_EVP_CIPHER_CTX *, const QRX_EVP_CIPHER *,
                        const unsigned char *key, const unsigned char *iv) {
    // Reads the largest key size whatever the cipher needs, so the caller's area must be that
    // long.
    record().key.assign(key, key + CIPHER_MAX_KEY_BYTES);
    // A negative length becomes 0, because iv + iv_length must not lie before iv.
    const int iv_length = behaviour().iv_length > 0 ? behaviour().iv_length : 0;
    record().iv.assign(iv, iv + iv_length);
    return 1;
}

/* Writes as much as the contract allows: one byte per input byte in the
 * update, a whole block of the largest size in the final call. */
int QRX_EVP_DecryptUpdate(QRX_CTX *, QRX_EVP_CIPHER_CTX *, unsigned char *out, int *out_len,
                          const unsigned char *in, int in_len) {
    record().update_in_len = in_len;
    // An even byte gives 'A' and an odd one 'B': 0x22 becomes 'A', 0x33 becomes 'B'. No output
    // byte is zero, so the text cannot end early.
    for (int i = 0; i < in_len; ++i) out[i] = static_cast<unsigned char>('A' + in[i] % 2);
    *out_len = in_len;
    return 1;
}

int QRX_EVP_DecryptFinal(QRX_CTX *, QRX_EVP_CIPHER_CTX *, unsigned char *out, int *out_len) {
    // 'Z' differs from both update letters, so bytes of the final call can be told apart in the
    // result.
    memset(out, 'Z', CIPHER_MAX_BLOCK_BYTES);
    *out_len = CIPHER_MAX_BLOCK_BYTES;
    return 1;
}

} /* extern "C" */
