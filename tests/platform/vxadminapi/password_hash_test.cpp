/* Password hashes on their own, compiled here without the test controls as
 * a product build has them: new hashes in the yescrypt format of the
 * system's password file, both earlier PBKDF2 forms still verifying,
 * malformed hashes and other crypt methods refused, and the floor under
 * ZNADMIN_HASH_COST. The PBKDF2 vectors were made with Python's
 * hashlib.pbkdf2_hmac, the yescrypt ones with libcrypt's crypt_gensalt
 * (salt bytes 00 .. 0f) and crypt. */
#include <crypt.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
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
/* yescrypt at the default cost (5) and at cost 1. */
constexpr char kYescrypt[] =
    "$y$j9T$.2U.1EE/4Q.07ck0AoU1D.$BfOoJjZ6CXkRqLcxcCG7oJRr4WYQr.OcV4hGBBSneM0";
constexpr char kYescryptCheap[] =
    "$y$j75$.2U.1EE/4Q.07ck0AoU1D.$bVxt3nUm5VUNRDK6TNVWIf2n2H.uCQ/MzqQN3.ixbr9";
/* sha512crypt of the same password: a valid crypt hash of another method. */
constexpr char kSha512Crypt[] =
    "$6$AAECAwQFBgcICQoL$NHumgJqgIR7LfivDHmCRT60h2ua/HLSfDGwS5S6rmBQFMVXoaAagCVyHbmSBEdK/"
    "1SEg/ICbtPaGwKqBhIkt2.";

TEST(PasswordHash, YescryptHashesVerifyAndNoOtherCryptMethod) {
    EXPECT_EQ(pwhash_verify(kPassword, kYescrypt), 1);
    EXPECT_EQ(pwhash_verify(kPassword, kYescryptCheap), 1);
    EXPECT_EQ(pwhash_verify("Correct-Horse-2", kYescrypt), 0);
    EXPECT_EQ(pwhash_verify("", kYescryptCheap), 0);

    std::string good = kYescrypt;
    const std::string refused[] = {
        "$y$",
        "$y$j9T$",
        "$y$j9T$.2U.1EE/4Q.07ck0AoU1D.",  /* a setting, no hash */
        "$y$j9T$.2U.1EE/4Q.07ck0AoU1D.$", /* an empty hash */
        good.substr(0, good.size() - 1),  /* one character short */
        good + "x",
        good.substr(0, good.size() - 1) + "1",
        "$Y" + good.substr(2),
        "$y$j9T$.2U.1EE/4Q.07ck0AoU1D.$" + std::string(200, 'A'),
        kSha512Crypt,
        "abjnZsba4ZEu.", /* DES crypt of the password, salt "ab" */
        "*0",            /* libxcrypt's failure token */
    };
    for (const std::string &stored : refused) {
        EXPECT_EQ(pwhash_verify(kPassword, stored.c_str()), 0) << stored;
    }
    /* libxcrypt's limit on the length of a passphrase. */
    std::string longest(511, 'p');
    char hash[PWHASH_TEXT_MAX];
    ASSERT_EQ(pwhash_make(longest.c_str(), hash), 0);
    EXPECT_EQ(pwhash_verify(longest.c_str(), hash), 1);
    EXPECT_EQ(pwhash_verify((longest + "p").c_str(), hash), 0);
    EXPECT_EQ(pwhash_make((longest + "p").c_str(), hash), -1);
}

/* A stored yescrypt hash verifies only with parameters the library can
 * make itself (costs 1 to 11); larger ones, which would cost seconds and
 * gigabytes per check, are refused without the work. */
TEST(PasswordHash, YescryptCostsAboveTheCreatableAreRefusedWithoutTheWork) {
    const std::string tail = "$.2U.1EE/4Q.07ck0AoU1D.$BfOoJjZ6CXkRqLcxcCG7oJRr4WYQr.OcV4hGBBSneM0";
    const char *refused[] = {
        "jGT",          /* N = 2^19 at r = 32: 2 GiB, one step past cost 11 */
        "jFU",          /* cost 11's N with r = 33 */
        "j9U",          /* cost 5's N with r = 33 */
        "k9T",          /* another flavour */
        "j9T.", "j9T5", /* extra parameters */
    };
    struct rusage before;
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    const auto started = std::chrono::steady_clock::now();
    for (const char *params : refused) {
        const std::string stored = std::string("$y$") + params + tail;
        EXPECT_EQ(pwhash_verify(kPassword, stored.c_str()), 0) << stored;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    struct rusage after;
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    EXPECT_LT(seconds, 0.5);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024) << "KiB";

    /* A cost the library does not make by default still verifies. */
    const unsigned char salt[16] = {0};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$y$", 6, reinterpret_cast<const char *>(salt), sizeof salt, setting,
                               sizeof setting),
              nullptr);
    struct crypt_data data = {};
    const char *made = crypt_r(kPassword, setting, &data);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::string(made).substr(0, 7), "$y$jAT$");
    EXPECT_EQ(pwhash_verify(kPassword, made), 1);
}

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

TEST(PasswordHash, NewHashesAreYescryptAndTheSettingMayOnlyRaiseTheCost) {
    unsetenv("ZNADMIN_HASH_COST");
    EXPECT_EQ(pwhash_cost(), 5u);
    /* Without the test controls a lower cost is ignored, as is nonsense. */
    for (const char *setting : {"1", "4", "0", "05", "-5", "abc", "6x", "12", "99999999999"}) {
        setenv("ZNADMIN_HASH_COST", setting, 1);
        EXPECT_EQ(pwhash_cost(), 5u) << setting;
    }
    setenv("ZNADMIN_HASH_COST", "6", 1);
    EXPECT_EQ(pwhash_cost(), 6u);
    char raised[PWHASH_TEXT_MAX];
    ASSERT_EQ(pwhash_make(kPassword, raised), 0);
    EXPECT_EQ(std::string(raised).rfind("$y$jAT$", 0), 0u) << raised;
    EXPECT_EQ(pwhash_verify(kPassword, raised), 1);
    unsetenv("ZNADMIN_HASH_COST");

    char hash[PWHASH_TEXT_MAX];
    char again[PWHASH_TEXT_MAX];
    ASSERT_EQ(pwhash_make(kPassword, hash), 0);
    ASSERT_EQ(pwhash_make(kPassword, again), 0);
    std::string text = hash;
    /* libxcrypt's default parameters, 22 characters of salt, 43 of hash. */
    EXPECT_EQ(text.rfind("$y$j9T$", 0), 0u) << text;
    EXPECT_EQ(text.size(), sizeof "$y$j9T$" - 1 + 22 + 1 + 43) << text;
    EXPECT_NE(text, std::string(again)); /* fresh salts */
    EXPECT_EQ(pwhash_verify(kPassword, hash), 1);
    EXPECT_EQ(pwhash_verify("correct-Horse-1", hash), 0);
    EXPECT_EQ(pwhash_make(nullptr, hash), -1);
    pwhash_burn(kPassword);
    pwhash_burn(nullptr);
}

} /* namespace */
