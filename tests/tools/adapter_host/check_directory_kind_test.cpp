/* adapter-host check, the directory's kind: the server told from its root
 * DSE and the mapping judged against it.
 *
 * DirectoryKindCheck runs adapter-host as a program against a private slapd
 * (the registry fixture's directory, with the shipped access rules, which
 * leave the root DSE readable to anyone): the built-in mapping fits
 * OpenLDAP, a mapping for another server fails with its fix, StartTLS with
 * ZNADMIN_LDAP_CA reads the root DSE over TLS, and a listener that never
 * answers fails the location step within the timeout. Active Directory and 389 Directory
 * Server are not run here, so MappingOnKind gives the judgement their root
 * DSEs as the servers publish them. */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "check_directory_kind.h"
#include "host_fixture.h"
#include "host_library.h"
#include "registry_storage.h"

namespace tavrel_test {
namespace {

using adapter_host::DirectoryKind;
using adapter_host::MappingUse;
using adapter_host::RootDse;
using diagnosis::Verdict;
using vxadmin::directory::Lockout;
using vxadmin::directory::PasswordChange;

/* The words the report must hold, in this order. */
void expect_in_order(const std::string &out, const std::vector<std::string> &expected) {
    size_t at = 0;
    for (const std::string &words : expected) {
        const size_t found = out.find(words, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << words << "\n" << out;
        if (found != std::string::npos) at = found;
    }
}

class DirectoryKindCheck : public ::testing::Test {
  protected:
    /* A directory with alice, started with `options`; false (and the test
     * skipped or failed) when slapd cannot run here. */
    bool open(const ldaptest::SlapdOptions &options = ldaptest::SlapdOptions()) {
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
        return true;
    }

    ProgramResult check(const std::map<std::string, std::string> &environment,
                        const std::string &user = "alice") {
        const std::string params = write_params(registry_.dir(), "check.params",
                                                "adminname=" + std::string(regtest::kAdmin) +
                                                    "\nadminpassword=" + regtest::kAdminPassword +
                                                    "\ndomain=" + regtest::kDomain + "\n");
        return run_host(
            {"--adapter", library_path("libTavrel.so"), "--params", params, "check", user}, "",
            environment);
    }

    std::string mapping(const std::string &text) {
        const std::string path = registry_.dir().file("mapping.conf");
        EXPECT_TRUE(write_file(path, text));
        return path;
    }

    regtest::Registry registry_;
    std::string skip_;
};

TEST_F(DirectoryKindCheck, BuiltInMappingFitsOpenLdap) {
    if (!open()) GTEST_SKIP() << skip_;
    const ProgramResult result = check({});
    EXPECT_CLEAN_EXIT(result, 0);
    expect_in_order(result.out,
                    {"ok    registry location", "ok    directory kind",
                     "the directory is OpenLDAP; the built-in mapping fits it (lockout attribute, "
                     "password_change extended)",
                     "result: a login would succeed"});
}

/* Each mapping is read by the library's reader, as the library reads it. */
TEST_F(DirectoryKindCheck, MappingForAnotherServerFailsWithItsFix) {
    if (!open()) GTEST_SKIP() << skip_;
    struct Row {
        const char *mapping;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"lockout active-directory\n",
         {"FAIL  directory kind",
          "has lockout active-directory: the attributes it reads do not exist there, so every "
          "user would count as suspended",
          "fix: write 'lockout attribute' in "}},
        {"# 389 Directory Server\nlockout nsaccountlock\npassword_change unicodepwd\n",
         {"FAIL  directory kind", "has lockout nsaccountlock", "FAIL  directory kind",
          "password_change unicodepwd: OpenLDAP has no unicodePwd",
          "fix: write 'password_change extended' in "}},
        /* A file the library refuses is named here, and the refusal that
         * follows is not counted again. */
        {"lockout sometimes\n",
         {"FAIL  directory kind", "line 1", "fix: correct the mapping file",
          "note  administrator       not reached", "result: a login would fail; 1 problem"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mapping);
        const ProgramResult result = check({{"ZNADMIN_LDAP_CONFIG", mapping(row.mapping)}});
        EXPECT_CLEAN_EXIT(result, 1);
        expect_in_order(result.out, row.expected);
        EXPECT_EQ(result.out.find("ok    directory kind"), std::string::npos) << result.out;
    }
}

TEST_F(DirectoryKindCheck, StartTlsWithTheCaReadsTheRootDse) {
    ldaptest::SlapdOptions options;
    options.tls = true;
    if (!open(options)) GTEST_SKIP() << skip_;
    const ProgramResult result =
        check({{"ZNADMIN_LDAP_STARTTLS", "1"}, {"ZNADMIN_LDAP_CA", registry_.server().ca_file()}});
    EXPECT_CLEAN_EXIT(result, 0);
    expect_in_order(result.out, {"ok    directory kind", "the directory is OpenLDAP"});

    /* Under a CA that did not issue the certificate, nothing is read: the
     * location step names the certificate. */
    const ProgramResult other = check(
        {{"ZNADMIN_LDAP_STARTTLS", "1"}, {"ZNADMIN_LDAP_CA", registry_.server().other_ca_file()}});
    expect_in_order(other.out, {"FAIL  registry location", "certificate is not trusted",
                                "note  directory kind", "not read"});
}

/* A server that accepts connections and never answers, over plain LDAP
 * and over TLS (the handshake waits): the location step names it, and the
 * check ends within a few timeouts. */
TEST_F(DirectoryKindCheck, SilentListenerFailsWithinTheTimeout) {
    regtest::clear_ldap_settings();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string place = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    TempDir dir;
    const std::string params =
        write_params(dir, "check.params", "adminname=admin\nadminpassword=pw\ndomain=corp\n");
    for (const char *scheme : {"ldap://", "ldaps://"}) {
        SCOPED_TRACE(scheme);
        const auto start = std::chrono::steady_clock::now();
        const ProgramResult result =
            run_host({"--adapter", library_path("libTavrel.so"), "--params", params, "check"}, "",
                     {{"ZNADMIN_REGISTRY", scheme + place + "/dc=example,dc=com"},
                      {"ZNADMIN_LDAP_TIMEOUT_MS", "300"}});
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_CLEAN_EXIT(result, 1);
        expect_in_order(result.out, {"FAIL  registry location", "gave no answer within 300 ms",
                                     "fix: the server accepts connections but does not answer",
                                     "note  directory kind", "not read", "note  administrator"});
        EXPECT_LT(elapsed, std::chrono::seconds(15)) << result.out;
    }
    close(fd);
}

/* The judgement on root DSEs as each server publishes them. */
TEST(MappingOnKind, NamesWhatDoesNotFit) {
    RootDse active_directory;
    active_directory.object_classes = {"top"};
    active_directory.capabilities = {"1.2.840.113556.1.4.800", "1.2.840.113556.1.4.1670"};
    active_directory.forest_functionality = "7";
    RootDse samba = active_directory; /* Samba's DC says it is one */
    samba.vendor_name = "Samba Team (https://www.samba.org)";
    samba.forest_functionality = "4";
    RootDse ds389;
    ds389.object_classes = {"top"};
    ds389.vendor_name = "389 Project";
    ds389.vendor_version = "389-Directory/2.3.1 B2023.123.0000";
    RootDse openldap;
    openldap.object_classes = {"top", "OpenLDAProotDSE"};
    RootDse other;
    other.object_classes = {"top"};
    other.vendor_name = "Example Directory";

    auto use = [](Lockout lockout, PasswordChange change, bool tls) {
        MappingUse u;
        u.lockout = lockout;
        u.password_change = change;
        u.tls = tls;
        u.config_path = "/etc/tavrel/map.conf";
        return u;
    };
    struct Row {
        const char *name;
        const RootDse *dse;
        DirectoryKind kind;
        MappingUse use;
        std::vector<std::pair<Verdict, std::string>> expected; /* every finding, in order */
    };
    const Row rows[] = {
        {"ad_with_the_openldap_mapping",
         &active_directory,
         DirectoryKind::kActiveDirectory,
         use(Lockout::kAttribute, PasswordChange::kExtended, false),
         {{Verdict::kFail,
           "lockout attribute: disabled, locked-out and expired accounts would be answered "
           "active"},
          {Verdict::kWarn, "does not take the password-modify extended operation"},
          {Verdict::kWarn, "Active Directory takes a new password only over TLS"}}},
        {"ad_with_ppolicy",
         &active_directory,
         DirectoryKind::kActiveDirectory,
         use(Lockout::kPpolicy, PasswordChange::kUnicodePwd, true),
         {{Verdict::kFail, "lockout ppolicy: disabled, locked-out and expired"}}},
        {"ad_fits",
         &active_directory,
         DirectoryKind::kActiveDirectory,
         use(Lockout::kActiveDirectory, PasswordChange::kUnicodePwd, true),
         {{Verdict::kOk,
           "the directory is Active Directory (forest functional level 7); the mapping "
           "/etc/tavrel/map.conf fits it"}}},
        {"samba_without_tls",
         &samba,
         DirectoryKind::kActiveDirectory,
         use(Lockout::kActiveDirectory, PasswordChange::kUnicodePwd, false),
         {{Verdict::kWarn, "plain ldap:// URL without ZNADMIN_LDAP_STARTTLS=1"}}},
        {"389_with_the_attribute",
         &ds389,
         DirectoryKind::k389,
         use(Lockout::kAttribute, PasswordChange::kExtended, false),
         {{Verdict::kWarn, "accounts locked with 'dsidm account lock' would be answered active"}}},
        {"389_fits",
         &ds389,
         DirectoryKind::k389,
         use(Lockout::kNsAccountLock, PasswordChange::kExtended, true),
         {{Verdict::kOk, "389 Directory Server 389-Directory/2.3.1 B2023.123.0000; the mapping"}}},
        {"openldap_with_the_ad_mapping",
         &openldap,
         DirectoryKind::kOpenLdap,
         use(Lockout::kActiveDirectory, PasswordChange::kUnicodePwd, true),
         {{Verdict::kFail, "every user would count as suspended"},
          {Verdict::kFail, "OpenLDAP has no unicodePwd"}}},
        {"openldap_with_ppolicy",
         &openldap,
         DirectoryKind::kOpenLdap,
         use(Lockout::kPpolicy, PasswordChange::kExtended, false),
         {{Verdict::kOk, "fits it (lockout ppolicy, password_change extended)"}}},
        {"unknown_server",
         &other,
         DirectoryKind::kUnknown,
         use(Lockout::kActiveDirectory, PasswordChange::kUnicodePwd, false),
         {{Verdict::kNote, "(vendorName 'Example Directory'): the mapping is not checked"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(adapter_host::directory_kind_of(*row.dse), row.kind);
        diagnosis::Findings findings;
        adapter_host::judge_mapping(row.kind, *row.dse, row.use, &findings);
        ASSERT_EQ(findings.size(), row.expected.size());
        for (size_t i = 0; i < findings.size(); ++i) {
            EXPECT_EQ(findings[i].verdict, row.expected[i].first) << findings[i].what;
            EXPECT_NE(findings[i].what.find(row.expected[i].second), std::string::npos)
                << findings[i].what;
            if (findings[i].verdict == Verdict::kFail || findings[i].verdict == Verdict::kWarn) {
                EXPECT_FALSE(findings[i].fix.empty()) << findings[i].what;
            }
        }
    }
}

} /* namespace */
} /* namespace tavrel_test */
