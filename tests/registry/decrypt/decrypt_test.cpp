/* decrypt_admin_password over the real kelmora, linked into the test: every
 * row of its failure table with the trace lines it writes, the mended cases,
 * the key-line variants, and the passwords that come out. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_interface.h"
#include "alloc.h"
#include "alloc_fault.h"
#include "decrypt.h"
#include "decrypt_support.h"
#include "kelmora_control.h"
#include "param_list.h"
#include "temp_dir.h"

namespace {

using namespace decrypt_test;
using Lines = std::vector<std::string>;

const char kEnabled[] = "SecurityLogin8(): Decrypt Password is enabled.";

class DecryptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        param_list_init(&params_);
        key_path_ = dir_.file("key.hex");
        ASSERT_TRUE(write_key_file(key_path_, to_hex(key_) + "\n"));
        setenv("QRX_HOME", dir_.path().c_str(), 1);
        add("keylocation", key_path_);
    }
    void TearDown() override {
        tavrel_test::alloc_reset();
        kelmora_control_reset();
        unsetenv("QRX_HOME");
        param_list_clear(&params_);
        adapter_free(settings_.vxadmin_pw);
        adapter_free(settings_.key_path);
        EXPECT_EQ(kelmora_control_live_contexts(), 0);
    }

    void add(const std::string &name, const std::string &value) {
        ASSERT_EQ(param_list_add(&params_, name.c_str(), value.c_str()), 0);
    }
    void configure_password(const std::string &text) {
        adapter_free(settings_.vxadmin_pw);
        settings_.vxadmin_pw = adapter_strdup(text.c_str());
    }
    /* Runs the step and returns its result; the trace lines it wrote land in
     * lines_. */
    int run() {
        trace_.mark();
        /* The two settings the initialisation hands the step. */
        const DecryptSettings read = {param_list_find(&params_, "keylocation"),
                                      param_list_find(&params_, "placeholderpassword")};
        const int rc = decrypt_admin_password(&read, &settings_);
        lines_ = trace_.lines_since_mark();
        return rc;
    }
    std::string password() const {
        return settings_.vxadmin_pw != nullptr ? settings_.vxadmin_pw : "<none>";
    }

    /* A random key whose last digit is not 0, so that losing that digit
     * always gives another key. */
    static Bytes random_key() {
        Bytes key = random_bytes(32);
        key.back() |= 0x01;
        return key;
    }

    tavrel_test::TempDir dir_;
    std::string key_path_;
    const Bytes key_ = random_key();
    ParamList params_;
    AdapterSettings settings_{};
    TraceLog trace_;
    Lines lines_;
};

TEST_F(DecryptTest, DecryptsTheConfiguredPassword) {
    for (const std::string plain : {"a", "fifteen bytes!!", "sixteen bytes!!!", "seventeen bytes!!",
                                    "a password of forty bytes, 0123456789ab", ""}) {
        configure_password(encrypt_password(key_, plain));
        EXPECT_EQ(run(), RC_OK);
        EXPECT_EQ(password(), plain);
        EXPECT_EQ(lines_, Lines{kEnabled});
        ASSERT_NE(settings_.key_path, nullptr);
        EXPECT_EQ(std::string(settings_.key_path), key_path_);
    }
}

TEST_F(DecryptTest, AnEmptyCiphertextDecryptsToTheEmptyPassword) {
    configure_password("");
    EXPECT_EQ(run(), RC_OK);
    EXPECT_EQ(password(), "");
    EXPECT_EQ(lines_, Lines{kEnabled});
}

TEST_F(DecryptTest, NoConfiguredTextStaysNone) {
    EXPECT_EQ(run(), RC_OK);
    EXPECT_EQ(settings_.vxadmin_pw, nullptr);
    EXPECT_EQ(lines_, Lines{kEnabled});
}

TEST_F(DecryptTest, APasswordEndsAtItsFirstZeroByte) {
    const Bytes plain = {'a', 'b', 'c', 0, 'x', 'y', 'z'};
    configure_password(to_hex(encrypt(key_, password_iv(), plain)));
    EXPECT_EQ(run(), RC_OK);
    EXPECT_EQ(password(), "abc");
}

TEST_F(DecryptTest, KeyLocationAbsentGives19EveryTime) {
    param_list_clear(&params_);
    settings_.key_path = adapter_strdup("/from/an/earlier/initialisation");
    configure_password("00112233445566778899aabbccddeeff");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run(), RC_NO_KEY);
        EXPECT_EQ(lines_, (Lines{kEnabled, "SecurityLogin8(): Key location NOT found ="}));
        EXPECT_EQ(settings_.key_path, nullptr);
        EXPECT_EQ(password(), "00112233445566778899aabbccddeeff");
    }
}

TEST_F(DecryptTest, WithoutTheLibraryThePlaceholderStandsIn) {
    struct {
        const char *home; /* null: QRX_HOME unset */
        const char *line;
    } cases[] = {
        {nullptr, "SecurityLogin8(): QRX_HOME_PATH = NULL"},
        {"/no/such/kelmora/home", "SecurityLogin8(): QRX Init Error - Could not create context"},
    };
    for (const auto &c : cases) {
        if (c.home != nullptr)
            setenv("QRX_HOME", c.home, 1);
        else
            unsetenv("QRX_HOME");
        /* The key file is never opened, so a missing one goes unnoticed. */
        param_list_clear(&params_);
        add("keylocation", dir_.file("missing"));
        configure_password(encrypt_password(key_, "secret"));
        EXPECT_EQ(run(), RC_OK) << c.line;
        EXPECT_EQ(lines_, (Lines{kEnabled, c.line}));
        EXPECT_EQ(password(), DEFAULT_PLACEHOLDER_PASSWORD);
        EXPECT_EQ(std::string(settings_.key_path), dir_.file("missing"));

        add("placeholderpassword", "ConfiguredStandIn");
        EXPECT_EQ(run(), RC_OK);
        EXPECT_EQ(password(), "ConfiguredStandIn");
        EXPECT_EQ(kelmora_control_live_contexts(), 0);
    }
}

TEST_F(DecryptTest, TheDefaultPlaceholderIsTenCapitalLetters) {
    const std::string placeholder = DEFAULT_PLACEHOLDER_PASSWORD;
    EXPECT_EQ(placeholder.size(), 10u);
    for (char c : placeholder) EXPECT_TRUE(c >= 'A' && c <= 'Z') << placeholder;
}

TEST_F(DecryptTest, AttachAboveOneKeepsTheConfiguredText) {
    const std::string ciphertext = encrypt_password(key_, "secret");
    struct {
        int attach;
        const char *password; /* null: the ciphertext stays */
    } cases[] = {{2, nullptr}, {100, nullptr}, {1, "secret"}, {0, "secret"}, {-3, "secret"}};
    for (const auto &c : cases) {
        kelmora_control_set_attach_result(c.attach);
        configure_password(ciphertext);
        EXPECT_EQ(run(), RC_OK) << c.attach;
        EXPECT_EQ(lines_, Lines{kEnabled}) << c.attach;
        EXPECT_EQ(password(), c.password != nullptr ? c.password : ciphertext) << c.attach;
        EXPECT_EQ(kelmora_control_live_contexts(), 0) << c.attach;
    }
}

TEST_F(DecryptTest, KeyFileFailuresGive19WithTheirLine) {
    Fifo fifo(dir_.file("fifo"));
    ASSERT_TRUE(fifo.made());
    ASSERT_TRUE(write_key_file(dir_.file("empty"), ""));
    /* Fewer than 64 digits before the line end, whatever the line feed and
     * an odd digit would decode to: 62 digits; 61 and a line feed; 63 and a
     * line feed (32 bytes, the last one's low nibble from the line feed). */
    ASSERT_TRUE(write_key_file(dir_.file("short"), to_hex(key_).substr(0, 62)));
    ASSERT_TRUE(write_key_file(dir_.file("short2"), to_hex(key_).substr(0, 61) + "\n"));
    ASSERT_TRUE(write_key_file(dir_.file("short3"), to_hex(key_).substr(0, 63) + "\n"));
    ASSERT_TRUE(write_key_file(dir_.file("short4"), to_hex(key_).substr(0, 63) + "\r\n"));
    ASSERT_TRUE(write_key_file(dir_.file("blank"), "\nkey on the second line\n"));
    struct {
        std::string path;
        Lines lines;
    } cases[] = {
        {dir_.file("missing"),
         {"SecurityLogin8(): ERROR: Cannot Read Key File :" + dir_.file("missing") + " ", ""}},
        {dir_.path(), /* a directory */
         {"SecurityLogin8(): ERROR: Cannot Read Key File :" + dir_.path() + " ", ""}},
        {fifo.path(), /* never waited on for a writer */
         {"SecurityLogin8(): ERROR: Cannot Read Key File :" + fifo.path() + " ", ""}},
        {"/dev/zero", /* a device is not read either */
         {"SecurityLogin8(): ERROR: Cannot Read Key File :/dev/zero ", ""}},
        {dir_.file("empty"), {"SecurityLogin8(): ERROR: Key File is empty :" + dir_.file("empty")}},
        {dir_.file("short"),
         {"SecurityLogin8(): ERROR: Key in Key File is too short :" + dir_.file("short")}},
        {dir_.file("short2"),
         {"SecurityLogin8(): ERROR: Key in Key File is too short :" + dir_.file("short2")}},
        {dir_.file("short3"),
         {"SecurityLogin8(): ERROR: Key in Key File is too short :" + dir_.file("short3")}},
        {dir_.file("short4"),
         {"SecurityLogin8(): ERROR: Key in Key File is too short :" + dir_.file("short4")}},
        {dir_.file("blank"),
         {"SecurityLogin8(): ERROR: Key in Key File is too short :" + dir_.file("blank")}},
    };
    const std::string ciphertext = encrypt_password(key_, "secret");
    for (const auto &c : cases) {
        param_list_clear(&params_);
        add("keylocation", c.path);
        configure_password(ciphertext);
        EXPECT_EQ(run(), RC_NO_KEY) << c.path;
        Lines expected{kEnabled};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines_, expected);
        EXPECT_EQ(password(), ciphertext);
        EXPECT_EQ(kelmora_control_live_contexts(), 0);
    }
}

/* A key file others can read is still used, with one line that names it and
 * its mode and shows nothing of the key. */
TEST_F(DecryptTest, AKeyFileOthersCanReadIsNamedInTheTrace) {
    struct {
        unsigned mode;
        bool warned;
    } cases[] = {{0600, false}, {0640, false}, {0400, false},
                 {0644, true},  {0604, true},  {0666, true}};
    for (const auto &c : cases) {
        ASSERT_EQ(chmod(key_path_.c_str(), c.mode), 0);
        configure_password(encrypt_password(key_, "secret"));
        EXPECT_EQ(run(), RC_OK) << c.mode;
        EXPECT_EQ(password(), "secret") << c.mode;
        Lines expected{kEnabled};
        if (c.warned) {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", c.mode);
            expected.push_back("SecurityLogin8(): key file " + key_path_ + " has mode " + mode +
                               ": others can read it");
        }
        EXPECT_EQ(lines_, expected) << c.mode;
    }
}

/* Key lines that decode to the same first 32 bytes give the same key. */
TEST_F(DecryptTest, KeyLineVariants) {
    const std::string hex = to_hex(key_);
    std::string upper = hex;
    for (char &c : upper) c = static_cast<char>(toupper(c));
    struct {
        std::string content;
        bool same_key;
    } cases[] = {
        {hex, true},
        {hex + "\n", true},
        {upper + "\n", true},
        {upper, true},
        {hex + "\r\n", true},
        {hex + "\nffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n", true},
        {hex + std::string(300, '7'), true}, /* cut at 254, only 32 bytes used */
        {hex.substr(0, 63) + "x\n", false},  /* a non-digit counts as 0: a different key */
        {" " + hex + "\n", false},           /* a blank shifts every digit by one nibble */
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(write_key_file(key_path_, c.content));
        configure_password(encrypt_password(key_, "the real password"));
        EXPECT_EQ(run(), RC_OK) << c.content;
        EXPECT_EQ(lines_, Lines{kEnabled});
        if (c.same_key)
            EXPECT_EQ(password(), "the real password") << c.content;
        else
            EXPECT_NE(password(), "the real password") << c.content;
    }
}

TEST_F(DecryptTest, TheKeyFileIsReadAgainOnEveryRun) {
    configure_password(encrypt_password(key_, "first"));
    EXPECT_EQ(run(), RC_OK);
    EXPECT_EQ(password(), "first");

    const Bytes new_key = random_bytes(32);
    ASSERT_TRUE(write_key_file(key_path_, to_hex(new_key) + "\n"));
    configure_password(encrypt_password(new_key, "second"));
    EXPECT_EQ(run(), RC_OK);
    EXPECT_EQ(password(), "second");
}

/* Every allocation of the step, failed in turn (trace lines take one each and
 * are dropped when theirs fails): 19 with one memory line, or, when only a
 * trace line was lost, the normal outcome; the library context is always
 * ended, nothing leaks, never a crash. */
TEST_F(DecryptTest, EveryMemoryFailureGives19OrOnlyLosesATraceLine) {
    const Lines key_failure{kEnabled, "SecurityLogin8(): ERROR: Could not allocate Memory for Key",
                            ""};
    const Lines password_failure{
        kEnabled, "SecurityLogin8(): ERROR: Could not allocate Memory for decrypted Password", ""};
    const std::string ciphertext = encrypt_password(key_, "secret");
    /* The allocations whose failure gave each outcome, to name them when a
     * count is off. */
    std::vector<uint64_t> key_failures;
    std::vector<uint64_t> password_failures;
    for (uint64_t nth = 1;; ++nth) {
        configure_password(ciphertext);
        tavrel_test::alloc_fail_at(nth);
        const int rc = run();
        const bool failed = tavrel_test::alloc_failure_happened();
        tavrel_test::alloc_reset();
        if (!failed) {
            EXPECT_EQ(rc, RC_OK);
            EXPECT_EQ(password(), "secret");
            break;
        }
        if (rc == RC_OK) {
            EXPECT_EQ(password(), "secret") << nth;
        } else {
            EXPECT_EQ(rc, RC_NO_KEY) << nth;
            EXPECT_EQ(password(), ciphertext) << nth;
            if (lines_ == key_failure)
                key_failures.push_back(nth);
            else if (lines_ == password_failure)
                password_failures.push_back(nth);
            else
                ADD_FAILURE() << nth << ": " << testing::PrintToString(lines_);
        }
        EXPECT_EQ(kelmora_control_live_contexts(), 0) << nth;
    }
    /* The key path copy, the key text area. */
    EXPECT_EQ(key_failures.size(), 2u)
        << "key failures at allocations " << testing::PrintToString(key_failures);
    /* The password area, the working areas. */
    EXPECT_GE(password_failures.size(), 2u)
        << "password failures at allocations " << testing::PrintToString(password_failures);
}

TEST_F(DecryptTest, APlaceholderThatCannotBeCopiedGives19) {
    unsetenv("QRX_HOME");
    const Lines copy_failure{kEnabled, "SecurityLogin8(): QRX_HOME_PATH = NULL",
                             "SecurityLogin8(): ERROR: Could not allocate Memory for decrypted "
                             "Password",
                             ""};
    /* Exactly one failed allocation (the placeholder's copy) gives 19; every
     * outcome is kept with its allocation number to show when that is not so. */
    std::vector<uint64_t> copy_failures;
    std::string outcomes;
    for (uint64_t nth = 1;; ++nth) {
        configure_password("00");
        tavrel_test::alloc_fail_at(nth);
        const int rc = run();
        const bool failed = tavrel_test::alloc_failure_happened();
        tavrel_test::alloc_reset();
        if (!failed) break;
        if (rc == RC_NO_KEY && password() == "00" && lines_ == copy_failure) {
            copy_failures.push_back(nth);
        }
        outcomes += "\n  allocation " + std::to_string(nth) + ": rc " + std::to_string(rc) +
                    ", password \"" + password() + "\", lines " + testing::PrintToString(lines_);
    }
    EXPECT_EQ(copy_failures.size(), 1u)
        << "19 at allocations " << testing::PrintToString(copy_failures)
        << "; outcomes:" << outcomes;
}

} /* namespace */
