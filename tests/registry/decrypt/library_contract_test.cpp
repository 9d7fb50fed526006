/* decrypt_admin_password against a stand-in cryptographic library: an
 * unknown cipher, a missing cipher context, IV lengths other than 16, and an
 * implementation that writes as much as it may, for ciphertexts of every
 * length. The areas the adapter hands over must hold what such a library
 * writes (the sanitizer builds catch any byte outside them). */
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_interface.h"
#include "alloc.h"
#include "decrypt.h"
#include "decrypt_support.h"
#include "fake_kelmora.h"
#include "param_list.h"
#include "password_iv.h"
#include "temp_dir.h"

namespace {

using namespace decrypt_test;
using Lines = std::vector<std::string>;

const char kEnabled[] = "SecurityLogin8(): Decrypt Password is enabled.";

// Gives each test a valid key file, QRX_HOME and default library behaviour; a test then changes
// one condition and calls run(), possibly several times. The balance of library calls is checked
// in TearDown, so it covers the error paths of every test here.
class LibraryContractTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_kelmora::reset();
        param_list_init(&params_);
        key_hex_ = to_hex(key_);
        // The 64 digits and the line feed make 65 characters. By the hex reading rule that is (65
        // + 1) / 2 = 33 bytes, the last one 0x00.
        ASSERT_TRUE(write_key_file(dir_.file("key"), key_hex_ + "\n"));
        ASSERT_EQ(param_list_add(&params_, "keylocation", dir_.file("key").c_str()), 0);
        setenv("QRX_HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QRX_HOME");
        param_list_clear(&params_);
        // The settings own these strings, and the password was made by adapter_strdup or by the
        // decrypt step, so they go back through adapter_free.
        adapter_free(settings_.vxadmin_pw);
        adapter_free(settings_.key_path);
        const fake_kelmora::Record &r = fake_kelmora::record();
        EXPECT_EQ(r.cleanups, r.inits);
        EXPECT_EQ(r.cipher_ctx_freed, r.cipher_ctx_made);
    }
    int run(const std::string &ciphertext) {
        // The step may have replaced the password with plaintext in an earlier run, so each run
        // frees what is there and starts from a fresh copy of the ciphertext.
        adapter_free(settings_.vxadmin_pw);
        settings_.vxadmin_pw = adapter_strdup(ciphertext.c_str());
        // The mark comes before the call so that lines_ holds this run's trace only.
        trace_.mark();
        /* The two settings the initialisation hands the step. */
        const DecryptSettings read = {param_list_find(&params_, "keylocation"),
                                      param_list_find(&params_, "placeholderpassword")};
        const int rc = decrypt_admin_password(&read, &settings_);
        lines_ = trace_.lines_since_mark();
        return rc;
    }

    tavrel_test::TempDir dir_;
    const Bytes key_ = random_bytes(32);
    std::string key_hex_;
    ParamList params_;
    // Value-initialised, so the first run() passes adapter_free a null pointer and not an
    // indeterminate one.
    AdapterSettings settings_{};
    TraceLog trace_;
    Lines lines_;
};

TEST_F(LibraryContractTest, StartsTheLibraryFromQrxHomeWithOneStatusRecord) {
    EXPECT_EQ(run("00"), RC_OK);
    EXPECT_EQ(fake_kelmora::record().inits, 1);
    EXPECT_EQ(fake_kelmora::record().home, dir_.path());
    EXPECT_TRUE(fake_kelmora::record().same_status);
}

TEST_F(LibraryContractTest, AnUnknownCipherGives19) {
    fake_kelmora::behaviour().know_cipher = false;
    const std::string ciphertext = "00112233445566778899aabbccddeeff";
    int rc = -1;
    const std::string err = capture_stderr([&] { rc = run(ciphertext); });
    EXPECT_EQ(rc, RC_NO_KEY);
    EXPECT_EQ(err, "Cipher test failed: get_cipherbyname(AES256)\n");
    EXPECT_EQ(lines_, (Lines{kEnabled, "SecurityLogin8(): ERROR: Unknown cipher :AES256"}));
    // On failure the setting still holds the ciphertext, not an empty or half-written text.
    EXPECT_EQ(std::string(settings_.vxadmin_pw), ciphertext);
    EXPECT_EQ(fake_kelmora::record().cleanups, 1);
}

TEST_F(LibraryContractTest, NoCipherContextGives19) {
    fake_kelmora::behaviour().make_cipher_ctx = false;
    EXPECT_EQ(run("00112233445566778899aabbccddeeff"), RC_NO_KEY);
    EXPECT_EQ(
        lines_,
        (Lines{kEnabled,
               "SecurityLogin8(): ERROR: Could not allocate Memory for decrypted Password", ""}));
}

TEST_F(LibraryContractTest, TheLibraryMayWriteAWholeBlockMoreThanTheCiphertext) {
    // The lengths lie on both sides of the 32 and 64 digits that make one and two 16-byte blocks,
    // with odd counts among them.
    for (size_t digits : {0u, 1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 66u, 95u, 200u, 1001u}) {
        std::string ciphertext;
        for (size_t i = 0; i < digits; ++i) ciphertext.push_back("0123456789abcdef"[i % 16]);
        EXPECT_EQ(run(ciphertext), RC_OK) << digits;
        EXPECT_EQ(lines_, Lines{kEnabled});
        // An odd last digit still makes a byte: 33 digits give 17 bytes, 1001 give 501.
        const size_t n = (digits + 1) / 2;
        EXPECT_EQ(fake_kelmora::record().update_in_len, static_cast<int>(n));
        /* The first n bytes of the output area: the update's bytes only. */
        ASSERT_NE(settings_.vxadmin_pw, nullptr);
        // Copying stops at the first zero byte, so a size of n means that the text ends right
        // after the update's bytes and that no 'Z' from the final call is part of it.
        const std::string password = settings_.vxadmin_pw;
        EXPECT_EQ(password.size(), n) << digits;
        EXPECT_EQ(password.find_first_not_of("AB"), std::string::npos) << password;
    }
}

TEST_F(LibraryContractTest, TheKeyAndIvAreasHoldWhatTheCipherReads) {
    for (int iv_length : {0, 8, 16, 64}) {
        fake_kelmora::behaviour().iv_length = iv_length;
        EXPECT_EQ(run("00112233445566778899aabbccddeeff"), RC_OK) << iv_length;
        const fake_kelmora::Record &r = fake_kelmora::record();
        Bytes key = key_;
        // The 64 has to equal CIPHER_MAX_KEY_BYTES, since r.key holds that many bytes and vectors
        // of different sizes compare unequal.
        key.resize(64); /* zero-filled past the key's 33 bytes */
        EXPECT_EQ(r.key, key);
        Bytes iv = password_iv();
        // Cuts the IV for a shorter length and adds zeros for a longer one, which is what the
        // adapter's area must contain; length 0 gives an empty vector.
        iv.resize(static_cast<size_t>(iv_length));
        EXPECT_EQ(r.iv, iv) << iv_length;
    }
}

TEST_F(LibraryContractTest, TheLibraryIsEndedOnEveryPath) {
    // A non-zero attach result does not stop the decryption, so this run still succeeds.
    fake_kelmora::behaviour().attach_result = 2;
    EXPECT_EQ(run("00"), RC_OK);
    fake_kelmora::behaviour().attach_result = 0;
    // Three unusable keys follow: an empty file, a text that is too short, and no file at all.
    ASSERT_TRUE(write_key_file(dir_.file("key"), ""));
    EXPECT_EQ(run("00"), RC_NO_KEY);
    ASSERT_TRUE(write_key_file(dir_.file("key"), "abc\n"));
    EXPECT_EQ(run("00"), RC_NO_KEY);
    ASSERT_EQ(remove(dir_.file("key").c_str()), 0);
    EXPECT_EQ(run("00"), RC_NO_KEY);
    // The counts add up over the four runs because reset() is not called between them; the library
    // is started even when the key turns out unusable.
    EXPECT_EQ(fake_kelmora::record().inits, 4);
    EXPECT_EQ(fake_kelmora::record().cleanups, 4);
}

} /* namespace */
