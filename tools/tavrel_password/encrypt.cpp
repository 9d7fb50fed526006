// The "adminpassword" text: AES-256-CBC with PKCS #7 padding under the key
// and the adapter's fixed IV, written as lower-case hexadecimal digits.
#include <memory>

#include <openssl/evp.h>

#include "password_iv.h"
#include "password_tool.h"

namespace tavrel_password {

namespace {

static_assert(sizeof(PASSWORD_INIT_VECTOR) == 2 * kBlockBytes + 1,
              "the IV is 32 hexadecimal digits");

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool adapter_iv(unsigned char iv[kBlockBytes]) {
    const char *text = PASSWORD_INIT_VECTOR;
    for (size_t i = 0; i < kBlockBytes; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        iv[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

}  // namespace

bool encrypt_password(const Key &key, const Password &password, std::string *hex,
                      std::string *error) {
    unsigned char iv[kBlockBytes];
    if (key.size != kKeyBytes || !adapter_iv(iv)) {
        *error = "internal error: bad key or IV";
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    SecretBuffer<kMaxPasswordBytes + 1 + kBlockBytes> ciphertext;
    int first = 0;
    int second = 0;
    const bool ok =
        ctx != nullptr &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes, iv) == 1 &&
        EVP_EncryptUpdate(ctx.get(), ciphertext.bytes, &first, password.bytes,
                          static_cast<int>(password.size)) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), ciphertext.bytes + first, &second) == 1;
    if (!ok) {
        *error = "encryption failed";
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    hex->clear();
    for (int i = 0; i < first + second; ++i) {
        hex->push_back(digits[ciphertext.bytes[i] >> 4]);
        hex->push_back(digits[ciphertext.bytes[i] & 0x0f]);
    }
    return true;
}

}  // namespace tavrel_password
