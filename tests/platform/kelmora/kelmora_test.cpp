/* libkelmora.so: start-up from a home directory, the test control of
 * QRX_Attach, the cipher lookup, and decryption of AES-256-CBC vectors that
 * the test makes with OpenSSL directly. */
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kelmora.h"
#include "kelmora_control.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

/* Every test starts kelmora from a fresh private directory. */
class KelmoraTest : public ::testing::Test {
  protected:
    // The attach result is set without naming a context, so it is not tied to the context of one
    // test. Resetting it here also covers a test that an ASSERT ended early.
    void TearDown() override { kelmora_control_reset(); }
    tavrel_test::TempDir dir_;
    // Members are initialised in the order they are declared, so dir_ has to stay above home_,
    // which is built from its path.
    const std::string home_ = dir_.path();
};

// ASSERT macros work only in functions that return void. A failed RAND_bytes is therefore recorded
// with EXPECT, and the caller still gets a buffer of the requested length.
Bytes random_bytes(size_t count) {
    Bytes bytes(count);
    // data() of an empty vector may be null, so a count of zero skips the call and returns an
    // empty vector.
    if (count > 0) {
        EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(count)), 1);
    }
    return bytes;
}

/* AES-256-CBC with PKCS #7 padding, straight from OpenSSL. */
Bytes encrypt_aes256cbc(const Bytes &key, const Bytes &iv, const Bytes &plain) {
    // The deleter frees the context on return, so the EXPECT lines below need no clean-up path.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 15 bytes of text become 16, and 16
    // become 32.
    Bytes out(plain.size() + 16);
    int first = 0;
    int second = 0;
    // No lengths are passed for key and IV. OpenSSL reads 32 and 16 bytes from the pointers, which
    // the callers have to provide.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &first, plain.data(),
                                static_cast<int>(plain.size())),
              1);
    // Final writes the padded last block behind what Update produced. For 20 bytes of text, Update
    // gives 16 and Final another 16, so the result is trimmed to 32 of the 36 bytes reserved.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + first, &second), 1);
    out.resize(static_cast<size_t>(first + second));
    return out;
}

// Runs a round trip for several lengths: OpenSSL encrypts random data, the library decrypts it,
// and the result has to equal the input.
TEST_F(KelmoraTest, DecryptsOpenSslVectorsInOneUpdateAndFinal) {
    QRX_STATUS status;
    QRX_CTX *ctx = QRX_Init(&status, home_.c_str());
    ASSERT_NE(ctx, nullptr) << status.text;
    EXPECT_EQ(status.major, 0);
    // The bound is 1 and not 0 because values up to 1 let a host go ahead; the attach test below
    // expects more than 1 when there is no context.
    EXPECT_LE(QRX_Attach(ctx, &status), 1);

    const QRX_EVP_CIPHER *cipher = QRX_EVP_get_cipherbyname(ctx, "AES256");
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(QRX_EVP_CIPHER_iv_length(ctx, cipher), 16);

    /* One cipher context serves every message in turn: each starts with Init. */
    QRX_EVP_CIPHER_CTX *cipher_ctx = QRX_EVP_CIPHER_CTX_new(ctx);
    ASSERT_NE(cipher_ctx, nullptr);
    // The lengths sit around the block size. 0 and 16 end in a whole block of padding, 15 in a
    // single padding byte, and 17 and 40 in a partly filled block.
    for (size_t length : {0u, 15u, 16u, 17u, 40u}) {
        SCOPED_TRACE("plaintext of " + std::to_string(length) + " bytes");
        const Bytes key = random_bytes(32);
        const Bytes iv = random_bytes(16);
        const Bytes plain = random_bytes(length);
        const Bytes cipher_text = encrypt_aes256cbc(key, iv, plain);
        // Integer division gives the padded size: 15 / 16 + 1 is one block, 16 / 16 + 1 is two,
        // and 40 / 16 + 1 is three, or 48 bytes.
        ASSERT_EQ(cipher_text.size(), (length / 16 + 1) * 16);

        /* Output area exactly as long as the ciphertext, heap-allocated so
         * that ASan catches a write past it. */
        const int n = static_cast<int>(cipher_text.size());
        unsigned char *out = static_cast<unsigned char *>(calloc(cipher_text.size(), 1));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(QRX_EVP_DecryptInit(ctx, cipher_ctx, cipher, key.data(), iv.data()), 1);
        int first = 0;
        // A decrypter may hold back the last block until Final, because it could be padding. How
        // the output splits between the two calls is therefore left open and just the sum is
        // checked.
        EXPECT_EQ(QRX_EVP_DecryptUpdate(ctx, cipher_ctx, out, &first, cipher_text.data(), n), 1);
        int second = 0;
        EXPECT_EQ(QRX_EVP_DecryptFinal(ctx, cipher_ctx, out + first, &second), 1);
        // This has to be an ASSERT, since the next line reads length bytes from out.
        ASSERT_EQ(first + second, static_cast<int>(length));
        EXPECT_EQ(Bytes(out, out + length), plain);
        free(out);
    }
    // The two are the library context and the one cipher context; five rounds of Init have added
    // none.
    EXPECT_EQ(kelmora_control_live_contexts(), 2);
    QRX_EVP_CIPHER_CTX_free(ctx, cipher_ctx);
    QRX_Cleanup(ctx);
    EXPECT_EQ(kelmora_control_live_contexts(), 0);
}

// Ciphertext that stops inside a block is accepted by Update, and the error appears at Final.
TEST_F(KelmoraTest, CutCiphertextFailsAtFinalWithNoOutput) {
    QRX_CTX *ctx = QRX_Init(nullptr, home_.c_str());
    ASSERT_NE(ctx, nullptr);
    const QRX_EVP_CIPHER *cipher = QRX_EVP_get_cipherbyname(ctx, "AES256");
    QRX_EVP_CIPHER_CTX *cipher_ctx = QRX_EVP_CIPHER_CTX_new(ctx);
    ASSERT_NE(cipher_ctx, nullptr);

    const Bytes key = random_bytes(32);
    const Bytes iv = random_bytes(16);
    // 20 bytes of text give 32 bytes of ciphertext. Passing on 20 of them leaves 4 bytes beyond
    // the first block.
    const Bytes cipher_text = encrypt_aes256cbc(key, iv, random_bytes(20));
    Bytes out(cipher_text.size(), 0);
    ASSERT_EQ(QRX_EVP_DecryptInit(ctx, cipher_ctx, cipher, key.data(), iv.data()), 1);
    int first = -1;
    /* 20 of 32 bytes: not a whole number of blocks. */
    EXPECT_EQ(QRX_EVP_DecryptUpdate(ctx, cipher_ctx, out.data(), &first, cipher_text.data(), 20),
              1);
    /* The failure leaves the thread's OpenSSL error queue as it found it, so
     * a host that uses libcrypto itself keeps its own error and sees none of ours. */
    ERR_clear_error();
    // Plants one error as the host's own. Peeking reads its code without taking it off the queue,
    // so it is still there when Final runs.
    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long host_error = ERR_peek_last_error();
    // Starts at -1 so that the 0 checked below must have been written by the failing call.
    int second = -1;
    EXPECT_EQ(QRX_EVP_DecryptFinal(ctx, cipher_ctx, out.data() + first, &second), 0);
    EXPECT_EQ(second, 0);
    // ERR_get_error removes the oldest entry. The first call has to return the planted error and
    // the second 0 for an empty queue, which shows that nothing was added before or after it.
    EXPECT_EQ(ERR_get_error(), host_error);
    EXPECT_EQ(ERR_get_error(), 0u);
    /* The message is over: no Final again without a new Init. */
    EXPECT_EQ(QRX_EVP_DecryptFinal(ctx, cipher_ctx, out.data(), &second), 0);

    QRX_EVP_CIPHER_CTX_free(ctx, cipher_ctx);
    QRX_Cleanup(ctx);
    EXPECT_EQ(kelmora_control_live_contexts(), 0);
}

// The lookup is case-sensitive and takes no aliases, not even the spellings OpenSSL itself knows,
// and a trailing space is enough to miss.
TEST_F(KelmoraTest, OnlyTheExactNameAes256IsKnown) {
    QRX_CTX *ctx = QRX_Init(nullptr, home_.c_str());
    ASSERT_NE(ctx, nullptr);
    for (const char *name :
         {"aes256", "AES-256-CBC", "aes-256-cbc", "AES128", "AES256 ", "DES", ""})
        EXPECT_EQ(QRX_EVP_get_cipherbyname(ctx, name), nullptr) << '"' << name << '"';
    EXPECT_EQ(QRX_EVP_get_cipherbyname(ctx, nullptr), nullptr);
    EXPECT_EQ(QRX_EVP_get_cipherbyname(nullptr, "AES256"), nullptr);
    QRX_Cleanup(ctx);
}

// Covers a path that does not exist, a plain file, a path below a plain file, an empty string and
// null.
TEST_F(KelmoraTest, InitNeedsAnExistingDirectory) {
    const std::string file = dir_.file("plain_file");
    ASSERT_TRUE(tavrel_test::write_file(file, "not a directory\n"));
    const std::string missing = home_ + "/missing";
    const std::string below_file = file + "/below";

    for (const char *home :
         {missing.c_str(), file.c_str(), below_file.c_str(), "", (const char *)nullptr}) {
        SCOPED_TRACE(home != nullptr ? home : "(null)");
        QRX_STATUS status;
        // Cleared first, so that the non-zero major and the text seen afterwards come from
        // QRX_Init.
        memset(&status, 0, sizeof status);
        EXPECT_EQ(QRX_Init(&status, home), nullptr);
        EXPECT_NE(status.major, 0);
        // The text must not be empty and must end within its array. memchr is bounded by the array
        // size, where strlen could run past it.
        EXPECT_NE(status.text[0], '\0');
        EXPECT_NE(memchr(status.text, '\0', sizeof status.text), nullptr); /* terminated */
        EXPECT_EQ(QRX_Init(nullptr, home), nullptr);                       /* no status is fine */
    }
    EXPECT_EQ(kelmora_control_live_contexts(), 0);
}

TEST_F(KelmoraTest, AttachReturnsTheControlledValue) {
    QRX_STATUS status;
    QRX_CTX *ctx = QRX_Init(&status, home_.c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(QRX_Attach(ctx, &status), 0);
    // The controlled value comes back unchanged, negative ones included, and does not depend on
    // whether a status is passed.
    for (int value : {2, 1, -3, 7}) {
        kelmora_control_set_attach_result(value);
        EXPECT_EQ(QRX_Attach(ctx, &status), value);
        EXPECT_EQ(QRX_Attach(ctx, nullptr), value);
    }
    kelmora_control_reset();
    EXPECT_EQ(QRX_Attach(ctx, &status), 0);
    /* A missing context never lets the caller go ahead. */
    EXPECT_GT(QRX_Attach(nullptr, &status), 1);
    QRX_Cleanup(ctx);
}

TEST_F(KelmoraTest, NullArgumentsFailWithoutHarm) {
    QRX_CTX *ctx = QRX_Init(nullptr, home_.c_str());
    ASSERT_NE(ctx, nullptr);
    const QRX_EVP_CIPHER *cipher = QRX_EVP_get_cipherbyname(ctx, "AES256");
    QRX_EVP_CIPHER_CTX *cipher_ctx = QRX_EVP_CIPHER_CTX_new(ctx);
    ASSERT_NE(cipher_ctx, nullptr);
    // Fixed bytes are enough here, because no decrypted output is compared.
    const Bytes key(32, 1);
    const Bytes iv(16, 2);
    unsigned char out[32] = {};
    int count = -1;

    EXPECT_EQ(QRX_EVP_CIPHER_CTX_new(nullptr), nullptr);
    EXPECT_EQ(QRX_EVP_CIPHER_iv_length(ctx, nullptr), 0);
    // Each of these calls leaves out one argument and keeps the others valid, so a refusal can be
    // traced to that argument. None of them may leave the cipher context initialised, as the next
    // checks rely on.
    EXPECT_EQ(QRX_EVP_DecryptInit(nullptr, cipher_ctx, cipher, key.data(), iv.data()), 0);
    EXPECT_EQ(QRX_EVP_DecryptInit(ctx, nullptr, cipher, key.data(), iv.data()), 0);
    EXPECT_EQ(QRX_EVP_DecryptInit(ctx, cipher_ctx, nullptr, key.data(), iv.data()), 0);
    EXPECT_EQ(QRX_EVP_DecryptInit(ctx, cipher_ctx, cipher, nullptr, iv.data()), 0);
    EXPECT_EQ(QRX_EVP_DecryptInit(ctx, cipher_ctx, cipher, key.data(), nullptr), 0);
    /* Not initialised: update and final refuse and report no output. */
    EXPECT_EQ(QRX_EVP_DecryptUpdate(ctx, cipher_ctx, out, &count, out, 16), 0);
    EXPECT_EQ(count, 0);
    count = -1;
    EXPECT_EQ(QRX_EVP_DecryptFinal(ctx, cipher_ctx, out, &count), 0);
    EXPECT_EQ(count, 0);

    // From here on the context is initialised, so the refusals below can no longer be explained by
    // a missing Init.
    ASSERT_EQ(QRX_EVP_DecryptInit(ctx, cipher_ctx, cipher, key.data(), iv.data()), 1);
    EXPECT_EQ(QRX_EVP_DecryptUpdate(ctx, cipher_ctx, nullptr, &count, out, 16), 0);
    EXPECT_EQ(QRX_EVP_DecryptUpdate(ctx, cipher_ctx, out, nullptr, out, 16), 0);
    EXPECT_EQ(QRX_EVP_DecryptUpdate(ctx, cipher_ctx, out, &count, nullptr, 16), 0);
    EXPECT_EQ(QRX_EVP_DecryptUpdate(ctx, cipher_ctx, out, &count, out, -1), 0);
    EXPECT_EQ(QRX_EVP_DecryptUpdate(nullptr, cipher_ctx, out, &count, out, 16), 0);
    EXPECT_EQ(QRX_EVP_DecryptFinal(ctx, cipher_ctx, nullptr, &count), 0);
    EXPECT_EQ(QRX_EVP_DecryptFinal(ctx, cipher_ctx, out, nullptr), 0);
    EXPECT_EQ(QRX_EVP_DecryptFinal(ctx, nullptr, out, &count), 0);

    // Freeing null is accepted and changes no count: both contexts are still live afterwards.
    QRX_EVP_CIPHER_CTX_free(ctx, nullptr);
    QRX_Cleanup(nullptr);
    EXPECT_EQ(kelmora_control_live_contexts(), 2);
    QRX_EVP_CIPHER_CTX_free(nullptr, cipher_ctx); /* released even without the library context */
    QRX_Cleanup(ctx);
    EXPECT_EQ(kelmora_control_live_contexts(), 0);
}

} /* namespace */
