/* The "adminpassword" text: AES-256-CBC with PKCS #7 padding under the key
 * and the adapter's fixed IV, written as lower-case hexadecimal digits. */
#include <memory>

#include <openssl/evp.h>

#include "password_iv.h"
#include "password_tool.h"
#include "strict_hex.h"

namespace tavrel_password {

namespace {

// sizeof counts the terminating zero, so 32 digits make 33. hex_to_bytes takes no length for its
// input, and this check is what keeps adapter_iv from reading past the literal.
static_assert(sizeof(PASSWORD_INIT_VECTOR) == 2 * kBlockBytes + 1,
              "the IV is 32 hexadecimal digits");

bool adapter_iv(unsigned char iv[kBlockBytes]) {
    return hex_to_bytes(reinterpret_cast<const unsigned char *>(PASSWORD_INIT_VECTOR), kBlockBytes,
                        iv);
}

} /* namespace */

bool encrypt_password(const Key &key, const Password &password, std::string *hex,
                      std::string *error) {
    unsigned char iv[kBlockBytes];
    if (key.size != kKeyBytes || !adapter_iv(iv)) {
        *error = "internal error: bad key or IV";
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    // Padding adds 1 to 16 bytes, so the longest password, 1023 bytes, becomes 1024; the 1040 here
    // leave a block to spare.
    SecretBuffer<kMaxPasswordBytes + 1 + kBlockBytes> ciphertext;
    int first = 0;
    int second = 0;
    // The && chain stops at the first failure, so a null context never reaches OpenSSL and the
    // final block goes in only once `first` is known.
    const bool ok = ctx != nullptr &&
                    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes, iv) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), ciphertext.bytes, &first, password.bytes,
                                      static_cast<int>(password.size)) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), ciphertext.bytes + first, &second) == 1;
    if (!ok) {
        *error = "encryption failed";
        return false;
    }
    // A 5-byte password gives first = 0 and second = 16, hence 32 digits.
    const size_t size = static_cast<size_t>(first + second);
    // The string gets its full length first because bytes_to_hex writes in place and adds no
    // terminator.
    hex->assign(2 * size, '0');
    bytes_to_hex(ciphertext.bytes, size, &(*hex)[0]);
    return true;
}

} /* namespace tavrel_password */
