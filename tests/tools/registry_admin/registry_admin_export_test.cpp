/* registry-admin export: a registry file's domain written as LDIF, loaded
 * into a private slapd, and the adapter (libTavrel.so, driven by
 * adapter-host as the host drives it) asked the same questions of both:
 * login and account status, data-source credentials, roles, user info. */
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "directory_admin.h"
#include "host_library.h"
#include "program_run.h"
#include "registry_storage.h"
#include "slapd_server.h"

namespace {

using nlohmann::json;
using regtest::NewUser;
using regtest::Registry;
using regtest::StorageKind;
using tavrel_test::ProgramResult;

const char kBase[] = "dc=example,dc=com";

/* A session report without what may differ between storages by design:
 * messages (each storage words its own), and the order of roles and of
 * credentials (a directory keeps no creation order). */
json comparable(json report) {
    for (json &step : report["steps"]) {
        step.erase("error_message");
        if (step.contains("roles") && step["roles"].is_array()) {
            std::sort(step["roles"].begin(), step["roles"].end());
        }
        if (step.contains("info") && step["info"].is_object() &&
            step["info"]["credentials"].is_array()) {
            json &list = step["info"]["credentials"];
            std::sort(list.begin(), list.end(), [](const json &a, const json &b) {
                return a["data_source"].get<std::string>() < b["data_source"].get<std::string>();
            });
        }
    }
    return report;
}

class RegistryAdminExport : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!ldaptest::slapd_available(&why)) GTEST_SKIP() << why;
        /* alice and a user whose name needs escaping hold roles and
         * credentials, one stored password needs base64 in LDIF and one is
         * empty; bob is suspended; carol has no password; one group is
         * empty. */
        file_.add_user(NewUser("alice").password("alice-pw"));
        file_.add_user(NewUser("bob").password("bob-pw").suspended());
        file_.add_user(NewUser("carol").no_password());
        file_.add_user(NewUser("d,ave+x #1").password("dave-pw"));
        for (const char *group :
             {"SiebelRole-Admin", "SiebelRole-Sales", "staff", "SiebelRole-Empty"}) {
            file_.add_group(group);
        }
        file_.add_member("SiebelRole-Admin", "alice");
        file_.add_member("SiebelRole-Sales", "alice");
        file_.add_member("SiebelRole-Sales", "bob");
        file_.add_member("staff", "carol");
        file_.add_member("SiebelRole-Admin", "d,ave+x #1");
        file_.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", " lead:\xc3\xa9");
        file_.set_credential("alice", "SiebelCred-Reports", "REP", "rep-pw");
        file_.set_credential("alice", "Mail", "alice@corp", "mail-pw");
        file_.set_credential("bob", "SiebelCred-ServerDataSrc", "BOB_DB", "bob-db");
        file_.set_credential("carol", "SiebelCred-ServerDataSrc", "CAROL", "");
        file_.set_credential("d,ave+x #1", "SiebelCred-ServerDataSrc", "DAVE", "d=1,x");

        params_ = file_.dir().file("tavrel.params");
        ASSERT_TRUE(tavrel_test::write_file(
            params_, std::string("adminname=") + regtest::kAdmin + "\nadminpassword=" +
                         regtest::kAdminPassword + "\ndomain=corp\ncontextpoolsize=1\n"));
        ASSERT_EQ(chmod(params_.c_str(), 0600), 0);
    }

    ProgramResult export_to(const std::string &output, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"--file", file_.path(), "export", "--base",
                                      kBase,    "--output",   output};
        args.insert(args.end(), extra.begin(), extra.end());
        return tavrel_test::run_program(REGISTRY_ADMIN_PATH, args);
    }

    /* adapter-host's session road for `user` on the registry at `location`. */
    json session(const std::string &location, const std::string &user) {
        ProgramResult result = tavrel_test::run_program(
            ADAPTER_HOST_PROGRAM,
            {"--adapter", tavrel_test::library_path("libTavrel.so"), "--params", params_, "--json",
             "--show-secrets", "session", user, "ServerDataSrc", "Reports"},
            "", {{"ZNADMIN_REGISTRY", location}});
        json report = json::parse(result.out, nullptr, false);
        EXPECT_FALSE(report.is_discarded()) << result.out << result.err;
        return report;
    }

    /* Every user's session on the registry at `location` reports what the
     * file's does; the reports are not vacuous: alice's roles and
     * credential arrived. */
    void expect_answers_as_the_file(const std::string &location) {
        for (const char *user : {"alice", "bob", "carol", "d,ave+x #1", "nobody"}) {
            json from_file = session(file_.path(), user);
            json from_directory = session(location, user);
            EXPECT_EQ(comparable(from_directory), comparable(from_file)) << user;
            EXPECT_EQ(from_directory["ok"], from_file["ok"]) << user;
        }
        json alice = comparable(session(location, "alice"));
        int seen = 0;
        for (const json &step : alice["steps"]) {
            if (step["export"] == "SecurityGetRoles8") {
                ++seen;
                EXPECT_EQ(step["roles"], json({"Admin", "Sales"}));
            }
            if (step["export"] == "SecurityGetCredentials8" &&
                step["data_source"] == "ServerDataSrc") {
                ++seen;
                EXPECT_EQ(step["credential"]["password"], " lead:\xc3\xa9");
            }
        }
        EXPECT_EQ(seen, 2) << alice.dump(2);
    }

    Registry file_{StorageKind::kSqlite};
    std::string params_;
};

TEST_F(RegistryAdminExport, TheDirectoryAnswersTheAdapterAsTheFileDoes) {
    const std::string ldif = file_.dir().file("corp.ldif");
    ProgramResult exported = export_to(ldif);
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    struct stat st;
    ASSERT_EQ(stat(ldif.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    /* Who needs a new password: the administrator and every user that had
     * one, on standard error and in the header; carol had none. */
    const std::string text = regtest::read_file(ldif);
    const std::string header = text.substr(0, text.find("\ndn:"));
    EXPECT_NE(header.find("cannot check"), std::string::npos) << header;
    for (const std::string &dn : {std::string("cn=admin,ou=admins,ou=corp,") + kBase,
                                  std::string("uid=alice,ou=users,ou=corp,") + kBase,
                                  std::string("uid=bob,ou=users,ou=corp,") + kBase,
                                  std::string("uid=d\\,ave\\+x #1,ou=users,ou=corp,") + kBase}) {
        EXPECT_NE(exported.err.find(dn), std::string::npos) << dn << "\n" << exported.err;
        EXPECT_NE(header.find(dn), std::string::npos) << dn;
    }
    EXPECT_EQ(exported.err.find("carol"), std::string::npos) << exported.err;
    EXPECT_EQ(exported.err.find("alice-pw"), std::string::npos);
    /* The export makes a new file, never overwrites one. */
    EXPECT_EQ(export_to(ldif).exit_status, 1);

    /* Loaded below the directory's base entry, with new passwords given the
     * accounts that had one. */
    const std::string full = file_.dir().file("full.ldif");
    ASSERT_TRUE(tavrel_test::write_file(
        full,
        std::string("dn: ") + kBase +
            "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n" +
            text));
    ldaptest::Slapd server;
    ldaptest::SlapdOptions options;
    options.ldif = full;
    ASSERT_TRUE(server.start(options)) << server.error();
    ldaptest::Directory directory(server);
    ASSERT_TRUE(directory.ok()) << directory.error();
    ASSERT_TRUE(directory.set_password(std::string("cn=admin,ou=admins,ou=corp,") + kBase,
                                       regtest::kAdminPassword))
        << directory.error();
    for (const auto &[name, password] : {std::pair<std::string, std::string>{"alice", "alice-pw"},
                                         {"bob", "bob-pw"},
                                         {"d\\,ave\\+x #1", "dave-pw"}}) {
        ASSERT_TRUE(directory.set_password("uid=" + name + ",ou=users,ou=corp," + kBase, password))
            << name << ": " << directory.error();
    }

    expect_answers_as_the_file(server.url());
}

/* The shipped people / groups / services mapping: the export's LDIF below
 * the example's containers, in a slapd with the password policy and the
 * example's access rules, its passwords set with registry-admin on the
 * directory (which keeps a suspended user's lock); the adapter then
 * answers as from the file. */
TEST_F(RegistryAdminExport, ThePeopleLayoutAnswersTheAdapterAsTheFileDoes) {
    const std::string mapping = std::string(TAVREL_LDAP_DIR) + "/people-groups-services.conf";
    const std::string ldif = file_.dir().file("people.ldif");
    ProgramResult exported = export_to(ldif, {"--mapping", mapping});
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    const std::string people = std::string("ou=people,") + kBase;
    const std::string admin_dn = std::string("cn=") + regtest::kAdmin + ",ou=services," + kBase;
    EXPECT_NE(exported.err.find(admin_dn), std::string::npos) << exported.err;
    EXPECT_NE(exported.err.find("uid=alice," + people), std::string::npos) << exported.err;

    /* The example's containers, policy and service account, then the
     * export. */
    std::string skeleton = std::string("dn: ") + kBase +
                           "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
                           "o: Example\n\n";
    for (const char *ou : {"people", "groups", "services", "credentials", "policies"}) {
        skeleton += std::string("dn: ou=") + ou + "," + kBase +
                    "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
    }
    skeleton += std::string("dn: ") + ldaptest::kPolicyDn +
                "\nobjectClass: organizationalRole\nobjectClass: pwdPolicy\ncn: default\n"
                "pwdAttribute: userPassword\npwdLockout: TRUE\n\n";
    skeleton +=
        "dn: " + admin_dn + "\nobjectClass: person\ncn: " + regtest::kAdmin + "\nsn: service\n\n";
    const std::string full = file_.dir().file("people-full.ldif");
    ASSERT_TRUE(tavrel_test::write_file(full, skeleton + regtest::read_file(ldif)));
    Registry directory;
    ldaptest::SlapdOptions options;
    options.ldif = full;
    std::string why;
    ASSERT_TRUE(directory.open_people_directory(options, &why)) << why;
    ASSERT_TRUE(directory.directory().set_password(admin_dn, regtest::kAdminPassword))
        << directory.directory().error();
    const std::string password_file = file_.dir().file("admin.pw");
    ASSERT_TRUE(
        tavrel_test::write_file(password_file, std::string(regtest::kAdminPassword) + "\n"));
    ASSERT_EQ(chmod(password_file.c_str(), 0600), 0);
    for (const auto &[name, password] : {std::pair<std::string, std::string>{"alice", "alice-pw"},
                                         {"bob", "bob-pw"},
                                         {"d,ave+x #1", "dave-pw"}}) {
        ProgramResult set = tavrel_test::run_program(
            REGISTRY_ADMIN_PATH,
            {"--domain", regtest::kDomain, "--admin", regtest::kAdmin, "--password-file",
             password_file, "user", "set-password", name},
            password + "\n");
        ASSERT_EQ(set.exit_status, 0) << name << ": " << set.err;
    }
    EXPECT_EQ(directory.user_valid("bob"), 0); /* still locked */

    expect_answers_as_the_file(directory.location());
}

/* A mapping moves entries and classes, numbers posixGroups and puts
 * credentials below holders; a bad mapping is refused with the line that
 * holds it (or the key whose DN falls outside the base), and nothing is
 * written. */
TEST_F(RegistryAdminExport, MappingsPlaceEntriesOrAreRefusedByLine) {
    const std::string mapping = file_.dir().file("people.map");
    ASSERT_TRUE(tavrel_test::write_file(mapping,
                                        "# a company directory\n"
                                        "domain_dn %b\n"
                                        "user_base ou=people,%b\n"
                                        "group_base ou=groups,%b\n"
                                        "group_class groupOfUniqueNames\n"
                                        "lockout ppolicy\n"
                                        "nested_groups 2\n"));
    const std::string ldif = file_.dir().file("people.ldif");
    ProgramResult exported = export_to(ldif, {"--mapping", mapping});
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    const std::string text = regtest::read_file(ldif);
    EXPECT_NE(text.find(std::string("dn: uid=alice,ou=people,") + kBase), std::string::npos);
    EXPECT_NE(text.find(std::string("uniqueMember: uid=alice,ou=people,") + kBase),
              std::string::npos);
    EXPECT_NE(text.find("pwdAccountLockedTime: "), std::string::npos); /* bob */
    EXPECT_EQ(text.find("tavrelAccountValid"), std::string::npos);
    EXPECT_EQ(text.find("dn: ou=corp,"), std::string::npos); /* no containers of its own */

    /* posixGroup groups are numbered from --gid-base in the file's order;
     * with a credential_base the credentials go below a holder per user. */
    const std::string posix = file_.dir().file("posix.map");
    ASSERT_TRUE(tavrel_test::write_file(posix,
                                        "domain_dn %b\nuser_base ou=people,%b\n"
                                        "group_base ou=groups,%b\ngroup_class posixGroup\n"
                                        "credential_base ou=credentials,%b\n"));
    const std::string posix_ldif = file_.dir().file("posix.ldif");
    exported = export_to(posix_ldif, {"--mapping", posix, "--gid-base", "5000"});
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    const std::string posix_text = regtest::read_file(posix_ldif);
    EXPECT_NE(posix_text.find("dn: cn=SiebelRole-Admin,ou=groups," + std::string(kBase) +
                              "\nobjectClass: posixGroup\ncn: SiebelRole-Admin\n"
                              "gidNumber: 5000\nmemberUid: alice\nmemberUid: d,ave+x #1\n"),
              std::string::npos)
        << posix_text;
    EXPECT_NE(posix_text.find("gidNumber: 5003\n"), std::string::npos); /* the fourth group */
    EXPECT_NE(posix_text.find("dn: cn=alice,ou=credentials," + std::string(kBase) +
                              "\nobjectClass: tavrelCredentialHolder\ncn: alice\n"
                              "tavrelCredentialOwner: uid=alice,ou=people," +
                              kBase),
              std::string::npos)
        << posix_text;
    EXPECT_NE(posix_text.find("+tavrelResourceType=0,cn=alice,ou=credentials,"), std::string::npos);

    /* The library's own reader judges the file: its messages name the line. */
    const struct {
        const char *line;
        const char *message;
    } refused[] = {
        {"colour blue", "unknown key 'colour'"},
        {"lockout sometimes", "none of attribute, ppolicy, active-directory and nsaccountlock"},
        {"user_base ou=people,%q", "'%q' is not one of"},
        {"group_class groupOfNames fooGroup", "needs a group_member line"},
        {"user_base ou=people,dc=elsewhere", "outside the base DN"},
    };
    for (const auto &c : refused) {
        const std::string bad = file_.dir().file("bad.map");
        ASSERT_TRUE(tavrel_test::write_file(bad, std::string("# first\n") + c.line + "\n"));
        const std::string out = file_.dir().file("bad.ldif");
        ProgramResult result = export_to(out, {"--mapping", bad});
        EXPECT_EQ(result.exit_status, 1) << c.line;
        if (std::string(c.line).find("elsewhere") == std::string::npos) {
            EXPECT_NE(result.err.find(bad + ", line 2: "), std::string::npos) << result.err;
        }
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << c.line;
    }
}

} /* namespace */

namespace {

/* The segments of `text` between line ends, a lone carriage return
 * counted as one too (no reader may take it for a line of its own). */
std::vector<std::string> segments(const std::string &text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    out.push_back(current);
    return out;
}

/* A domain name or --base holding line ends reaches the header comments
 * escaped, so that the LDIF gains no entry of the name's choosing; a --base
 * that is no DN is refused before anything is written. */
TEST_F(RegistryAdminExport, NoDomainNameOrBaseStartsALineOfItsOwn) {
    const std::string evil = "dn: cn=evil,dc=example,dc=com";
    const std::string domains[] = {
        "corp2\n" + evil + "\nobjectClass: device\ncn: evil",
        "corp3\r\n" + evil + "\r\nobjectClass: device\ncn: evil",
        "corp4\r" + evil,
    };
    int n = 0;
    for (const std::string &domain : domains) {
        SCOPED_TRACE(n);
        ProgramResult added = tavrel_test::run_program(
            REGISTRY_ADMIN_PATH, {"--file", file_.path(), "domain", "add", domain});
        ASSERT_EQ(added.exit_status, 0) << added.err;
        const std::string ldif = file_.dir().file("injected" + std::to_string(n++) + ".ldif");
        ProgramResult exported = tavrel_test::run_program(
            REGISTRY_ADMIN_PATH, {"--file", file_.path(), "--domain", domain, "export", "--base",
                                  kBase, "--output", ldif});
        ASSERT_EQ(exported.exit_status, 0) << exported.err;
        const std::string text = regtest::read_file(ldif);
        for (const std::string &segment : segments(text)) {
            for (const char *planted : {"dn: cn=evil", "objectClass: device", "cn: evil"}) {
                EXPECT_NE(segment.rfind(planted, 0), 0u) << segment << "\n" << text;
            }
        }
        EXPECT_NE(text.find("# Registry domain 'corp"), std::string::npos) << text;
        EXPECT_TRUE(text.find("\\ndn: cn=evil") != std::string::npos ||
                    text.find("\\rdn: cn=evil") != std::string::npos)
            << text;
    }

    const std::string refused_bases[] = {
        std::string(kBase) + "\n" + evil,
        std::string(kBase) + "\r# note",
        "example.com",
        "dc=example,,dc=com",
        "dc=ex\xffmple,dc=com",
    };
    for (const std::string &base : refused_bases) {
        SCOPED_TRACE(base);
        const std::string ldif = file_.dir().file("base.ldif");
        ProgramResult exported = tavrel_test::run_program(
            REGISTRY_ADMIN_PATH, {"--file", file_.path(), "--domain", "corp", "export", "--base",
                                  base, "--output", ldif});
        EXPECT_EQ(exported.exit_status, 1) << exported.err;
        EXPECT_NE(exported.err.find("is not a DN"), std::string::npos) << exported.err;
        EXPECT_EQ(exported.err.find('\r'), std::string::npos) << exported.err;
        struct stat st;
        EXPECT_NE(stat(ldif.c_str(), &st), 0) << "an LDIF was written";
    }
}

/* Names a directory cannot take (not UTF-8, an RDN past the export's
 * 240-byte limit, a posixGroup member outside ASCII) fail the export with
 * the whole list and nothing written, unless --skip leaves them out; then
 * the LDIF loads, every group keeps its other members, and names at the
 * limit or in valid UTF-8 arrive whole. */
TEST_F(RegistryAdminExport, WhatADirectoryCannotTakeFailsTheExportUnlessSkipped) {
    const std::string at_limit(236, 'l');   /* uid=...: 240 bytes */
    const std::string over_limit(237, 'o'); /* 241 */
    const std::string group_at_limit = "SiebelRole-" + std::string(226, 'g'); /* cn=...: 240 */
    const std::string group_over = "SiebelRole-" + std::string(227, 'h');
    const std::string accented = "j\xc3\xb6s\xc3\xa9";
    const struct {
        std::string name;
        std::string shown; /* as the messages show it, which --skip takes too */
    } not_utf8[] = {
        {"bad\xff", "bad\\xff"},                   /* no UTF-8 byte */
        {"over\xc0\xaf", "over\\xc0\\xaf"},        /* an overlong '/' */
        {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"}, /* a surrogate */
        {"cut\xc3", "cut\\xc3"},                   /* a sequence cut short */
    };
    for (const std::string &name : {at_limit, over_limit, accented}) {
        file_.add_user(NewUser(name.c_str()).no_password());
        file_.add_member("SiebelRole-Sales", name.c_str());
    }
    for (const auto &bad : not_utf8) {
        file_.add_user(NewUser(bad.name.c_str()).no_password());
        file_.add_member("SiebelRole-Sales", bad.name.c_str());
    }
    file_.add_group(group_at_limit.c_str());
    file_.add_group(group_over.c_str());
    file_.add_member(group_at_limit.c_str(), "alice");
    file_.add_member(group_over.c_str(), "alice");
    file_.set_credential("alice", "Res\xfe", "ALICE", "pw");

    const std::string ldif = file_.dir().file("limits.ldif");
    ProgramResult refused = export_to(ldif);
    EXPECT_EQ(refused.exit_status, 1);
    struct stat st;
    EXPECT_NE(stat(ldif.c_str(), &st), 0) << "an LDIF was written";
    std::vector<std::string> expected = {
        "user '" + over_limit + "': its RDN is 241 bytes",
        "group '" + group_over + "': its RDN is 241 bytes",
        "credential 'Res\\xfe' of user 'alice': not UTF-8",
    };
    for (const auto &bad : not_utf8) expected.push_back("user '" + bad.shown + "': not UTF-8");
    for (const std::string &line : expected) {
        EXPECT_NE(refused.err.find("  " + line), std::string::npos) << line << "\n" << refused.err;
    }
    for (const std::string &sound : {at_limit, group_at_limit, accented}) {
        EXPECT_EQ(refused.err.find("'" + sound + "'"), std::string::npos) << refused.err;
    }

    std::vector<std::string> skips = {"--skip", over_limit, "--skip", group_over,
                                      "--skip", "Res\xfe",  "--skip", "alice"};
    for (const auto &bad : not_utf8) {
        skips.push_back("--skip");
        skips.push_back(bad.shown);
    }
    ProgramResult exported = export_to(ldif, skips);
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    EXPECT_NE(exported.err.find("left out, as --skip asked"), std::string::npos) << exported.err;
    for (const std::string &line : expected) {
        EXPECT_NE(exported.err.find("  " + line), std::string::npos) << line << "\n"
                                                                     << exported.err;
    }
    EXPECT_NE(exported.err.find("--skip 'alice' names nothing that needs leaving out"),
              std::string::npos)
        << exported.err;

    const std::string full = file_.dir().file("limits-full.ldif");
    ASSERT_TRUE(tavrel_test::write_file(
        full,
        std::string("dn: ") + kBase +
            "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n" +
            regtest::read_file(ldif)));
    ldaptest::Slapd server;
    ldaptest::SlapdOptions options;
    options.ldif = full;
    ASSERT_TRUE(server.start(options)) << server.error();
    ldaptest::Directory directory(server);
    ASSERT_TRUE(directory.ok()) << directory.error();
    const std::string users = std::string(",ou=users,ou=corp,") + kBase;
    std::vector<std::string> sales =
        directory.values(std::string("cn=SiebelRole-Sales,ou=groups,ou=corp,") + kBase, "member");
    std::sort(sales.begin(), sales.end());
    std::vector<std::string> kept = {"uid=alice" + users, "uid=bob" + users,
                                     "uid=" + at_limit + users,
                                     "uid=j\\c3\\b6s\\c3\\a9" + users}; /* as written */
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(sales, kept);
    EXPECT_EQ(directory.values("uid=" + at_limit + users, "uid"),
              std::vector<std::string>{at_limit});
    EXPECT_EQ(directory.values("uid=" + accented + users, "uid"),
              std::vector<std::string>{accented});
    EXPECT_EQ(directory.values("cn=" + group_at_limit + ",ou=groups,ou=corp," + kBase, "member"),
              std::vector<std::string>{"uid=alice" + users});

    /* posixGroup names its members in memberUid, which takes ASCII only. */
    const std::string posix = file_.dir().file("posix.map");
    ASSERT_TRUE(tavrel_test::write_file(posix,
                                        "domain_dn %b\nuser_base ou=people,%b\n"
                                        "group_base ou=groups,%b\ngroup_class posixGroup\n"));
    const std::string posix_ldif = file_.dir().file("posix.ldif");
    skips.insert(skips.end(), {"--mapping", posix});
    ProgramResult posix_refused = export_to(posix_ldif, skips);
    EXPECT_EQ(posix_refused.exit_status, 1);
    EXPECT_NE(posix_refused.err.find("  user '" + accented + "': memberUid"), std::string::npos)
        << posix_refused.err;
}

} /* namespace */
