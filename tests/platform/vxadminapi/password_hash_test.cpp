/* Password hashes on their own, compiled here without the test controls as
 * a product build has them: the PHC format that other tools read, the
 * earlier hex format still verifying, malformed hashes refused, and the
 * floor under ZNADMIN_PBKDF2_ITERATIONS. The vectors were made with
 * Python's hashlib.pbkdf2_hmac. */
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "password_hash.h"

namespace {

constexpr char kPassword[] = "Correct-Horse-1";
/* Salt 00 01 .. 0f, 1000 iterations. */
constexpr char kPhc[] =
    "$pbkdf2-sha256$i=1000$AAECAwQFBgcICQoLDA0ODw$CZMK/AtVL3hapx0edoNy3aYNqbRdp43UokYT53rTLCQ";
constexpr char kLegacy[] =
    "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
    "09930afc0b552f785aa71d1e768372dda60da9b45da78dd4a24613e77ad32c24";

TEST(PasswordHash, BothFormatsVerifyAndMalformedHashesNever) {
    EXPECT_EQ(pwhash_verify(kPassword, kPhc), 1);
    EXPECT_EQ(pwhash_verify(kPassword, kLegacy), 1);
    EXPECT_EQ(pwhash_verify("Correct-Horse-2", kPhc), 0);
    EXPECT_EQ(pwhash_verify("Correct-Horse-2", kLegacy), 0);
    EXPECT_EQ(pwhash_verify("",
                            "$pbkdf2-sha256$i=1$AAECAwQFBgcICQoLDA0ODw$"
                            "xrdBO+u3Y72pYuXZTiQyfgfU2qnpfBTqQSa6S3zLDRY"),
              1);

    std::string phc = kPhc;
    const std::string malformed[] = {
        "",
        "$pbkdf2-sha256$",
        "$pbkdf2-sha256$i=0$AAECAwQFBgcICQoLDA0ODw$CZMK/AtVL3hapx0edoNy3aYNqbRdp43UokYT53rTLCQ",
        "$pbkdf2-sha256$i=01000$AAECAwQFBgcICQoLDA0ODw$CZMK/AtVL3hapx0edoNy3aYNqbRdp43UokYT53rTLCQ",
        "$pbkdf2-sha256$i=99999999$AAECAwQFBgcICQoLDA0ODw$CZMK/"
        "AtVL3hapx0edoNy3aYNqbRdp43UokYT53rTLCQ",
        "$pbkdf2-sha256$rounds=1000$AAECAwQFBgcICQoLDA0ODw$CZMK/"
        "AtVL3hapx0edoNy3aYNqbRdp43UokYT53rTLCQ",
        phc + "=",                           /* padding */
        phc.substr(0, phc.size() - 1) + "R", /* non-zero spare bits */
        phc.substr(0, phc.size() - 30),      /* hash under 16 bytes */
        "$pbkdf2-sha256$i=1000$AAEC$CZMK/AtVL3hapx0edoNy3aYNqbRdp43UokYT53rTLCQ", /* salt */
        "$pbkdf2-sha256$i=1000$AAECAwQFBgcICQoLDA0ODw",                           /* no hash */
        "$pbkdf2-sha512$i=1000$AAECAwQFBgcICQoLDA0ODw$CZMK/AtVL3hapx0edoNy3aYNqbRdp43UokYT53rTLCQ",
        std::string(kLegacy).substr(1),
        std::string(kLegacy) + "0",
    };
    for (const std::string &stored : malformed) {
        EXPECT_EQ(pwhash_verify(kPassword, stored.c_str()), 0) << stored;
    }
    EXPECT_EQ(pwhash_verify(nullptr, kPhc), 0);
    EXPECT_EQ(pwhash_verify(kPassword, nullptr), 0);
}

TEST(PasswordHash, NewHashesArePhcAndTheSettingMayOnlyRaiseTheCount) {
    unsetenv("ZNADMIN_PBKDF2_ITERATIONS");
    EXPECT_EQ(pwhash_iterations(), 600000u);
    /* Without the test controls a lower count is ignored. */
    for (const char *setting : {"1", "599999", "10000", "-5", "abc", "600000x", "99999999"}) {
        setenv("ZNADMIN_PBKDF2_ITERATIONS", setting, 1);
        EXPECT_EQ(pwhash_iterations(), 600000u) << setting;
    }
    setenv("ZNADMIN_PBKDF2_ITERATIONS", "700000", 1);
    EXPECT_EQ(pwhash_iterations(), 700000u);
    unsetenv("ZNADMIN_PBKDF2_ITERATIONS");

    char hash[PWHASH_TEXT_MAX];
    ASSERT_EQ(pwhash_make(kPassword, hash), 0);
    std::string text = hash;
    EXPECT_EQ(text.rfind("$pbkdf2-sha256$i=600000$", 0), 0u) << text;
    /* 22 characters of salt, 43 of hash. */
    EXPECT_EQ(text.size(), sizeof "$pbkdf2-sha256$i=600000$" - 1 + 22 + 1 + 43) << text;
    EXPECT_EQ(pwhash_verify(kPassword, hash), 1);
    EXPECT_EQ(pwhash_verify("correct-Horse-1", hash), 0);
}

} /* namespace */
