/* libTavrel.so end to end on a stand-in libkelmora.so (the test program loads
 * it first, so the adapter binds to it): a library that does not know the
 * cipher, and one that writes as much output as it may for ciphertexts of
 * every length. The sanitizer builds catch any byte written outside the
 * adapter's areas. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decrypt_support.h"
#include "fake_kelmora.h"
#include "registry_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class StandInLibraryTest : public tavrel_registry::AdapterTest {
  protected:
    void SetUp() override {
        AdapterTest::SetUp();
        fake_kelmora::reset();
        setenv("QRX_HOME", registry.dir().path().c_str(), 1);
        key_path_ = registry.dir().file("admin.key");
        ASSERT_TRUE(decrypt_test::write_key_file(key_path_, std::string(64, '7') + "\n"));
        registry.add_user("alice");
    }
    void TearDown() override {
        const fake_kelmora::Record &r = fake_kelmora::record();
        EXPECT_EQ(r.cleanups, r.inits);
        EXPECT_EQ(r.cipher_ctx_freed, r.cipher_ctx_made);
        unsetenv("QRX_HOME");
        AdapterTest::TearDown();
    }
    tavrel_registry::Params params(const std::string &admin_password_text) {
        tavrel_registry::Params p = default_params();
        p.set("adminpassword", admin_password_text)
            .set("decryptadminpassword", "1")
            .set("keylocation", key_path_);
        return p;
    }
    std::string key_path_;
};

TEST_F(StandInLibraryTest, AnUnknownCipherEndsTheCallWith19) {
    fake_kelmora::behaviour().know_cipher = false;
    auto p = params("00112233445566778899aabbccddeeff");
    tavrel_registry::LoginResult r;
    const std::string err = decrypt_test::capture_stderr([&] { r = login("alice", p); });
    EXPECT_EQ(r.rc, 19);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_FALSE(r.user_written);
    EXPECT_EQ(err, "Cipher test failed: get_cipherbyname(AES256)\n");
    EXPECT_EQ(decrypt_test::trace_lines(trace_path),
              (Lines{"SecurityLogin8(): trace initialized.",
                     std::string("SecurityLogin8(): admin id = ") + tavrel_registry::kAdmin,
                     "SecurityLogin8(): admin pw = *****",
                     "SecurityLogin8(): Decrypt Password is enabled.",
                     "SecurityLogin8(): ERROR: Unknown cipher :AES256"}));

    /* The next login with parameters initialises again. */
    fake_kelmora::behaviour().know_cipher = true;
    const size_t mark = trace().size();
    tavrel_registry::LoginResult again = login("alice", p);
    const Lines lines = trace_from(mark);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[3], "SecurityLogin8(): Decrypt Password is enabled.");
    EXPECT_EQ(lines[4], std::string("SecurityLogin8(): domain id = ") + tavrel_registry::kDomain);
    EXPECT_EQ(fake_kelmora::record().inits, 2);
}

TEST_F(StandInLibraryTest, CiphertextsOfEveryLengthStayInsideTheirAreas) {
    /* The stand-in's plaintext is never the administrator's password, so the
     * pool stays closed and every login initialises anew. */
    for (size_t digits : {0u, 1u, 2u, 31u, 32u, 33u, 64u, 65u, 95u, 96u, 97u, 513u}) {
        std::string text;
        for (size_t i = 0; i < digits; ++i) text.push_back("0123456789abcdef"[(i * 7) % 16]);
        auto p = params(text);
        const size_t mark = trace().size();
        tavrel_registry::LoginResult r = login("alice", p);
        EXPECT_EQ(r.rc, 3) << digits;
        const Lines lines = trace_from(mark);
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[3], "SecurityLogin8(): Decrypt Password is enabled.");
        EXPECT_EQ(lines[4],
                  std::string("SecurityLogin8(): domain id = ") + tavrel_registry::kDomain)
            << digits;
        EXPECT_EQ(fake_kelmora::record().update_in_len, static_cast<int>((digits + 1) / 2));
    }
}

} /* namespace */
