/* adapter-host check on a directory, step by step: each fault in its own
 * fresh process against a private slapd, named at the step that causes it
 * with its fix, and what follows from it only noted.
 *
 * DirectoryFaults runs one table per kind of server: the plain one (a wrong
 * base DN, a refused first server before one that answers, StartTLS on a
 * server without TLS, a mapping typo, a user_base that does not exist, a
 * wrong password, a bind name the server refuses for its form, a suspended
 * user, a misspelled variable) and one with TLS (a certificate from a CA
 * the settings do not name, over ldaps:// and StartTLS, and ldaps:// to the
 * plain port). CheckEnvironment and TraceFolder give
 * the environment and trace findings their cases without a server. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "check_environment.h"
#include "host_fixture.h"
#include "host_library.h"
#include "registry_storage.h"

namespace tavrel_test {
namespace {

using diagnosis::Verdict;
using Environment = std::map<std::string, std::string>;

/* The words the report must hold, in this order. */
void expect_in_order(const std::string &out, const std::vector<std::string> &expected) {
    // Each search starts where the last phrase was found, not behind it, so two expected phrases
    // may overlap. Only a phrase that starts before the previous hit, and not again later, counts
    // as out of order.
    size_t at = 0;
    for (const std::string &words : expected) {
        const size_t found = out.find(words, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << words << "\n" << out;
        // A miss leaves the position where it was, so the phrases after it are still looked for
        // from the last hit and fail only on their own account.
        if (found != std::string::npos) at = found;
    }
}

// One run of check and the report it must give. A new fault needs only a new row in a table,
// because run() reads everything it does from here.
struct Row {
    const char *name;
    /* The environment of the check, from the running server. */
    std::function<Environment(ldaptest::Slapd &, const TempDir &)> environment;
    // Passed as the last argument even when it is empty; the row for a made-up user relies on
    // that.
    const char *user;
    // Goes into the parameter file as adminpassword, so it belongs to the administrator and not to
    // the user above.
    const char *password;
    // Follows the FAIL findings: 0 without one, 1 with one. A WARN leaves it at 0, and a login
    // that would succeed still gives 1 when something else is a FAIL, as in variable_misspelled.
    int exit_status;
    std::vector<std::string> expected; /* in order */
    // Phrases that may appear nowhere in the report. Several rows use them to show that what
    // follows from a fault is not reported as a second FAIL, or that a step nobody could judge is
    // not called ok.
    std::vector<std::string> absent;
};

// Starts one directory with a working user, alice, and a suspended one, bob, and runs a table of
// rows against it. The rows share that server and its entries, so a row should change only its
// environment, its password, its user or a file of its own, never the directory.
class DirectoryFaults : public ::testing::Test {
  protected:
    // False has two meanings: slapd is not available, with the reason in skip_, or the directory
    // did not start, with a failure recorded. The caller skips in both cases; in the second the
    // recorded failure outweighs the skip and the test is reported as failed.
    bool open(const ldaptest::SlapdOptions &options) {
        std::string why;
        if (!ldaptest::slapd_available(&why)) {
            skip_ = why;
            return false;
        }
        regtest::clear_ldap_settings();
        if (!registry_.open_directory(options, &why)) {
            ADD_FAILURE() << "cannot start the test directory: " << why;
            return false;
        }
        registry_.add_user("alice");
        registry_.add_user(regtest::NewUser("bob").suspended());
        return true;
    }

    // Goes on to the next row after a failed one, and SCOPED_TRACE adds the row's name to each
    // failure, since the rows of a table are one test to gtest.
    void run(const std::vector<Row> &rows) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            // The same file name is written again for each row. Administrator and domain are the
            // fixture's own, so the faults can come only from the row's environment, password or
            // user.
            const std::string params = write_params(registry_.dir(), "check.params",
                                                    "adminname=" + std::string(regtest::kAdmin) +
                                                        "\nadminpassword=" + row.password +
                                                        "\ndomain=" + regtest::kDomain + "\n");
            // The environment function is called here, with the running server and the registry's
            // folder, so a row can use the real port and certificate paths and write its mapping
            // file just before its run.
            const ProgramResult result = run_host(
                {"--adapter", library_path("libTavrel.so"), "--params", params, "check", row.user},
                "", row.environment(registry_.server(), registry_.dir()));
            EXPECT_CLEAN_EXIT(result, row.exit_status);
            expect_in_order(result.out, row.expected);
            for (const std::string &words : row.absent) {
                EXPECT_EQ(result.out.find(words), std::string::npos) << words << "\n" << result.out;
            }
        }
    }

    regtest::Registry registry_;
    // Set only when slapd is not available; it stays empty when the directory failed to start.
    std::string skip_;
};

// The right password, for the rows whose fault lies elsewhere.
const char *const kPassword = regtest::kAdminPassword;

// The default options give a server without TLS, which start_tls_refused depends on. The first row
// changes nothing and must show neither FAIL nor WARN, so that a finding in a later row can be put
// down to what that row changes.
TEST_F(DirectoryFaults, PlainServer) {
    if (!open(ldaptest::SlapdOptions())) GTEST_SKIP() << skip_;
    const std::vector<Row> rows = {
        {"works",
         [](ldaptest::Slapd &, const TempDir &) { return Environment(); },
         "alice",
         kPassword,
         0,
         {"ok    registry location", "it answered (in plain text)", "ok    base DN",
          "lies in the server's naming context dc=example,dc=com", "ok    directory entries",
          "user_base", "ok    login", "result: a login would succeed"},
         {"FAIL", "WARN"}},
        {"wrong_base_dn",
         [](ldaptest::Slapd &s, const TempDir &) {
             // The running server's own port with another base DN: the connection succeeds and the
             // fault appears at the base DN step. The administrator step then gets a note pointing
             // back to it, which keeps the count at 1 problem.
             return Environment{
                 {"ZNADMIN_REGISTRY",
                  "ldap://127.0.0.1:" + std::to_string(s.port()) + "/dc=corp,dc=example,dc=org"}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  base DN", "dc=corp,dc=example,dc=org of ZNADMIN_REGISTRY is not held",
          "it holds dc=example,dc=com", "fix: write the base DN in ZNADMIN_REGISTRY as one of",
          "note  administrator", "fix the base DN above", "result: a login would fail; 1 problem"},
         {"FAIL  administrator"}},
        {"refused_first_server",
         [](ldaptest::Slapd &s, const TempDir &) {
             // Port 1 of the local host is expected to refuse at once, so the row does not wait
             // for a timeout. The blank separates the two servers; as the second one answers, the
             // first is only a WARN and the exit status stays 0.
             return Environment{
                 {"ZNADMIN_REGISTRY", "ldap://127.0.0.1:1/dc=example,dc=com " + s.url()}};
         },
         "alice",
         kPassword,
         0,
         {"WARN  registry location",
          "server 1 of 2 of ZNADMIN_REGISTRY, the directory at 127.0.0.1 port 1",
          "Connection refused: a login waits for it, then moves on", "ok    registry location",
          "server 2 of 2", "it answered", "ok    login", "result: a login would succeed"},
         {"FAIL"}},
        /* Written as other directory clients write it: capitals, commas. */
        {"comma_list_with_a_capital_scheme",
         [](ldaptest::Slapd &s, const TempDir &) {
             // The base DN has a comma of its own, so the list cannot be split at every comma:
             // "dc=example,dc=com," followed by the next URL must still count as server 1 of 2,
             // not as a longer list.
             return Environment{
                 {"ZNADMIN_REGISTRY", "LDAP://127.0.0.1:1/dc=example,dc=com," + s.url()}};
         },
         "alice",
         kPassword,
         0,
         {"WARN  registry location", "server 1 of 2", "ok    registry location", "server 2 of 2",
          "ok    login"},
         {"FAIL"}},
        {"refused_only_server",
         [](ldaptest::Slapd &, const TempDir &) {
             // The same refused address as in the two rows above, but with no server after it.
             // What was a WARN there is a FAIL here, and the administrator step is noted as not
             // reached.
             return Environment{{"ZNADMIN_REGISTRY", "ldap://127.0.0.1:1/dc=example,dc=com"}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  registry location", "names the directory at 127.0.0.1 port 1, and cannot connect",
          "fix: start the directory server", "note  administrator", "not reached"},
         {"ok    registry location"}},
        /* Refused before any connection (a name that never resolves). */
        {"plain_text_refused",
         [](ldaptest::Slapd &, const TempDir &) {
             return Environment{{"ZNADMIN_REGISTRY", "ldap://directory.invalid/dc=example,dc=com"}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  registry location", "the password would cross the network in plain text",
          "fix: use an ldaps:// URL or set ZNADMIN_LDAP_STARTTLS=1", "note  administrator"},
         {"FAIL  administrator"}},
        {"start_tls_refused",
         [](ldaptest::Slapd &, const TempDir &) {
             // Only StartTLS is asked for, and the server has no certificate. The check must stop
             // there and not go on in plain text, which is why the administrator step is "not
             // reached" and neither ok nor FAIL.
             return Environment{{"ZNADMIN_LDAP_STARTTLS", "1"}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  registry location", "the server refused StartTLS",
          "fix: give the server a certificate and key", "note  administrator", "not reached"},
         {"FAIL  administrator"}},
        {"mapping_key_misspelled",
         [](ldaptest::Slapd &, const TempDir &dir) {
             const std::string path = dir.file("typo.conf");
             EXPECT_TRUE(write_file(path, "# users\nuser_bsae ou=people,%b\n"));
             return Environment{{"ZNADMIN_LDAP_CONFIG", path}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  directory kind", "line 2", "unknown key 'user_bsae'",
          "fix: 'user_bsae' looks like a misspelling of 'user_base': rename it on line 2 of",
          "note  administrator", "fix the mapping above", "result: a login would fail; 1 problem"},
         {}},
        /* The bind and the domain's entry are fine: only the lookups fail. */
        {"user_base_missing",
         [](ldaptest::Slapd &, const TempDir &dir) {
             const std::string path = dir.file("base.conf");
             // The expected DN shows how the pattern is filled in: %d becomes the domain corp and
             // %b the base DN, so ou=nobody,ou=%d,%b gives ou=nobody,ou=corp,dc=example,dc=com.
             // Nothing is stored under that DN.
             EXPECT_TRUE(write_file(path, "user_base ou=nobody,ou=%d,%b\n"));
             return Environment{{"ZNADMIN_LDAP_CONFIG", path}};
         },
         "alice",
         kPassword,
         1,
         {"ok    administrator", "FAIL  directory entries",
          "user_base ou=nobody,ou=corp,dc=example,dc=com does not exist",
          "fix: write the DN where they are as 'user_base ...' in", "note  domain", "note  login",
          "result: a login would fail; 1 problem"},
         {"ok    domain"}},
        {"made_up_user_with_user_base_missing",
         [](ldaptest::Slapd &, const TempDir &dir) {
             // With a made-up user, "unknown" is normally the good answer. Under a user_base that
             // does not exist every user would look unknown, so the row makes sure that this is
             // not taken for a working domain or login.
             const std::string path = dir.file("base.conf");
             EXPECT_TRUE(write_file(path, "user_base ou=nobody,ou=%d,%b\n"));
             return Environment{{"ZNADMIN_LDAP_CONFIG", path}};
         },
         "",
         kPassword,
         1,
         {"FAIL  directory entries", "result: a login would fail"},
         {"ok    domain", "ok    login"}},
        {"wrong_password",
         [](ldaptest::Slapd &, const TempDir &) { return Environment(); },
         "alice",
         "wrong-pw",
         1,
         {"FAIL  administrator", "Invalid credentials", "fix: check adminname and adminpassword"},
         {}},
        /* A principal name where the server takes only DNs: the bind is
         * refused for its name's form, not for the password. */
        {"bind_name_not_a_dn",
         [](ldaptest::Slapd &, const TempDir &dir) {
             const std::string path = dir.file("upn.conf");
             EXPECT_TRUE(write_file(path, "admin_dn %a@%n\n"));
             return Environment{{"ZNADMIN_LDAP_CONFIG", path}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  administrator", "admin@example.com", "Invalid DN syntax",
          "fix: the server takes a DN as the bind name"},
         {"check adminname and adminpassword"}},
        {"suspended_user",
         [](ldaptest::Slapd &, const TempDir &) { return Environment(); },
         "bob",
         kPassword,
         1,
         {"ok    administrator", "FAIL  login", "'bob' is found, but the account is suspended",
          "fix: activate the account", "result: a login would fail; 1 problem"},
         {}},
        {"variable_misspelled",
         [](ldaptest::Slapd &, const TempDir &) {
             // One T is missing, so StartTLS stays off and the login still works over the plain
             // connection. That is why the report says both that a login would succeed and that a
             // problem must be fixed, with exit status 1.
             return Environment{{"ZNADMIN_LDAP_STARTLS", "1"}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  environment",
          "ZNADMIN_LDAP_STARTLS is not a variable the libraries read; it looks like a "
          "misspelling of ZNADMIN_LDAP_STARTTLS, which is unset",
          "fix: rename it to ZNADMIN_LDAP_STARTTLS", "ok    login",
          "result: a login would succeed, but 1 problem must be fixed"},
         {}},
    };
    run(rows);
}

TEST_F(DirectoryFaults, TlsServer) {
    ldaptest::SlapdOptions options;
    options.tls = true;
    if (!open(options)) GTEST_SKIP() << skip_;
    const std::vector<Row> rows = {
        {"ldaps_works",
         [](ldaptest::Slapd &s, const TempDir &) {
             // Needs the CA that issued the server's certificate. The words "in plain text" must
             // be absent, in contrast to the first row of PlainServer.
             return Environment{{"ZNADMIN_REGISTRY", s.ldaps_url()},
                                {"ZNADMIN_LDAP_CA", s.ca_file()}};
         },
         "alice",
         kPassword,
         0,
         {"ok    registry location", "ok    base DN", "ok    login"},
         {"FAIL", "in plain text"}},
        {"certificate_not_trusted",
         [](ldaptest::Slapd &s, const TempDir &) {
             // A CA file that exists but did not issue the certificate. The fault is thus one of
             // trust, not of an unreadable file, and the fix can name the variable to change.
             return Environment{{"ZNADMIN_REGISTRY", s.ldaps_url()},
                                {"ZNADMIN_LDAP_CA", s.other_ca_file()}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  registry location", "TLS failed: the server's certificate is not trusted",
          "fix: ZNADMIN_LDAP_CA names", "which did not issue the server's certificate",
          "note  administrator", "not reached"},
         {"FAIL  administrator"}},
        {"start_tls_not_trusted",
         [](ldaptest::Slapd &s, const TempDir &) {
             // The same wrong CA, met through StartTLS on the location the fixture uses: both ways
             // into TLS must end in the same explanation.
             return Environment{{"ZNADMIN_LDAP_STARTTLS", "1"},
                                {"ZNADMIN_LDAP_CA", s.other_ca_file()}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  registry location", "the server's certificate is not trusted",
          "fix: ZNADMIN_LDAP_CA names"},
         {}},
        {"ldaps_to_the_plain_port",
         [](ldaptest::Slapd &s, const TempDir &) {
             // The CA is right and the port accepts the connection, so only the handshake can
             // fail. The report should then suggest the wrong port and not talk about trust.
             return Environment{
                 {"ZNADMIN_REGISTRY",
                  "ldaps://127.0.0.1:" + std::to_string(s.port()) + "/dc=example,dc=com"},
                 {"ZNADMIN_LDAP_CA", s.ca_file()}};
         },
         "alice",
         kPassword,
         1,
         {"FAIL  registry location", "the TLS handshake failed", "may be a plain LDAP port"},
         {}},
    };
    run(rows);
}

// Calls check_environment directly, without a server or a child process, with one variable at a
// time, so the single finding can only be about that variable.
TEST(CheckEnvironment, NamesMisspellingsAndUnusableValues) {
    struct Case {
        const char *entry;
        // Whether the registry is a directory; ZNADMIN_LDAP_TIMEOUT_MS=abc stands in the table
        // with both values and is a fault only with true.
        bool directory;
        Verdict verdict; /* of the one finding; kOk for none */
        const char *words;
    };
    // The numbers lie just or well outside the ranges in the messages: 0 for a range from 1, -5
    // for one from 0, 90000 for one up to 86400. A name close to a known one is a FAIL, one close
    // to none only a note. The mechanism is accepted in small letters, as gssapi.
    const Case cases[] = {
        {"ZNADMIN_LDAP_STARTLS=1", true, Verdict::kFail, "misspelling of ZNADMIN_LDAP_STARTTLS"},
        {"QRX_HOMW=/opt/qrx", false, Verdict::kFail, "misspelling of QRX_HOME"},
        {"znadmin_registry=/var/lib/r.db", false, Verdict::kFail, "in capitals"},
        {"ZNADMIN_SOMETHING_ELSE_ENTIRELY=1", true, Verdict::kNote, "is ignored"},
        {"ZNADMIN_LDAP_TIMEOUT_MS=abc", true, Verdict::kFail, "not a number of milliseconds"},
        {"ZNADMIN_LDAP_TIMEOUT_MS=0", true, Verdict::kFail, "from 1 to 600000"},
        {"ZNADMIN_LDAP_RETRY_MS=-5", true, Verdict::kFail, "from 0 to 3600000"},
        {"ZNADMIN_LDAP_CACHE_SECONDS=90000", true, Verdict::kFail,
         "not a number of seconds from 0 to 86400"},
        {"ZNADMIN_LDAP_STARTTLS=yes", true, Verdict::kFail, "reads as off: only '1'"},
        {"ZNADMIN_LDAP_SASL_MECH=PLAIN", true, Verdict::kFail, "neither GSSAPI nor EXTERNAL"},
        {"ZNADMIN_LDAP_CA=/nonexistent/ca.pem", true, Verdict::kFail, "cannot be read"},
        /* A file registry reads none of the directory's variables. */
        {"ZNADMIN_LDAP_TIMEOUT_MS=abc", false, Verdict::kOk, ""},
        {"ZNADMIN_LDAP_TIMEOUT_MS=2500", true, Verdict::kOk, ""},
        {"ZNADMIN_LDAP_SASL_MECH=gssapi", true, Verdict::kOk, ""},
        {"PATH=/usr/bin", true, Verdict::kOk, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        // The form of a process environment: NAME=value strings ended by a null pointer.
        const char *environment[] = {c.entry, nullptr};
        diagnosis::Findings findings;
        adapter_host::check_environment(environment, c.directory, &findings);
        if (c.verdict == Verdict::kOk) {
            // The message is built only when the expectation fails, that is when there is at least
            // one finding, so findings[0] exists whenever it is read.
            EXPECT_TRUE(findings.empty()) << findings[0].what;
            continue;
        }
        // ASSERT and not EXPECT, because the lines below read findings[0]. It ends the whole test,
        // so the cases after a wrong count are not run.
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].verdict, c.verdict);
        EXPECT_EQ(findings[0].step, "environment");
        EXPECT_NE(findings[0].what.find(c.words), std::string::npos) << findings[0].what;
        // A fix is demanded only of a FAIL; a note may come without one.
        if (c.verdict == Verdict::kFail) {
            EXPECT_FALSE(findings[0].fix.empty());
        }
    }
    /* The intended name set as well: it is not called unset. */
    const char *both[] = {"ZNADMIN_LDAP_STARTLS=1", "ZNADMIN_LDAP_STARTTLS=1", nullptr};
    diagnosis::Findings findings;
    adapter_host::check_environment(both, true, &findings);
    // Exactly one finding: the misspelled name is still reported, and the correct one, with its
    // valid value 1, adds none.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].what.find("unset"), std::string::npos) << findings[0].what;
}

TEST(TraceFolder, MissingOrClosedFolderIsNamed) {
    TempDir dir;
    const std::string closed = dir.file("closed");
    // Mode 0500 lets the owner list and enter the folder but not create a file in it.
    ASSERT_EQ(mkdir(closed.c_str(), 0500), 0);
    const std::string existing = dir.file("trace.log");
    ASSERT_TRUE(write_file(existing, ""));
    // An empty answer means no fault. The trace file may exist already or, as in the next line, be
    // still to come, as long as its folder can take it.
    EXPECT_EQ(adapter_host::trace_folder_fault(existing), "");
    EXPECT_EQ(adapter_host::trace_folder_fault(dir.file("new.log")), "");
    EXPECT_NE(adapter_host::trace_folder_fault(dir.file("missing/trace.log"))
                  .find("which does not exist"),
              std::string::npos);
    // Here the parent of the trace file is itself a regular file. It exists, so the answer must
    // differ from that for a missing folder.
    EXPECT_NE(adapter_host::trace_folder_fault(existing + "/trace.log").find("not a folder"),
              std::string::npos);
    /* root writes anywhere: the closed folder is a fault only for others. */
    if (geteuid() != 0) {
        EXPECT_NE(adapter_host::trace_folder_fault(closed + "/trace.log").find("cannot write"),
                  std::string::npos);
    }
}

} /* namespace */
} /* namespace tavrel_test */
