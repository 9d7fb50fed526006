/* cipher_decrypt_hex over the real kelmora: the plaintext comes out whole and
 * the hex text covers the ciphertext's n bytes; an unknown cipher gives no
 * text and its line on standard error. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "alloc.h"
#include "alloc_fault.h"
#include "cipher.h"
#include "decrypt_support.h"
#include "kelmora.h"
#include "kelmora_control.h"
#include "password_iv.h"
#include "secure_wipe.h"
#include "temp_dir.h"

namespace {

using namespace decrypt_test;

// Exercises password decryption against the real library, from a full round trip to damaged input,
// an unknown cipher and failing allocations. Most tests encrypt with the fixture's random key,
// pass key and ciphertext as hex through decrypt_hex, and compare the hex that comes back. The
// fixture owns the library context: SetUp opens it on a temporary home, and TearDown closes it
// before counting live contexts, so one left over fails the test.
class CipherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = QRX_Init(&status_, home_.path().c_str());
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        QRX_Cleanup(ctx_);
        EXPECT_EQ(kelmora_control_live_contexts(), 0);
        // The last round of the memory test leaves a failure armed that never fired; this keeps it
        // out of later tests.
        tavrel_test::alloc_reset();
    }

    /* The hex text for `ciphertext_hex`, or "<none>". */
    std::string decrypt_hex(const std::string &key_hex, const std::string &ciphertext_hex,
                            const char *cipher = "AES256", CipherFailure *failure = nullptr) {
        char *hex = cipher_decrypt_hex(ctx_, cipher, key_hex.c_str(), PASSWORD_INIT_VECTOR,
                                       ciphertext_hex.c_str(), failure);
        if (hex == nullptr) return "<none>";
        std::string result(hex);
        // The text belongs to the caller, so it is copied first and then released through
        // secure_free_text.
        secure_free_text(hex);
        return result;
    }

    tavrel_test::TempDir home_;
    QRX_STATUS status_{};
    QRX_CTX *ctx_ = nullptr;
    const Bytes key_ = random_bytes(32);
};

TEST_F(CipherTest, GivesThePlaintextFollowedByZerosUpToTheCiphertextLength) {
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 40u, 100u}) {
        const Bytes plain = random_bytes(length);
        const std::string ciphertext = to_hex(encrypt(key_, password_iv(), plain));
        // Starts at a wrong value so that the check proves the call itself wrote CIPHER_OK.
        CipherFailure failure = CIPHER_UNKNOWN;
        const std::string hex = decrypt_hex(to_hex(key_), ciphertext, "AES256", &failure);
        EXPECT_EQ(failure, CIPHER_OK);
        // Must stop here on a mismatch, because substr throws when the text is shorter than the
        // plaintext. For 17 bytes of plaintext in 32 of ciphertext, the text has 64 digits: 34 of
        // plaintext and 30 zeros.
        ASSERT_EQ(hex.size(), ciphertext.size()) << length;
        /* The final call's bytes follow the update's: the plaintext is whole. */
        EXPECT_EQ(hex.substr(0, 2 * length), to_hex(plain)) << length;
        EXPECT_EQ(hex.substr(2 * length), std::string(hex.size() - 2 * length, '0')) << length;
    }
}

TEST_F(CipherTest, UsesOnlyTheFirst32KeyBytes) {
    const Bytes plain = to_bytes("the administrator's password");
    const std::string ciphertext = to_hex(encrypt(key_, password_iv(), plain));
    const std::string expected = decrypt_hex(to_hex(key_), ciphertext);
    // The first 64 digits are the whole key, so a line feed after them, or further digits, change
    // nothing.
    EXPECT_EQ(decrypt_hex(to_hex(key_) + "\n", ciphertext), expected);
    EXPECT_EQ(decrypt_hex(to_hex(key_) + "ffffffff", ciphertext), expected);
    EXPECT_EQ(expected.substr(0, 2 * plain.size()), to_hex(plain));
}

TEST_F(CipherTest, AWrongKeyOrDamagedCiphertextGoesUnnoticed) {
    const Bytes plain = to_bytes("0123456789abcdefXYZ");
    const std::string ciphertext = to_hex(encrypt(key_, password_iv(), plain));
    const std::string other_key = to_hex(random_bytes(32));
    for (const std::string &text : {ciphertext, ciphertext.substr(0, 33), ciphertext.substr(0, 31),
                                    std::string("zz"), std::string("7")}) {
        const std::string hex = decrypt_hex(other_key, text);
        // The size follows the input's length alone, with an odd digit rounded up to a byte: 33
        // digits give 34, 31 give 32, and zz and 7 give 2. Getting a text back therefore does not
        // show that the key or the ciphertext was right.
        EXPECT_EQ(hex.size(), 2 * ((text.size() + 1) / 2)) << text;
    }
    /* Cut after the first block: the final call refuses, the update's bytes
     * stay, the rest of the area is zero. */
    const std::string cut = decrypt_hex(to_hex(key_), ciphertext.substr(0, 33));
    EXPECT_EQ(cut.substr(0, 32), to_hex(Bytes(plain.begin(), plain.begin() + 16)));
    EXPECT_EQ(cut.substr(32), "00");
}

TEST_F(CipherTest, AnUnknownCipherGivesNoTextAndALineOnStandardError) {
    CipherFailure failure = CIPHER_OK;
    std::string hex;
    const std::string err = capture_stderr([&] {
        hex = decrypt_hex(to_hex(key_), "00112233445566778899aabbccddeeff", "AES128", &failure);
    });
    EXPECT_EQ(hex, "<none>");
    EXPECT_EQ(failure, CIPHER_UNKNOWN);
    EXPECT_EQ(err, "Cipher test failed: get_cipherbyname(AES128)\n");
}

TEST_F(CipherTest, EveryMemoryFailureGivesNoTextAndNoLeak) {
    const std::string ciphertext = encrypt_password(key_, "sixteen byte pw!");
    for (uint64_t nth = 1;; ++nth) {
        tavrel_test::alloc_fail_at(nth);
        CipherFailure failure = CIPHER_OK;
        const std::string hex = decrypt_hex(to_hex(key_), ciphertext, "AES256", &failure);
        // The armed failure did not fire, so this run made fewer than nth allocations and the
        // earlier rounds have failed each of them in turn. The loop ends on this success, and the
        // bound below requires at least three failed rounds before it.
        if (!tavrel_test::alloc_failure_happened()) {
            EXPECT_EQ(failure, CIPHER_OK);
            EXPECT_EQ(hex.substr(0, 32), to_hex(to_bytes("sixteen byte pw!")));
            EXPECT_GT(nth, 3u);
            break;
        }
        EXPECT_EQ(hex, "<none>") << nth;
        EXPECT_EQ(failure, CIPHER_NO_MEMORY) << nth;
        EXPECT_EQ(kelmora_control_live_contexts(), 1) << nth; /* only ctx_ itself */
    }
}

TEST_F(CipherTest, CipherDecryptReturnsThePlaintextCount) {
    const Bytes plain = random_bytes(37);
    const Bytes ciphertext = encrypt(key_, password_iv(), plain);
    const Bytes iv = password_iv();
    Bytes output(ciphertext.size() + CIPHER_MAX_BLOCK_BYTES);
    QRX_EVP_CIPHER_CTX *cipher_ctx = QRX_EVP_CIPHER_CTX_new(ctx_);
    ASSERT_NE(cipher_ctx, nullptr);
    const QRX_EVP_CIPHER *cipher = QRX_EVP_get_cipherbyname(ctx_, "AES256");
    // The count matters because the hex text is filled up with zeros: from that text alone, filler
    // cannot be told from plaintext ending in zero bytes.
    EXPECT_EQ(cipher_decrypt(ctx_, cipher, cipher_ctx, iv.data(), ciphertext.data(),
                             static_cast<int32_t>(ciphertext.size()), key_.data(), output.data()),
              37);
    EXPECT_EQ(Bytes(output.begin(), output.begin() + 37), plain);
    QRX_EVP_CIPHER_CTX_free(ctx_, cipher_ctx);
}

} /* namespace */
