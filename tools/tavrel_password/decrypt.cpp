/* Decryption of an "adminpassword" text's bytes, for the diagnosis of a
 * configuration: the same cipher, key and IV as encrypt.cpp. */
#include <memory>

#include <openssl/evp.h>

#include "password_iv.h"
#include "password_tool.h"
#include "strict_hex.h"

namespace tavrel_password {

bool decrypt_password(const Key &key, const unsigned char *ciphertext, size_t size,
                      Password *password) {
    password->clear();
    unsigned char iv[kBlockBytes];
    if (key.size != kKeyBytes || size == 0 || size % kBlockBytes != 0 ||
        size > sizeof password->bytes ||
        !hex_to_bytes(reinterpret_cast<const unsigned char *>(PASSWORD_INIT_VECTOR), kBlockBytes,
                      iv)) {
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    /* The plaintext is never longer than the ciphertext; EVP may write one
     * block beyond the bytes it reports, hence the spare block. */
    SecretBuffer<kMaxPasswordBytes + 1 + 2 * kBlockBytes> plain;
    int first = 0;
    int second = 0;
    const bool ok = ctx != nullptr &&
                    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes, iv) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), plain.bytes, &first, ciphertext,
                                      static_cast<int>(size)) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain.bytes + first, &second) == 1;
    if (!ok) return false;
    const size_t length = static_cast<size_t>(first + second);
    if (length > kMaxPasswordBytes) return false;
    for (size_t i = 0; i < length; ++i) password->bytes[i] = plain.bytes[i];
    password->size = length;
    return true;
}

} /* namespace tavrel_password */
