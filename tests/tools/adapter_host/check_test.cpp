/* adapter-host check against the operator mistakes it names: one row per
 * mistake, each in a fresh process over a registry file of its own, with the
 * exit status and the words the report must use. doc/check.md lists the
 * rows. */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "host_library.h"
#include "password_tool.h"
#include "registry_storage.h"
#include "strict_hex.h"

namespace tavrel_test {
namespace {

/* One check run: the settings, the environment and the user. An environment
 * entry whose value is kUnset is removed for the run. */
constexpr char kUnset[] = "\x01unset";

// Rows start from one of World's working cases and change one thing in it, so the defaults here
// have to be free of faults themselves.
struct Case {
    std::string adapter = "libTavrel.so";
    // A list and not a map, so that the lines of the parameter file keep this order and a row can
    // write any name, also one the adapter does not know.
    std::vector<std::pair<std::string, std::string>> params;
    // Readable by the owner only. With a wider default each row with a password would also report
    // that others can read the file.
    mode_t params_mode = 0600;
    // Changes to the environment the child process would get anyway. A variable that is not named
    // here is inherited, with QRX_HOME as the exception the test makes.
    std::map<std::string, std::string> environment;
    // Left empty, no user is given on the command line and check makes one up.
    std::string user = "alice";

    // Replaces the value of the first setting of that name in its place, or adds the setting at
    // the end, so a changed setting does not appear twice in the file.
    void set(const std::string &name, const std::string &value) {
        for (auto &pair : params) {
            if (pair.first == name) {
                pair.second = value;
                return;
            }
        }
        params.emplace_back(name, value);
    }
    // Removes every setting of that name. A name that is not there changes nothing and raises no
    // error, so a row that misspells it would test the unchanged case.
    void drop(const std::string &name) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto &pair : params) {
            if (pair.first != name) kept.push_back(pair);
        }
        params = kept;
    }
    // Keeps the value and the position and changes only the name. To the adapter the old setting
    // is then missing and an unknown one present, which is why such rows can expect two findings.
    void rename(const std::string &from, const std::string &to) {
        for (auto &pair : params) {
            if (pair.first == from) pair.first = to;
        }
    }
};

/* What the rows build on: a registry with the administrator and alice, a key
 * file, ciphertexts made with it, and a QRX_HOME folder. */
struct World {
    // Not owned: it points to the registry of the fixture that holds this World, and SetUp sets it
    // before a row can use it.
    regtest::Registry *registry = nullptr;
    std::string key_path;
    std::string other_key_path;
    std::string qrx_home;
    std::string ciphertext;           /* the administrator password, hexadecimal */
    std::string ciphertext_line_feed; /* the password and a line feed */
    std::string ciphertext_base64;    /* the right bytes in base64 */
    std::string ciphertext_other_key; /* the password under another key */

    // Gives a path in the registry's own folder and does not create the file; rows use it for
    // names that must not exist.
    std::string file(const std::string &name) const { return registry->dir().file(name); }

    // The smallest working set for libTavrel.so: the three required settings, with the password as
    // it is. No key and no QRX_HOME are involved.
    Case clear_password() const {
        Case c;
        c.params = {{"adminname", regtest::kAdmin},
                    {"adminpassword", regtest::kAdminPassword},
                    {"domain", regtest::kDomain}};
        return c;
    }
    // The same login with the ciphertext in place of the password. It takes three more things to
    // work: the flag set to 1, the location of the key, and QRX_HOME naming a folder that exists.
    Case encrypted_password() const {
        Case c;
        c.params = {{"adminname", regtest::kAdmin},
                    {"adminpassword", ciphertext},
                    {"decryptadminpassword", "1"},
                    {"keylocation", key_path},
                    {"domain", regtest::kDomain}};
        c.environment["QRX_HOME"] = qrx_home;
        return c;
    }
    // The other adapter, with settings of its own and no administrator login to a registry. The
    // user has to be one of the names in administrators for the report to call it one.
    Case lite() const {
        Case c;
        c.adapter = "libTavrelLite.so";
        c.params = {{"serverdatasrcusername", "SADMIN_DB"},
                    {"serverdatasrcpassword", "db-pw"},
                    {"gatewaydatasrcusername", "GW_ADMIN"},
                    {"gatewaydatasrcpassword", "gw-pw"},
                    {"administrators", "ops,dbadmin"}};
        c.user = "ops";
        return c;
    }
};

struct Row {
    const char *name;
    // A function, because the table is built when the tests are registered, while the paths and
    // ciphertexts in World exist only once SetUp has run. It may also prepare files on disk, such
    // as changing a mode.
    std::function<Case(const World &)> make;
    // 1 when the report has a problem, also if the login itself would succeed; 0 when there are at
    // most warnings.
    int exit_status;
    std::vector<std::string> expected; /* in the report, in this order */
};

// Encrypts as an operator would, from a key file to hexadecimal text. It returns a value, so it
// cannot use ASSERT; a fault is recorded with EXPECT and the text returned is then of no use.
std::string encrypt(const std::string &key_path, const std::string &password) {
    tavrel_password::Key key;
    std::string error;
    std::string warning;
    EXPECT_TRUE(tavrel_password::read_key_file(key_path, &key, &error, &warning)) << error;
    tavrel_password::Password plain;
    for (char c : password) plain.bytes[plain.size++] = static_cast<unsigned char>(c);
    std::string hex;
    EXPECT_TRUE(tavrel_password::encrypt_password(key, plain, &hex, &error)) << error;
    return hex;
}

std::string hex_to_base64(const std::string &hex) {
    // Two hexadecimal digits make one byte, so the 64 digits of a key become 32 bytes.
    std::vector<unsigned char> bytes(hex.size() / 2);
    EXPECT_TRUE(tavrel_password::hex_to_bytes(reinterpret_cast<const unsigned char *>(hex.data()),
                                              bytes.size(), bytes.data()));
    // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a null byte,
    // hence the 1. For 32 bytes: (32 + 2) / 3 = 11 groups, 44 characters, 45 bytes of room.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), bytes.data(),
                                  static_cast<int>(bytes.size()));
    // The length EVP_EncodeBlock returns does not count the null byte, so this cuts it off: 45
    // becomes 44.
    text.resize(static_cast<size_t>(n));
    return text;
}

const std::vector<Row> &rows() {
    // Built at the first call, which comes from the registration of the tests at the end of the
    // table's use, before main runs. Being local, it does not depend on the order in which other
    // static objects are set up.
    static const std::vector<Row> table = {
        /* The configurations that work. */
        {"clear_password_works",
         [](const World &w) { return w.clear_password(); },
         0,
         {"accepted the administrator 'admin'", "'alice' logs in",
          "result: a login would succeed"}},
        {"encrypted_password_works",
         [](const World &w) { return w.encrypted_password(); },
         0,
         {"ok    key file", "ok    decryption", "result: a login would succeed"}},
        {"made_up_user_is_unknown",
         [](const World &w) {
             Case c = w.encrypted_password();
             // No user is named, so check asks for one it made up. That the registry does not know
             // it is the right answer here, with exit status 0; a named user who is unknown gives
             // 1 further down.
             c.user.clear();
             return c;
         },
         0,
         {"is unknown to the registry, as it should be", "result: a login would succeed"}},
        {"lite_works",
         [](const World &w) { return w.lite(); },
         0,
         {"serverdatasrc: the adapter gives the login of 'SADMIN_DB'",
          "administrators: ops,dbadmin", "'ops' is an administrator",
          "result: a login would succeed"}},

        /* The parameter file and the settings. */
        {"params_readable_by_others",
         [](const World &w) {
             Case c = w.clear_password();
             c.params_mode = 0644;
             return c;
         },
         1,
         {"others can read", "(mode 0644), and it holds a password (adminpassword)",
          "fix: chmod 600"}},
        {"required_setting_missing",
         [](const World &w) {
             Case c = w.clear_password();
             c.drop("domain");
             return c;
         },
         1,
         {"the required setting domain is missing", "result: a login would fail"}},
        {"setting_misspelled",
         [](const World &w) {
             Case c = w.clear_password();
             // One slip, two findings in this order: the unknown name with the likely intended
             // one, then the required setting that is missing because of it.
             c.rename("adminname", "adminnmae");
             return c;
         },
         1,
         {"'adminnmae' is not a setting of this adapter and is ignored; it looks like a "
          "misspelling of 'adminname'",
          "the required setting adminname is missing"}},
        {"flag_as_a_word",
         [](const World &w) {
             Case c = w.clear_password();
             // The values are read as numbers from their start: TRUE has no digit there and gives
             // 0, "4 contexts" gives 4. The password in this case is not encrypted, so the flag
             // being off does no harm and the exit status stays 0.
             c.params.push_back({"decryptadminpassword", "TRUE"});
             c.params.push_back({"contextpoolsize", "4 contexts"});
             return c;
         },
         0,
         {"decryptadminpassword=TRUE reads as 0, i.e. off: the adapter reads a number",
          "contextpoolsize=4 contexts reads as 4", "result: a login would succeed"}},
        {"context_pool_size_not_a_number",
         [](const World &w) {
             Case c = w.clear_password();
             // Without a leading digit there is no size to use and the adapter takes its default
             // of 5. The login works all the same, but the finding is a FAIL and the exit status
             // 1.
             c.params.push_back({"contextpoolsize", "abc"});
             return c;
         },
         1,
         {"FAIL  settings", "contextpoolsize=abc is not a number", "the default pool of 5 contexts",
          "result: a login would succeed, but 1 problem"}},
        {"trace_folder_missing",
         [](const World &w) {
             Case c = w.clear_password();
             c.params.push_back({"tracefile", w.file("no-such-folder/trace.log")});
             return c;
         },
         1,
         {"FAIL  trace", "no-such-folder/trace.log is in the folder", "which does not exist",
          "fix: create the folder"}},
        {"setting_with_capitals",
         [](const World &w) {
             Case c = w.clear_password();
             // Names are compared with their case, so Domain is another setting than domain and
             // the required one is missing.
             c.rename("domain", "Domain");
             return c;
         },
         1,
         {"'Domain' has capitals", "the required setting domain is missing"}},

        /* The registry's location. */
        {"registry_variable_unset",
         [](const World &w) {
             Case c = w.clear_password();
             // Leaving the variable out of the map would not do: the child would inherit the
             // location that the other rows use. The marker makes the test remove it for this run.
             c.environment["ZNADMIN_REGISTRY"] = kUnset;
             return c;
         },
         1,
         {"ZNADMIN_REGISTRY is not set", "result: a login would fail"}},
        {"registry_file_missing",
         [](const World &w) {
             Case c = w.clear_password();
             c.environment["ZNADMIN_REGISTRY"] = w.file("no-such-registry.db");
             return c;
         },
         1,
         {"no-such-registry.db, which does not exist"}},
        {"registry_file_readable_by_others",
         [](const World &w) {
             // Changes the real registry file of this test. Each row has its own fixture and
             // registry, so the mode does not carry over to another row.
             chmod(w.registry->path().c_str(), 0644);
             return w.clear_password();
         },
         1,
         {"others can read the registry file", "(mode 0644)",
          "result: a login would succeed, but 1 problem must be fixed"}},
        {"registry_directory_unreachable",
         [](const World &w) {
             Case c = w.clear_password();
             c.environment["ZNADMIN_REGISTRY"] = "ldap://127.0.0.1:1/dc=corp";
             return c;
         },
         1,
         {"names the directory at 127.0.0.1 port 1, and cannot connect"}},

        /* The encrypted password: QRX_HOME, the key file, the ciphertext. */
        {"qrx_home_unset",
         [](const World &w) {
             Case c = w.encrypted_password();
             // Replaces the folder that encrypted_password() filled in. The report must hold the
             // cause and also what came of it, the placeholder password handed to the registry.
             c.environment["QRX_HOME"] = kUnset;
             return c;
         },
         1,
         {"QRX_HOME is not set", "the adapter gave it the placeholder password"}},
        {"qrx_home_missing_folder",
         [](const World &w) {
             Case c = w.encrypted_password();
             c.environment["QRX_HOME"] = w.file("no-such-folder");
             return c;
         },
         1,
         {"QRX_HOME names a folder that does not exist", "placeholder password"}},
        {"key_location_missing",
         [](const World &w) {
             Case c = w.encrypted_password();
             // The flag still says that the password is encrypted, so the adapter needs a key and
             // has no location for it; the login stops there, before the registry is asked.
             c.drop("keylocation");
             return c;
         },
         1,
         {"keylocation is not set", "the login stopped at the key (result 19)"}},
        {"key_file_missing",
         [](const World &w) {
             Case c = w.encrypted_password();
             c.set("keylocation", w.file("no-such.key"));
             return c;
         },
         1,
         {"the key file", "no-such.key does not exist"}},
        {"key_file_readable_by_others",
         [](const World &w) {
             chmod(w.key_path.c_str(), 0644);
             return w.encrypted_password();
         },
         1,
         {"others can read the key file", "(mode 0644)"}},
        {"key_file_not_hexadecimal",
         [](const World &w) {
             Case c = w.encrypted_password();
             const std::string path = w.file("base64.key");
             // 64 digits are 32 bytes, so this is a key of the right size in the wrong notation:
             // 44 base64 characters on a line.
             EXPECT_TRUE(write_file(path, hex_to_base64(std::string(64, 'a')) + "\n"));
             // Closed to others, so that the notation is the one fault of this key file.
             chmod(path.c_str(), 0600);
             c.set("keylocation", path);
             return c;
         },
         1,
         {"does not start with a line of 64 hexadecimal digits"}},
        {"ciphertext_line_feed",
         [](const World &w) {
             Case c = w.encrypted_password();
             // The key is right and the decryption succeeds; only the line feed at the end makes
             // it another password. The report has to explain the refusal by the registry, which
             // cannot tell why the password is wrong.
             c.set("adminpassword", w.ciphertext_line_feed);
             return c;
         },
         1,
         {"the ciphertext decrypts to a password ending in a line feed: encrypt without the "
          "line feed",
          "the registry refused the administrator 'admin'"}},
        {"ciphertext_base64",
         [](const World &w) {
             Case c = w.encrypted_password();
             c.set("adminpassword", w.ciphertext_base64);
             return c;
         },
         1,
         {"written in base64 instead of hexadecimal"}},
        {"ciphertext_other_key",
         [](const World &w) {
             Case c = w.encrypted_password();
             c.set("adminpassword", w.ciphertext_other_key);
             return c;
         },
         1,
         {"does not decrypt under this key", "made with another key"}},
        {"ciphertext_cut_short",
         [](const World &w) {
             Case c = w.encrypted_password();
             // One byte less. A whole ciphertext is a multiple of 32 digits, 16 bytes each; 64
             // digits, for example, become 62, which is no multiple of 4 either and so cannot be
             // mistaken for base64.
             c.set("adminpassword", w.ciphertext.substr(0, w.ciphertext.size() - 2));
             return c;
         },
         1,
         {"not a multiple of 32"}},
        /* Cut to a length that base64 could have: still hexadecimal cut short. */
        {"ciphertext_cut_to_a_base64_length",
         [](const World &w) {
             Case c = w.encrypted_password();
             // Two bytes less: 64 digits, for example, become 60, which is a multiple of 4 and so
             // a possible base64 length. The digits themselves must decide that it is hexadecimal.
             c.set("adminpassword", w.ciphertext.substr(0, w.ciphertext.size() - 4));
             return c;
         },
         1,
         {"hexadecimal digits, not a multiple of 32", "it is cut short"}},

        /* The registry's answers. */
        {"admin_password_wrong",
         [](const World &w) {
             Case c = w.clear_password();
             c.set("adminpassword", "not-the-password");
             return c;
         },
         1,
         {"the registry refused the administrator 'admin'", "check adminname and adminpassword"}},
        {"domain_wrong",
         [](const World &w) {
             Case c = w.clear_password();
             c.set("domain", "nocorp");
             return c;
         },
         1,
         {"the registry refused the domain 'nocorp'"}},
        {"user_unknown",
         [](const World &w) {
             Case c = w.clear_password();
             c.user = "mallory";
             return c;
         },
         1,
         {"'mallory' is not found in domain 'corp'"}},

        /* The lite adapter's settings. */
        {"lite_params_readable_by_others",
         [](const World &w) {
             Case c = w.lite();
             // Open to others but not to the group: the bit for others alone must be enough for
             // the finding.
             c.params_mode = 0604;
             return c;
         },
         1,
         {"others can read", "it holds a password (serverdatasrcpassword)"}},
        {"lite_setting_misspelled",
         [](const World &w) {
             Case c = w.lite();
             // Nothing requires administrators, so unlike a misspelled adminname this is no FAIL.
             // The consequence is named instead: with no list, nobody gets that login.
             c.rename("administrators", "administrator");
             return c;
         },
         0,
         {"misspelling of 'administrators'", "nobody receives the GatewayDataSrc login"}},
        {"lite_data_source_half_set",
         [](const World &w) {
             Case c = w.lite();
             // A user name without its password. The adapter gives no login at all for this data
             // source, and the report names the half that is missing.
             c.drop("serverdatasrcpassword");
             return c;
         },
         1,
         {"serverdatasrc: the adapter gives no login (answer 7)",
          "serverdatasrcpassword is missing"}},
        {"lite_administrator_entry_with_blank",
         [](const World &w) {
             Case c = w.lite();
             // The blank after the comma stays part of the entry, so the list holds "ops" and "
             // dbadmin". The user checked is ops, whose entry is intact, and the exit status stays
             // 0.
             c.set("administrators", "ops, dbadmin");
             return c;
         },
         0,
         {"the entry ' dbadmin' has a blank at its start or end"}},
    };
    return table;
}

// Gives each row a fresh registry, keys and folder, so rows can change modes and files without
// affecting one another.
class PreflightCheck : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise
        // work on a registry that is not there.
        ASSERT_TRUE(registry_.is_open());
        registry_.add_user("alice");
        world_.registry = &registry_;
        world_.key_path = registry_.dir().file("admin.key");
        world_.other_key_path = registry_.dir().file("other.key");
        world_.qrx_home = registry_.dir().file("qrx");
        // The folder stays empty: for the rows that succeed it is enough that QRX_HOME names a
        // folder that exists.
        ASSERT_EQ(mkdir(world_.qrx_home.c_str(), 0700), 0);
        std::string error;
        ASSERT_TRUE(tavrel_password::generate_key_file(world_.key_path, &error)) << error;
        // The key file has to exist by now, since encrypt() reads it from disk. The three
        // ciphertexts after this one are variants, each with a single fault.
        world_.ciphertext = encrypt(world_.key_path, regtest::kAdminPassword);
        world_.ciphertext_line_feed =
            encrypt(world_.key_path, std::string(regtest::kAdminPassword) + "\n");
        world_.ciphertext_base64 = hex_to_base64(world_.ciphertext);
        world_.ciphertext_other_key = other_key_ciphertext();
    }

    /* The password under the other key, with that key made again until the
     * ciphertext no longer passes as one of the first key: a wrong key still
     * meets the padding rule about once in 256 keys, and then only the
     * registry can tell. */
    std::string other_key_ciphertext() {
        tavrel_password::Key key;
        std::string error;
        std::string warning;
        EXPECT_TRUE(tavrel_password::read_key_file(world_.key_path, &key, &error, &warning));
        // With about one key in 256 passing by chance, the first attempt nearly always returns.
        // The limit only keeps a defect in the encryption from looping for ever.
        for (int attempt = 0; attempt < 64; ++attempt) {
            // Clears away the key of the attempt before; in the first round there is no such file,
            // and the result is ignored.
            unlink(world_.other_key_path.c_str());
            EXPECT_TRUE(tavrel_password::generate_key_file(world_.other_key_path, &error)) << error;
            std::string hex = encrypt(world_.other_key_path, regtest::kAdminPassword);
            std::vector<unsigned char> bytes(hex.size() / 2);
            EXPECT_TRUE(tavrel_password::hex_to_bytes(
                reinterpret_cast<const unsigned char *>(hex.data()), bytes.size(), bytes.data()));
            tavrel_password::Password plain;
            // Failing to decrypt is the wanted outcome here: such a ciphertext is certain to be
            // reported at the decryption step, as the row ciphertext_other_key expects.
            if (!tavrel_password::decrypt_password(key, bytes.data(), bytes.size(), &plain)) {
                return hex;
            }
        }
        ADD_FAILURE() << "every ciphertext of the other key decrypts under the first";
        return std::string();
    }

    // Always the kind kept in a file, because rows change the mode of that file and expect
    // findings about it.
    regtest::Registry registry_{regtest::StorageKind::kSqlite};
    World world_;
};

/* Removes a variable for one run and puts it back afterwards. */
class Unset {
  public:
    // The old value is copied before unsetenv, as the pointer from getenv need not be valid after
    // it.
    explicit Unset(const std::string &name) : name_(name) {
        const char *value = getenv(name.c_str());
        had_ = value != nullptr;
        if (had_) old_ = value;
        unsetenv(name.c_str());
    }
    // A variable that was not set before stays unset.
    ~Unset() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    }

  private:
    std::string name_;
    std::string old_;
    // Tells a variable that was not set from one set to an empty text; old_ is empty in both
    // cases.
    bool had_ = false;
};

TEST_P(PreflightCheck, NamesTheMistake) {
    const Row &row = GetParam();
    // Comes first because it may also write files or change modes that the run below depends on.
    const Case c = row.make(world_);
    std::string text;
    for (const auto &pair : c.params) text += pair.first + "=" + pair.second + "\n";
    const std::string params = write_params(registry_.dir(), "check.params", text, c.params_mode);

    std::map<std::string, std::string> environment;
    // Held by pointer because a growing vector would copy the Unset objects and destroy the old
    // ones, and each destructor would put its variable back before the run.
    std::vector<std::unique_ptr<Unset>> unset;
    for (const auto &entry : c.environment) {
        // Removed from this process, since the map given to run_host can set a variable but has no
        // entry for taking one away.
        if (entry.second == kUnset) {
            unset.push_back(std::make_unique<Unset>(entry.first));
        } else {
            environment[entry.first] = entry.second;
        }
    }
    // A QRX_HOME set on the machine that runs the tests would otherwise reach the child and could
    // change the report of a row that does not mention it.
    if (c.environment.count("QRX_HOME") == 0) unset.push_back(std::make_unique<Unset>("QRX_HOME"));
    std::vector<std::string> args{"--adapter", library_path(c.adapter), "--params", params,
                                  "check"};
    // An empty user is left out altogether and not passed as an empty argument.
    if (!c.user.empty()) args.push_back(c.user);
    const ProgramResult result = run_host(args, "", environment);
    // The child has ended, so the variables go back now, before the checks.
    unset.clear();

    EXPECT_CLEAN_EXIT(result, row.exit_status);
    size_t at = 0;
    for (const std::string &words : row.expected) {
        // Starts at the last hit and keeps that position after a miss, so the remaining phrases
        // are still checked in their order.
        const size_t found = result.out.find(words, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << words << "\n"
                                            << result.out;
        if (found != std::string::npos) at = found;
    }
    /* No secret ever reaches the report. */
    EXPECT_EQ(result.out.find(regtest::kAdminPassword), std::string::npos) << result.out;
    // These checks hold for every row, including those where the decryption or the login fails and
    // a report might be tempted to quote what it was given.
    EXPECT_EQ(result.out.find(world_.ciphertext), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("db-pw"), std::string::npos) << result.out;
}

// The row's name becomes the end of the test's name. gtest therefore needs names that are unique
// in the table and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Mistakes, PreflightCheck, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &row_info) {
                             return std::string(row_info.param.name);
                         });

/* A command line check cannot use is refused before anything is loaded, and
 * a password given with --param is never repeated. */
TEST(PreflightCheckUsage, RefusesABadCommandLine) {
    TempDir dir;
    const std::string params = write_params(dir, "p.params", "domain=corp\n");
    const std::string lib = library_path("libTavrel.so");
    // In turn: no parameter file, a password on the command line, and one argument too many. Each
    // must end with exit status 2, apart from the 1 of a check that ran and found a problem.
    const std::vector<std::vector<std::string>> cases = {
        {"--adapter", lib, "check"},
        {"--adapter", lib, "--params", params, "--param", "adminpassword=Typed-S3cret", "check"},
        {"--adapter", lib, "--params", params, "check", "alice", "extra"},
    };
    for (const auto &args : cases) {
        const ProgramResult result = run_host(args);
        EXPECT_CLEAN_EXIT(result, 2);
        EXPECT_EQ(result.err.find("Typed-S3cret"), std::string::npos) << result.err;
    }
    // A parameter file that does not exist is no usage error: the command line is complete, so it
    // becomes a finding in the report, with exit status 1.
    const ProgramResult missing =
        run_host({"--adapter", lib, "--params", dir.file("none"), "check"});
    EXPECT_CLEAN_EXIT(missing, 1);
    EXPECT_NE(missing.out.find("FAIL  parameter file"), std::string::npos) << missing.out;
}

/* A trace file the adapter would refuse is named, with why. */
TEST(PreflightCheckTrace, ARefusedTraceFileIsNamedWithWhy) {
    TempDir dir;
    // The link leads to an existing file in a folder that can be written, so being a link is the
    // only thing wrong with the trace file.
    const std::string target = dir.file("elsewhere");
    ASSERT_TRUE(write_file(target, ""));
    const std::string link = dir.file("trace.link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string params = write_params(dir, "lite.params",
                                            "serverdatasrcusername=SADMIN_DB\n"
                                            "serverdatasrcpassword=db-pw\n"
                                            "gatewaydatasrcusername=GW_ADMIN\n"
                                            "gatewaydatasrcpassword=gw-pw\n"
                                            "administrators=ops\n"
                                            "tracefile=" +
                                                link + "\n");
    // The lite adapter is used because its check needs no registry to be set up.
    const ProgramResult result = run_host(
        {"--adapter", library_path("libTavrelLite.so"), "--params", params, "check", "ops"});
    EXPECT_CLEAN_EXIT(result, 1);
    EXPECT_NE(result.out.find("tracefile " + link + " is a symbolic link"), std::string::npos)
        << result.out;
}

/* check --json: the same findings as one object a script can read. */
TEST(PreflightCheckJson, TheReportIsOneObjectWithEveryFinding) {
    TempDir dir;
    const std::string good = write_params(dir, "lite.params",
                                          "serverdatasrcusername=SADMIN_DB\n"
                                          "serverdatasrcpassword=db-pw\n"
                                          "gatewaydatasrcusername=GW_ADMIN\n"
                                          "gatewaydatasrcpassword=gw-pw\n"
                                          "administrators=ops\n");
    const ProgramResult passed = run_host({"--adapter", library_path("libTavrelLite.so"),
                                           "--params", good, "--json", "check", "ops"});
    EXPECT_CLEAN_EXIT(passed, 0);
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next line turns into a failure that shows the output. Parsing the whole of it also proves
    // that nothing is printed around the object.
    nlohmann::json report = nlohmann::json::parse(passed.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << passed.out;
    // On a report that is not const, a missing key reads as null, so it shows up as a failed
    // comparison and not as a crash.
    EXPECT_EQ(report["command"], "check");
    EXPECT_EQ(report["user"], "ops");
    EXPECT_EQ(report["login_would_succeed"], true);
    EXPECT_EQ(report["problems"], 0);
    ASSERT_TRUE(report["findings"].is_array());
    EXPECT_FALSE(report["findings"].empty());
    // With 0 problems no finding may have the verdict "fail"; warnings and notes are allowed.
    for (const auto &finding : report["findings"]) {
        EXPECT_TRUE(finding["verdict"] == "ok" || finding["verdict"] == "note" ||
                    finding["verdict"] == "warn")
            << finding.dump();
        EXPECT_TRUE(finding["step"].is_string() && finding["what"].is_string());
    }
    EXPECT_EQ(passed.out.find("db-pw"), std::string::npos) << passed.out;

    // The check cannot even read its settings here, and the output must still be one JSON object
    // with exit status 1.
    const ProgramResult failed = run_host({"--adapter", library_path("libTavrelLite.so"),
                                           "--params", dir.file("none"), "--json", "check"});
    EXPECT_CLEAN_EXIT(failed, 1);
    report = nlohmann::json::parse(failed.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << failed.out;
    EXPECT_EQ(report["login_would_succeed"], false);
    // Only the unreadable parameter file counts. It must also be the first finding, so that a
    // script reading from the top meets the cause before anything else.
    EXPECT_EQ(report["problems"], 1);
    EXPECT_EQ(report["findings"][0]["verdict"], "fail");
    EXPECT_EQ(report["findings"][0]["step"], "parameter file");
}

} /* namespace */
} /* namespace tavrel_test */
