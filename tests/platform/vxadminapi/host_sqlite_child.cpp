/* A host that uses SQLite itself, with SQLite's memory statistics on and a
 * soft heap limit, and loads libTavrel.so (and with it libvxadminapi.so)
 * to make sessions on a registry file from 8 threads. What it prints, one
 * "name value" per line, lets host_sqlite_test judge whether the adapter
 * changed any of the host's SQLite settings.
 *
 * Usage: host_sqlite_child ADAPTER_PATH USER first|late
 *   first: the host starts SQLite with its settings, then loads the
 *          adapter and makes the sessions;
 *   late:  the host loads the adapter and makes the sessions first, so
 *          that the registry starts SQLite, then uses SQLite itself.
 * ZNADMIN_REGISTRY names the file; the administrator's settings come from
 * ADMIN_NAME, ADMIN_PASSWORD and DOMAIN in the environment. Exit 0 when
 * every step and every session succeeded. */
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_kit.h"

namespace {

constexpr sqlite3_int64 kSoftLimit = 64 * 1024 * 1024;
constexpr int kThreads = 8;
constexpr int kSessionsPerThread = 50;

/* What SQLite says of the host's memory, now. */
struct Memory {
    sqlite3_int64 used = -1;       /* sqlite3_memory_used() */
    sqlite3_int64 status_now = -1; /* sqlite3_status64(SQLITE_STATUS_MEMORY_USED) */
    sqlite3_int64 status_high = -1;
    int status_rc = -1;
};

Memory memory_now() {
    Memory m;
    m.used = sqlite3_memory_used();
    m.status_rc = sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &m.status_now, &m.status_high, 0);
    return m;
}

void print(const char *name, long long value) { std::printf("%s %lld\n", name, value); }

bool session(const host_kit::AdapterExports &adapter, const char *name,
             const AdapterParam *params) {
    AdapterUser *user = nullptr;
    char *error = nullptr;
    int32_t rc = adapter.Login(name, nullptr, params, &user, &error);
    host_kit::release_message(adapter, &error);
    char **roles = nullptr;
    if (rc == RC_OK) rc = adapter.GetRoles(user, &roles, &error);
    host_kit::release_roles(adapter, roles);
    host_kit::release_message(adapter, &error);
    AdapterUserInfo *info = nullptr;
    if (rc == RC_OK) rc = adapter.GetUserInfo(user, nullptr, &info, &error);
    host_kit::release_user_info(adapter, info);
    host_kit::release_message(adapter, &error);
    host_kit::release_user(adapter, user);
    return rc == RC_OK;
}

/* The host's own use of SQLite: a database it keeps open, holding about
 * 100 kB; false when SQLite refused. */
bool host_database(sqlite3 **db) {
    return sqlite3_open(":memory:", db) == SQLITE_OK &&
           sqlite3_exec(*db, "create table t(x); insert into t values (randomblob(100000));",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

/* Sessions from kThreads threads; the number that failed, or -1 when the
 * adapter could not be loaded. */
int run_sessions(const char *adapter_path, const char *name) {
    host_kit::AdapterExports adapter;
    std::string error;
    if (!host_kit::load_adapter(adapter_path, &adapter, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    std::string pool = std::to_string(kThreads);
    const char *admin = std::getenv("ADMIN_NAME"), *password = std::getenv("ADMIN_PASSWORD"),
               *domain = std::getenv("DOMAIN");
    if (admin == nullptr || password == nullptr || domain == nullptr) return -1;
    const AdapterParam params[] = {{"adminname", admin},
                                   {"adminpassword", password},
                                   {"domain", domain},
                                   {"contextpoolsize", pool.c_str()},
                                   {nullptr, nullptr}};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kSessionsPerThread; ++i)
                if (!session(adapter, name, params)) ++failed;
        });
    }
    for (std::thread &thread : threads) thread.join();
    return failed.load();
}

void print_memory(const char *when, const Memory &m) {
    std::string prefix(when);
    print((prefix + "_used").c_str(), m.used);
    print((prefix + "_status_rc").c_str(), m.status_rc);
    print((prefix + "_status").c_str(), m.status_now);
    print((prefix + "_limit").c_str(), sqlite3_soft_heap_limit64(-1));
}

} /* namespace */

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[3];
    if (mode != "first" && mode != "late") return 2;
    sqlite3 *db = nullptr;
    if (mode == "first") {
        /* The host's own settings, before SQLite starts, as a host sets them. */
        if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) != SQLITE_OK) return 3;
        if (sqlite3_initialize() != SQLITE_OK) return 3;
        sqlite3_soft_heap_limit64(kSoftLimit);
        if (!host_database(&db)) return 4;
        print_memory("before", memory_now());
    }

    int failed = run_sessions(argv[1], argv[2]);
    if (failed < 0) return 5;
    print("failed_sessions", failed);

    if (mode == "late") {
        /* SQLite started with the registry: the host's settings now are
         * those it starts with. */
        sqlite3_soft_heap_limit64(kSoftLimit);
        Memory empty = memory_now();
        if (!host_database(&db)) return 4;
        Memory held = memory_now();
        /* What the host's database holds, as the statistics count it. */
        print("host_database_bytes", held.used - empty.used);
    }
    /* In both modes the registry's connections stay open in the adapter's
     * pool, counted in the statistics while they are on for the process. */
    Memory after = memory_now();
    print_memory("after", after);
    if (sqlite3_exec(db, "insert into t values (randomblob(1000000));", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return 6;
    print("grown_by", sqlite3_memory_used() - after.used);
    sqlite3_close(db);
    return failed == 0 ? 0 : 1;
}
