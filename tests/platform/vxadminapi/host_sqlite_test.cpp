/* A host that uses SQLite with its own process-wide settings (memory
 * statistics on, a soft heap limit) loads libTavrel.so and makes sessions
 * from 8 threads on a registry file: its settings and figures stay its
 * own, whether it started SQLite before the adapter did or after. The host
 * is a fresh process each time (host_sqlite_child), since SQLite's settings
 * can only be made before SQLite starts in a process; it runs without the
 * library's opt-in settings for SQLite, but for one case that shows what
 * the opt-in does. */
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "program_run.h"
#include "registry_store.h"
#include "temp_dir.h"

namespace {

constexpr char kDomain[] = "corp";
constexpr char kAdmin[] = "sadmin";
constexpr char kAdminPassword[] = "Admin-Pw-1";

/* A registry file with one user, alice, in two groups. */
bool make_registry(const std::string &file) {
    regstore *store = nullptr;
    char *error = nullptr;
    int rc = regstore_open(file.c_str(), REGSTORE_OPEN_CREATE, &store, &error);
    auto step = [&](int status) {
        if (rc == REGSTORE_OK) rc = status;
    };
    if (rc == REGSTORE_OK) {
        step(regstore_add_domain(store, kDomain, &error));
        step(regstore_add_admin(store, kDomain, kAdmin, kAdminPassword, &error));
        step(regstore_add_user(store, kDomain, "alice", "alice-pw", 1, &error));
        for (const char *group : {"SiebelRole-Admin", "staff"}) {
            step(regstore_add_group(store, kDomain, group, &error));
            step(regstore_add_member(store, kDomain, group, "alice", &error));
        }
    }
    regstore_close(store);
    free(error);
    return rc == REGSTORE_OK;
}

std::map<std::string, long long> figures(const std::string &out) {
    std::map<std::string, long long> values;
    std::istringstream lines(out);
    std::string name;
    long long value = 0;
    while (lines >> name >> value) values[name] = value;
    return values;
}

/* Runs the host in `mode` with `memstatus` as ZNADMIN_SQLITE_MEMSTATUS
 * (empty: the library leaves SQLite as it is); its figures. */
std::map<std::string, long long> run_host(const std::string &mode, const std::string &memstatus) {
    tavrel_test::TempDir dir;
    const std::string file = dir.file("registry.db");
    EXPECT_TRUE(make_registry(file));
    tavrel_test::ProgramResult run = tavrel_test::run_program(
        HOST_SQLITE_CHILD, {std::string(TAVREL_LIB_DIR) + "/libTavrel.so", "alice", mode}, "",
        {{"ZNADMIN_REGISTRY", file},
         {"ADMIN_NAME", kAdmin},
         {"ADMIN_PASSWORD", kAdminPassword},
         {"DOMAIN", kDomain},
         {"ZNADMIN_SQLITE_MEMSTATUS", memstatus},
         {"ZNADMIN_SQLITE_SPIN", ""}});
    EXPECT_TRUE(run.exited) << "signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    std::map<std::string, long long> f = figures(run.out);
    EXPECT_EQ(f.count("failed_sessions"), 1u) << run.out << run.err;
    EXPECT_EQ(f["failed_sessions"], 0);
    return f;
}

constexpr long long kLimit = 64 * 1024 * 1024;

/* The host started SQLite with its settings before it loaded the adapter:
 * after 8 threads of sessions, its limit is as it set it and the
 * statistics still count (the registry's connections, open in the pool,
 * and what the host allocates afterwards). */
TEST(HostSqlite, KeepsTheSettingsOfAHostThatStartedSqliteFirst) {
    std::map<std::string, long long> f = run_host("first", "");
    EXPECT_EQ(f["before_limit"], kLimit);
    EXPECT_EQ(f["after_limit"], kLimit) << "the adapter changed the soft heap limit";
    EXPECT_EQ(f["before_status_rc"], 0);
    EXPECT_EQ(f["after_status_rc"], 0);
    EXPECT_GT(f["before_used"], 100000) << "the host's statistics are on";
    EXPECT_EQ(f["before_status"], f["before_used"]);
    EXPECT_GT(f["after_used"], f["before_used"]) << "the registry's connections are not counted";
    EXPECT_EQ(f["after_status"], f["after_used"]);
    EXPECT_GT(f["grown_by"], 500000) << "memory statistics went off";
}

/* The registry started SQLite, before the host used it: the host finds
 * SQLite as SQLite starts, its statistics on; only the opt-in
 * ZNADMIN_SQLITE_MEMSTATUS=0 switches them off, for the whole process. */
TEST(HostSqlite, LeavesSqliteAsItStartsForAHostThatUsesItLater) {
    struct Case {
        const char *memstatus;
        bool counted;
    };
    for (const Case &c : {Case{"", true}, Case{"0", false}}) {
        SCOPED_TRACE(std::string("ZNADMIN_SQLITE_MEMSTATUS=") + c.memstatus);
        std::map<std::string, long long> f = run_host("late", c.memstatus);
        EXPECT_EQ(f["after_limit"], kLimit);
        EXPECT_EQ(f["after_status_rc"], 0);
        if (c.counted) {
            EXPECT_GT(f["host_database_bytes"], 100000);
            EXPECT_GT(f["grown_by"], 500000);
            EXPECT_EQ(f["after_status"], f["after_used"]);
        } else {
            EXPECT_EQ(f["after_used"], 0);
            EXPECT_EQ(f["grown_by"], 0);
        }
    }
}

} /* namespace */
