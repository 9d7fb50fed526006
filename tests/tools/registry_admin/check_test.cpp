/* registry-admin check as a program: a sound file passes; a file a group
 * may read, a hand edit with foreign keys off that left rows of a removed
 * user behind, a schema that is not the registry's (tables dropped, a view
 * or trigger of a hand edit), a damaged file and a missing one each fail
 * with their problem on a line of its own; --json gives the same lines as
 * one document. */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "temp_dir.h"

namespace {

struct Outcome {
    int status;
    std::string out;
};

class RegistryCheckTest : public ::testing::Test {
  public:
    /* Runs registry-admin --file FILE ARGS, `input` on standard input;
     * standard error is appended to the output. */
    Outcome admin(std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), {"--file", file_});
        tavrel_test::ProgramResult result =
            tavrel_test::run_program(REGISTRY_ADMIN_PATH, args, input);
        EXPECT_TRUE(result.started);
        return {result.exited ? result.exit_status : -1, result.out + result.err};
    }

    /* A registry with alice (a group, a credential) and bob. */
    void provision() {
        ASSERT_EQ(
            admin({"create", "--domain", "corp", "--admin", "admin"}, "Admin-Pass-1\n").status, 0);
        ASSERT_EQ(admin({"user", "add", "alice"}, "Alice-Pass-1\n").status, 0);
        ASSERT_EQ(admin({"user", "add", "bob"}, "Bob-Pass-1\n").status, 0);
        ASSERT_EQ(admin({"group", "add", "staff"}).status, 0);
        ASSERT_EQ(admin({"member", "add", "staff", "alice"}).status, 0);
        ASSERT_EQ(
            admin({"cred", "set", "alice", "SiebelCred-A", "--sso-user", "a_db"}, "x\n").status, 0);
    }

    /* As the sqlite3 shell would: foreign keys off. */
    void run_sql(const char *sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    static size_t lines(const std::string &text) {
        size_t count = 0;
        for (char c : text) count += c == '\n' ? 1 : 0;
        return count;
    }

    tavrel_test::TempDir dir_;
    std::string file_ = dir_.file("registry.db");
};

TEST_F(RegistryCheckTest, ASoundFilePasses) {
    provision();
    Outcome outcome = admin({"check"});
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.out, file_ + ": ok\n");
    Outcome json = admin({"check", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(
        nlohmann::json::parse(json.out),
        nlohmann::json({{"file", file_}, {"ok", true}, {"problems", nlohmann::json::array()}}));
}

TEST_F(RegistryCheckTest, EachProblemFailsOnALineOfItsOwn) {
    struct Case {
        const char *name;
        std::function<void(RegistryCheckTest &)> spoil;
        std::vector<std::string> expected; /* one per line, in order */
    };
    const std::vector<Case> cases = {
        {"readable by the group",
         [](RegistryCheckTest &t) { chmod(t.file_.c_str(), 0640); },
         {"group or others may read or write it (mode 0640)"}},
        {"user removed by hand",
         [](RegistryCheckTest &t) { t.run_sql("DELETE FROM users WHERE name = 'alice'"); },
         {"orphaned row: credentials id 1 (user_id 1) refers to a users row that is gone",
          "orphaned row: memberships id 1 (user_id 1) refers to a users row that is gone"}},
        {"group removed by hand, and world-writable",
         [](RegistryCheckTest &t) {
             t.run_sql("DELETE FROM user_groups WHERE name = 'staff'");
             chmod(t.file_.c_str(), 0606);
         },
         {"mode 0606",
          "orphaned row: memberships id 1 (group_id 1) refers to a user_groups row that is gone"}},
        {"tables dropped",
         [](RegistryCheckTest &t) { t.run_sql("DROP TABLE credentials; DROP TABLE memberships"); },
         {"schema: table memberships is missing", "schema: table credentials is missing",
          "schema: index memberships_by_user is missing"}},
        {"a view in place of the users",
         [](RegistryCheckTest &t) {
             t.run_sql(
                 "ALTER TABLE users RENAME TO users_kept;"
                 "CREATE VIEW users AS SELECT * FROM users_kept");
         },
         {"did not make (view users)"}},
        {"a trigger that sets valid back",
         [](RegistryCheckTest &t) {
             t.run_sql(
                 "CREATE TRIGGER keep_valid AFTER UPDATE OF valid ON users"
                 " BEGIN UPDATE users SET valid = 1 WHERE id = new.id; END");
             Outcome suspended = t.admin({"user", "set-valid", "bob", "no"});
             EXPECT_NE(suspended.status, 0) << "bob stays active: " << suspended.out;
         },
         {"did not make (trigger keep_valid on users)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file_.c_str());
        unlink((file_ + "-wal").c_str());
        unlink((file_ + "-shm").c_str());
        provision();
        c.spoil(*this);
        Outcome outcome = admin({"check"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(lines(outcome.out), c.expected.size()) << outcome.out;
        size_t at = 0;
        for (const std::string &line : c.expected) {
            at = outcome.out.find(line, at);
            ASSERT_NE(at, std::string::npos) << "missing: " << line << "\nin:\n" << outcome.out;
        }
        EXPECT_EQ(outcome.out.find("ok\n"), std::string::npos);
        /* --json: the same lines as one document. */
        Outcome json = admin({"check", "--json"});
        EXPECT_EQ(json.status, 1);
        nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << json.out;
        EXPECT_EQ(document["ok"], false);
        std::string joined;
        for (const auto &problem : document["problems"]) {
            joined += problem.get<std::string>() + "\n";
        }
        EXPECT_EQ(joined, outcome.out);
    }
}

TEST_F(RegistryCheckTest, ADamagedOrMissingFileFails) {
    Outcome missing = admin({"check"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("cannot read its mode"), std::string::npos) << missing.out;

    provision();
    /* The users' unique index made to point at the groups' one: the table
     * still reads, its index no longer matches it. */
    run_sql(
        "PRAGMA foreign_keys = OFF; PRAGMA writable_schema = ON;"
        "UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM sqlite_schema WHERE name ="
        " 'sqlite_autoindex_user_groups_1') WHERE name = 'sqlite_autoindex_users_1';");
    Outcome damaged = admin({"check"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.out.find("damaged file"), std::string::npos) << damaged.out;
}

} /* namespace */
