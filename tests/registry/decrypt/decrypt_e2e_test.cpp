/* The encrypted administrator password end to end: libTavrel.so loaded as a
 * host loads it, a key file and ciphertext made by tavrel-password, and a
 * registry whose administrator has the password. Each TEST is a process of
 * its own (the adapter initialises once per process). */
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "decrypt.h"
#include "decrypt_support.h"
#include "kelmora_control.h"
#include "registry_fixture.h"
#include "registry_store.h"
#include "trace_file.h"

namespace {

using namespace decrypt_test;
using Lines = std::vector<std::string>;
using tavrel_registry::kDomain;

const char kDecryptAdmin[] = "vault-admin";

/* On the registry file alone: the administrators with encrypted passwords
 * are added through the store API (add_admin), which only the file has. */
class DecryptE2eTest : public tavrel_registry::AdapterTest {
  protected:
    void SetUp() override {
        AdapterTest::SetUp();
        home_ = registry.dir().file("qrx-home");
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        setenv("QRX_HOME", home_.c_str(), 1);
        key_path_ = registry.dir().file("admin.key");
        make_key_file(key_path_);
        registry.add_user("alice");
    }
    void TearDown() override {
        EXPECT_EQ(kelmora_control_live_contexts(), 0);
        kelmora_control_reset();
        unsetenv("QRX_HOME");
        AdapterTest::TearDown();
    }

    /* A key file as the administrator makes it. */
    void make_key_file(const std::string &path) {
#ifdef TAVREL_PASSWORD_TOOL
        ASSERT_EQ(run_tool("genkey '" + path + "'", ""), "");
        key_ = from_hex(tavrel_test::read_file(path).substr(0, 64));
#else
        key_ = random_bytes(32);
        ASSERT_TRUE(write_key_file(path, to_hex(key_) + "\n"));
#endif
    }
    /* The "adminpassword" text for `password` under the key of `key_path_`. */
    std::string ciphertext(const std::string &password) {
#ifdef TAVREL_PASSWORD_TOOL
        const std::string out = run_tool("encrypt --key-file '" + key_path_ + "'", password + "\n");
        EXPECT_GT(out.size(), 1u);
        return out.substr(0, out.size() - 1);
#else
        return encrypt_password(key_, password);
#endif
    }
#ifdef TAVREL_PASSWORD_TOOL
    /* Runs the tool through the shell with `input` on standard input; returns
     * its standard output, failing the test when it does not succeed. */
    std::string run_tool(const std::string &args, const std::string &input) {
        const std::string input_path = registry.dir().file("tool-input");
        EXPECT_TRUE(tavrel_test::write_file(input_path, input));
        const std::string output_path = registry.dir().file("tool-output");
        const std::string command = std::string("'") + TAVREL_PASSWORD_TOOL + "' " + args + " <'" +
                                    input_path + "' >'" + output_path + "'";
        const int status = system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        remove(input_path.c_str());
        return tavrel_test::read_file(output_path);
    }
#endif
    void add_admin(const char *name, const std::string &password) {
        char *error = nullptr;
        EXPECT_EQ(regstore_add_admin(registry.store(), kDomain, name, password.c_str(), &error),
                  REGSTORE_OK)
            << (error != nullptr ? error : "");
        free(error);
    }
    /* The administrator kDecryptAdmin with an encrypted password, decryption on. */
    tavrel_registry::Params decrypt_params(const std::string &admin_password_text) {
        tavrel_registry::Params params = default_params();
        params.set("adminname", kDecryptAdmin)
            .set("adminpassword", admin_password_text)
            .set("decryptadminpassword", "1")
            .set("keylocation", key_path_);
        return params;
    }
    /* The trace's first lines, up to and including the decryption's. */
    Lines decryption_lines(const Lines &step) const {
        Lines lines{"SecurityLogin8(): trace initialized.",
                    std::string("SecurityLogin8(): admin id = ") + kDecryptAdmin,
                    "SecurityLogin8(): admin pw = *****",
                    "SecurityLogin8(): Decrypt Password is enabled."};
        lines.insert(lines.end(), step.begin(), step.end());
        return lines;
    }
    /* A call that opened the pool: the decryption wrote only its first line,
     * initialisation went on with "domain", and alice was found. */
    void expect_pool_opened(const tavrel_registry::LoginResult &r, size_t first_line = 0) {
        EXPECT_EQ(r.rc, 0);
        const Lines lines = trace_from(first_line);
        const Lines expected =
            decryption_lines({std::string("SecurityLogin8(): domain id = ") + kDomain});
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<long>(expected.size())),
                  expected);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "SecurityLogin8(): context pool created."),
                  lines.end());
    }
    /* The call ended with 19 right after the decryption's lines: no exit
     * line, no error message, no user. */
    void expect_no_key(const tavrel_registry::LoginResult &r, const Lines &step,
                       size_t first_line = 0) {
        EXPECT_EQ(r.rc, 19);
        EXPECT_FALSE(r.error.has_value());
        EXPECT_FALSE(r.user_written);
        /* The empty line after a message with a line feed of its own has no
         * time stamp: read the lines as they are. */
        EXPECT_EQ(trace_lines(trace_path, first_line), decryption_lines(step));
    }
    void expect_secret_not_in_trace(const std::string &secret) {
        EXPECT_EQ(tavrel_test::read_file(trace_path).find(secret), std::string::npos) << secret;
    }

    std::string home_;
    std::string key_path_;
    Bytes key_;
};

/* ------------------------------------------------------------ round trip */

class RoundTrip : public DecryptE2eTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RoundTrip, TheToolsCiphertextOpensThePool) {
    std::string password;
    for (size_t i = 0; i < GetParam(); ++i) password.push_back(static_cast<char>('A' + i % 26));
    add_admin(kDecryptAdmin, password);
    auto params = decrypt_params(ciphertext(password));
    tavrel_registry::LoginResult r = login("alice", params);
    expect_pool_opened(r);
    expect_secret_not_in_trace(password);
    expect_secret_not_in_trace(to_hex(key_));
}

INSTANTIATE_TEST_SUITE_P(PasswordLengths, RoundTrip, ::testing::Values(1, 15, 16, 17, 40),
                         [](const ::testing::TestParamInfo<size_t> &param_info) {
                             return "bytes" + std::to_string(param_info.param);
                         });

/* ------------------------------------------------------------ the failure table */

TEST_F(DecryptE2eTest, KeyLocationAbsentGives19UntilOneIsGiven) {
    add_admin(kDecryptAdmin, "pw-of-vault");
    auto params = decrypt_params(ciphertext("pw-of-vault"));
    params.remove("keylocation");
    for (int i = 0; i < 2; ++i) {
        const size_t mark = trace().size();
        tavrel_registry::LoginResult r = login("alice", params);
        expect_no_key(r, {"SecurityLogin8(): Key location NOT found ="}, mark);
    }
    EXPECT_EQ(login("alice").rc, 3); /* still uninitialised */

    params.set("keylocation", key_path_);
    const size_t mark = trace().size();
    expect_pool_opened(login("alice", params), mark);
}

TEST_F(DecryptE2eTest, QrxHomeUnsetGivesThePlaceholder) {
    unsetenv("QRX_HOME");
    add_admin(kDecryptAdmin, DEFAULT_PLACEHOLDER_PASSWORD);
    auto params = decrypt_params(ciphertext("never used"));
    params.set("keylocation", registry.dir().file("no-such-key")); /* never opened */
    tavrel_registry::LoginResult r = login("alice", params);
    EXPECT_EQ(r.rc, 0);
    const Lines lines = trace();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6),
              decryption_lines({"SecurityLogin8(): QRX_HOME_PATH = NULL",
                                std::string("SecurityLogin8(): domain id = ") + kDomain}));
}

TEST_F(DecryptE2eTest, QrxInitFailingGivesTheConfiguredPlaceholder) {
    setenv("QRX_HOME", registry.dir().file("no-such-home").c_str(), 1);
    add_admin(kDecryptAdmin, "Stand-In-Password");
    auto params = decrypt_params(ciphertext("never used"));
    params.set("placeholderpassword", "Stand-In-Password");
    tavrel_registry::LoginResult r = login("alice", params);
    EXPECT_EQ(r.rc, 0);
    const Lines lines = trace();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6),
              decryption_lines({"SecurityLogin8(): QRX Init Error - Could not create context",
                                std::string("SecurityLogin8(): domain id = ") + kDomain}));
    expect_secret_not_in_trace("Stand-In-Password");
}

TEST_F(DecryptE2eTest, AttachAboveOneKeepsTheEncryptedText) {
    const std::string text = ciphertext("the real one");
    add_admin(kDecryptAdmin, text); /* the registry is asked with the text itself */
    kelmora_control_set_attach_result(2);
    auto params = decrypt_params(text);
    expect_pool_opened(login("alice", params));
}

TEST_F(DecryptE2eTest, AMissingKeyFileGives19AndAnEmptyLineThenRecovers) {
    add_admin(kDecryptAdmin, "pw-of-vault");
    auto params = decrypt_params(ciphertext("pw-of-vault"));
    const std::string missing = registry.dir().file("moved.key");
    params.set("keylocation", missing);
    tavrel_registry::LoginResult r = login("alice", params);
    expect_no_key(r, {"SecurityLogin8(): ERROR: Cannot Read Key File :" + missing + " ", ""});

    /* The next login with parameters initialises again and reads the file. */
    ASSERT_EQ(rename(key_path_.c_str(), missing.c_str()), 0);
    const size_t mark = trace().size();
    tavrel_registry::LoginResult again = login("alice", params);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(trace_from(mark).at(3), "SecurityLogin8(): Decrypt Password is enabled.");
}

/* Each allocation of the login failed in turn, with an administrator the
 * registry refuses so that no run opens the pool: a run that ends in 19 ends
 * with its memory line and the empty line after it, never with an exit line. */
TEST_F(DecryptE2eTest, MemoryFailuresEndTheCallWith19AndTheirLine) {
    auto params = decrypt_params(ciphertext("not the administrator's password"));
    const std::string key_line = "SecurityLogin8(): ERROR: Could not allocate Memory for Key";
    const std::string password_line =
        "SecurityLogin8(): ERROR: Could not allocate Memory for decrypted Password";
    /* Every run starts from the settings a call ending in 19 leaves behind,
     * so that each one makes the same allocations. */
    tavrel_registry::Params reset = params;
    reset.remove("keylocation");
    int key_failures = 0;
    int password_failures = 0;
    for (uint64_t nth = 1; nth < 2000; ++nth) {
        ASSERT_EQ(login("alice", reset).rc, 19);
        const size_t mark = trace().size();
        tavrel_test::alloc_fail_at(nth);
        tavrel_registry::LoginResult r = login("alice", params);
        const bool failed = tavrel_test::alloc_failure_happened();
        tavrel_test::alloc_reset();
        if (!failed) {
            EXPECT_EQ(r.rc, 3);
            break;
        }
        const Lines lines = trace_lines(trace_path, mark);
        if (r.rc == 3) continue;
        ASSERT_EQ(r.rc, 19) << nth;
        EXPECT_FALSE(r.error.has_value()) << nth;
        ASSERT_FALSE(lines.empty()) << nth;
        if (lines.back() == "SecurityLogin8(): Key location NOT found =")
            continue; /* pair not copied */
        ASSERT_GE(lines.size(), 2u) << nth;
        EXPECT_EQ(lines.back(), "") << nth;
        const std::string &last = lines[lines.size() - 2];
        if (last == key_line)
            ++key_failures;
        else if (last == password_line)
            ++password_failures;
        else
            ADD_FAILURE() << nth << ": " << testing::PrintToString(lines);
    }
    EXPECT_EQ(key_failures, 2);      /* the key path copy, the key text area */
    EXPECT_GE(password_failures, 2); /* the password area, the working areas */
}

/* ------------------------------------------------------------ mends */

TEST_F(DecryptE2eTest, AKeyFileWithoutAFirstLineGives19) {
    add_admin(kDecryptAdmin, "pw-of-vault");
    auto params = decrypt_params(ciphertext("pw-of-vault"));
    ASSERT_TRUE(write_key_file(key_path_, ""));
    expect_no_key(login("alice", params),
                  {"SecurityLogin8(): ERROR: Key File is empty :" + key_path_});
}

TEST_F(DecryptE2eTest, AShortKeyGives19) {
    add_admin(kDecryptAdmin, "pw-of-vault");
    auto params = decrypt_params(ciphertext("pw-of-vault"));
    ASSERT_TRUE(write_key_file(key_path_, to_hex(key_).substr(0, 48) + "\n"));
    expect_no_key(login("alice", params),
                  {"SecurityLogin8(): ERROR: Key in Key File is too short :" + key_path_});
}

TEST_F(DecryptE2eTest, AnEmptyAdminPasswordDecryptsToTheEmptyPassword) {
    auto params = decrypt_params("");
    tavrel_registry::LoginResult r = login("alice", params);
    /* The registry refuses an administrator without a password. */
    EXPECT_EQ(r.rc, 3);
    const Lines lines = trace();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
              decryption_lines({std::string("SecurityLogin8(): domain id = ") + kDomain}));
}

/* ------------------------------------------------------------ key lines */

class KeyLine : public DecryptE2eTest,
                public ::testing::WithParamInterface<std::pair<const char *, bool>> {
  protected:
    /* The key file's content made from the key's 64 lower-case digits. */
    std::string variant(const std::string &hex) const {
        const std::string kind = GetParam().first;
        std::string upper = hex;
        for (char &c : upper) c = static_cast<char>(toupper(c));
        if (kind == "capitals") return upper;
        if (kind == "capitals+lf") return upper + "\n";
        if (kind == "lf") return hex + "\n";
        if (kind == "second line") return hex + "\n" + std::string(64, 'f') + "\n";
        if (kind == "blank first") return " " + hex + "\n";
        return hex;
    }
};

TEST_P(KeyLine, DecodesTheKey) {
    add_admin(kDecryptAdmin, "pw-of-vault");
    auto params = decrypt_params(ciphertext("pw-of-vault"));
    ASSERT_TRUE(write_key_file(key_path_, variant(to_hex(key_))));
    tavrel_registry::LoginResult r = login("alice", params);
    if (GetParam().second) {
        expect_pool_opened(r);
    } else {
        /* Another key: nothing reports it until the registry refuses. */
        EXPECT_EQ(r.rc, 3);
        const Lines lines = trace();
        EXPECT_EQ(lines.at(4), std::string("SecurityLogin8(): domain id = ") + kDomain);
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), "SecurityLogin8(): error creating context pool."),
            lines.end());
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(*r.error, "Error creating context pool. Ensure a valid domain is specified.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, KeyLine,
    ::testing::Values(std::make_pair("plain", true), std::make_pair("lf", true),
                      std::make_pair("capitals", true), std::make_pair("capitals+lf", true),
                      std::make_pair("second line", true), std::make_pair("blank first", false)),
    [](const ::testing::TestParamInfo<std::pair<const char *, bool>> &param_info) {
        std::string name;
        for (const char *p = param_info.param.first; *p != '\0'; ++p)
            name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
        return name;
    });

} /* namespace */
