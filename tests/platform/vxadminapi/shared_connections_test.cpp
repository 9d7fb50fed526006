/* The connections that the contexts on one registry file share: calls on any
 * context work on any of them, a context's deletion leaves the others
 * working, the last one closes them all, and a context on a file put in the
 * place of another never reaches the old file's connections. */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "first_failure.h"
#include "program_run.h"
#include "registry_store.h"
#include "trace_file.h"
#include "vxadmin_test_util.h"

namespace {

using regtest::get_user;
using regtest::Reply;
using regtest::SqliteApiTest;
using regtest::take;

/* Descriptors of this process open on `path`: all of them, or only the
 * O_PATH ones. */
int descriptors_on(const std::string &path, bool only_o_path = false) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return -1;
    int found = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[PATH_MAX];
        ssize_t length = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (std::string(target) != resolved) continue;
        if (!only_o_path) {
            ++found;
            continue;
        }
        std::string info =
            tavrel_test::read_file("/proc/self/fdinfo/" + entry.path().filename().string());
        size_t flags = info.find("flags:");
        if (flags != std::string::npos &&
            (strtoul(info.c_str() + flags + 6, nullptr, 8) & O_PATH) != 0) {
            ++found;
        }
    }
    return found;
}

/* The registry handles of this process open on `path`: each keeps one
 * O_PATH descriptor of its file to watch the file's identity. (SQLite's own
 * descriptors are no measure while any connection is open: it defers
 * closing one while another connection of the process holds locks on the
 * file.) */
int handles_on(const std::string &path) { return descriptors_on(path, true); }

/* A registry file with the fixture's domain and administrator and one user. */
void make_registry(const std::string &path, const char *user) {
    regstore *store = nullptr;
    ASSERT_EQ(regstore_open(path.c_str(), REGSTORE_OPEN_CREATE, &store, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_add_domain(store, regtest::kDomain, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_add_admin(store, regtest::kDomain, regtest::kAdmin, regtest::kAdminPassword,
                                 nullptr),
              REGSTORE_OK);
    EXPECT_EQ(regstore_add_user(store, regtest::kDomain, user, nullptr, 1, nullptr), REGSTORE_OK);
    regstore_close(store);
}

class SharedConnectionsTest : public SqliteApiTest {};

TEST_F(SharedConnectionsTest, DeletedContextsLeaveTheirConnectionsUntilTheLastGoes) {
    registry_.add_user("alice");
    const int before = handles_on(registry_.path());
    std::vector<znadmin_context> more;
    for (int i = 0; i < 3; ++i) more.push_back(open_context());
    ASSERT_EQ(handles_on(registry_.path()), before + 3);

    /* The fixture's context and two others go; the connections stay for the
     * one context left, which works on any of them. */
    close_context(context_);
    context_ = nullptr;
    close_context(more[0]);
    close_context(more[2]);
    EXPECT_EQ(handles_on(registry_.path()), before + 3);
    int valid = -1;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(get_user(more[1], "alice", &valid).rc, 1);
        EXPECT_EQ(valid, 1);
    }
    close_context(more[1]);
    EXPECT_EQ(handles_on(registry_.path()), before - 1);

    /* A new context starts afresh on the same file. */
    context_ = open_context();
    ASSERT_NE(context_, nullptr);
    EXPECT_EQ(get_user(context_, "alice", &valid).rc, 1);
    EXPECT_EQ(handles_on(registry_.path()), before);
}

/* Threads that take turns with two contexts and threads that share one
 * context at once (more calls than connections): every call sees what the
 * thread itself wrote last (run under TSan too). */
TEST_F(SharedConnectionsTest, CallsFromManyThreadsOnFewContextsStayCorrect) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    for (int t = 0; t < kThreads; ++t) registry_.add_user(("user" + std::to_string(t)).c_str());
    znadmin_context other = open_context();
    ASSERT_NE(other, nullptr);
    tavrel_test::FirstFailure failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "user" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                /* Even threads alternate between the two contexts, odd
                 * ones all use the fixture's. */
                znadmin_context context = t % 2 == 0 && round % 2 == 1 ? other : context_;
                znadmin_response response = nullptr;
                const int valid = round % 2;
                Reply set =
                    take(znadmin_user_setaccountvalid(context, name.c_str(), valid, &response),
                         response);
                int seen = -1;
                Reply get = get_user(context, name.c_str(), &seen);
                if (set.rc != 1 || get.rc != 1 || seen != valid) {
                    failures.note(name + ", round " + std::to_string(round) + ": set rc " +
                                  std::to_string(set.rc) + " \"" + set.message + "\", get rc " +
                                  std::to_string(get.rc) + ", valid " + std::to_string(seen));
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    close_context(other);
    EXPECT_EQ(failures.count(), 0) << "first: " << failures.first();
}

/* The contexts on a file keep a read lock on it between their calls; it
 * must keep no writer out, whatever the file's journal mode, and go with
 * the file's last context. */
TEST_F(SharedConnectionsTest, TheFilesReadLockKeepsNoWriterOutAndGoesWithTheLastContext) {
    const std::string fixture_registry = getenv("ZNADMIN_REGISTRY");
    for (const char *mode : {"wal", "delete"}) {
        const std::string path = registry_.dir().path() + "/" + mode + ".db";
        make_registry(path, "carol");
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, ("PRAGMA journal_mode = " + std::string(mode)).c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);

        setenv("ZNADMIN_REGISTRY", path.c_str(), 1);
        znadmin_context context = open_context();
        ASSERT_NE(context, nullptr) << mode;
        int valid = -1;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(get_user(context, "carol", &valid).rc, 1) << mode;
        /* A writer that may not wait: an exclusive lock, which any read
         * lock of the rollback journal would refuse. */
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 0);
        EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
            << mode << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        EXPECT_EQ(get_user(context, "carol", &valid).rc, 1) << mode;
        /* SQLite closes a connection's descriptors late while another
         * connection of the process holds locks on the file: none may be
         * left once the last context is gone. */
        close_context(context);
        EXPECT_EQ(descriptors_on(path), 0) << mode;
    }
    setenv("ZNADMIN_REGISTRY", fixture_registry.c_str(), 1);
}

/* The largest the file's -wal grows while another process commits about
 * 2,000 times a second for `run_ms`, and `callers` threads call on the
 * context without a pause meanwhile (none: the host is idle). */
off_t largest_wal_while_written(const std::string &path, znadmin_context context, int callers,
                                int run_ms) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&] {
            int valid = -1;
            while (!stop.load()) get_user(context, "carol", &valid);
        });
    }
    tavrel_test::ProgramResult writer;
    std::thread child([&] {
        writer = tavrel_test::run_program(
            STORE_WRITE_CHILD, {path, regtest::kDomain, "churn", "carol", std::to_string(run_ms)});
    });
    off_t largest = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms + 200);
    while (std::chrono::steady_clock::now() < end) {
        struct stat wal;
        if (stat((path + "-wal").c_str(), &wal) == 0) largest = std::max(largest, wal.st_size);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.join();
    stop.store(true);
    for (std::thread &thread : threads) thread.join();
    EXPECT_TRUE(writer.exited && writer.exit_status == 0) << writer.err;
    std::printf("%d callers: the -wal reached %lld bytes\n", callers,
                static_cast<long long>(largest));
    return largest;
}

/* The read lock kept on the file must not keep the -wal from starting over:
 * it stays a few MB (SQLite checkpoints every 1,000 pages of 4 KiB), with the
 * contexts idle and with them busy. */
TEST_F(SharedConnectionsTest, TheWalStaysSmallUnderWritesWhetherTheContextsAreIdleOrBusy) {
    const std::string fixture_registry = getenv("ZNADMIN_REGISTRY");
    const std::string path = registry_.dir().path() + "/written.db";
    make_registry(path, "carol");
    setenv("ZNADMIN_REGISTRY", path.c_str(), 1);
    znadmin_context context = open_context();
    ASSERT_NE(context, nullptr);
    int valid = -1;
    EXPECT_EQ(get_user(context, "carol", &valid).rc, 1); /* takes the read lock */
    constexpr off_t kBound = 8 * 1024 * 1024;
    EXPECT_LT(largest_wal_while_written(path, context, 0, 6000), kBound) << "idle";
    EXPECT_LT(largest_wal_while_written(path, context, 4, 6000), kBound) << "busy";
    close_context(context);
    setenv("ZNADMIN_REGISTRY", fixture_registry.c_str(), 1);
}

/* Between calls the process keeps a read lock on the file: a shared lock on
 * one of the WAL index's read-mark bytes, which the kernel shows to another
 * process. (The keeper that renews it once failed to start, and every lock
 * was dropped as soon as it was taken.) */
TEST_F(SharedConnectionsTest, TheFileKeepsAReadLockBetweenCalls) {
    registry_.add_user("alice");
    int valid = -1;
    ASSERT_EQ(get_user(context_, "alice", &valid).rc, 1);
    ASSERT_EQ(get_user(context_, "alice", &valid).rc, 1);
    const std::string shm = registry_.path() + "-shm";
    /* The child asks the kernel only: a forked child must not use SQLite.
     * The read marks are bytes 123 to 127 of the -shm file (SQLite's unix
     * VFS puts its locks from byte 120 on, the read marks 3 to 7). */
    pid_t child = fork();
    if (child == 0) {
        int fd = open(shm.c_str(), O_RDWR);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 123;
        probe.l_len = 5;
        _exit(fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no read lock is kept";
}

/* With ZNADMIN_SNAPSHOT_MS a connection keeps a read's snapshot for the calls
 * that follow, for that long. Whatever this process writes through the
 * library is seen by its next call, on any thread and connection; what
 * another writer commits shows within the window; unset, at once. */
TEST_F(SharedConnectionsTest, ASnapshotWindowNeverHidesTheProcesssOwnWrites) {
    const std::string fixture_registry = getenv("ZNADMIN_REGISTRY");
    const std::string path = registry_.dir().path() + "/snapshots.db";
    make_registry(path, "carol");
    setenv("ZNADMIN_REGISTRY", path.c_str(), 1);
    setenv("ZNADMIN_SNAPSHOT_MS", "100", 1); /* read when the file's first context opens */
    znadmin_context writer = open_context();
    znadmin_context reader = open_context();
    unsetenv("ZNADMIN_SNAPSHOT_MS");
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    int valid = -1;
    ASSERT_EQ(get_user(writer, "carol", &valid).rc, 1); /* takes the read lock */

    /* A thread that reads on its own connection, and this one writing on
     * another in between: each read after a write sees it. */
    std::atomic<int> written{-1};
    std::atomic<int> checked{-1};
    tavrel_test::FirstFailure wrong;
    std::thread other([&] {
        int seen = -1;
        for (int round = 0; round < 20; ++round) {
            get_user(reader, "carol", &seen); /* keeps a snapshot from before the write */
            checked.store(round * 2);
            while (written.load() < round) std::this_thread::yield();
            get_user(reader, "carol", &seen);
            if (seen != round % 2) wrong.note("round " + std::to_string(round));
            checked.store(round * 2 + 1);
        }
    });
    for (int round = 0; round < 20; ++round) {
        while (checked.load() < round * 2) std::this_thread::yield();
        znadmin_response response = nullptr;
        EXPECT_EQ(
            take(znadmin_user_setaccountvalid(writer, "carol", round % 2, &response), response).rc,
            1);
        EXPECT_EQ(get_user(writer, "carol", &valid).rc, 1);
        EXPECT_EQ(valid, round % 2) << "the writing thread, round " << round;
        written.store(round);
    }
    other.join();
    EXPECT_EQ(wrong.count(), 0) << "the other thread missed a write: " << wrong.first();

    /* Another writer (no write of this library): unseen at first when this
     * thread looks in time, seen within the window. */
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 2000);
    auto began = std::chrono::steady_clock::now();
    get_user(writer, "carol", &valid);
    const int before = valid;
    std::string update = "UPDATE users SET valid = " + std::to_string(1 - before);
    ASSERT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    get_user(writer, "carol", &valid);
    if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(80)) {
        EXPECT_EQ(valid, before) << "inside the window";
    }
    auto deadline = began + std::chrono::seconds(2);
    while (valid == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        get_user(writer, "carol", &valid);
    }
    EXPECT_EQ(valid, 1 - before) << "never seen";
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
    close_context(reader);
    close_context(writer);

    /* The fixture's file has no window: another writer is seen at once. */
    setenv("ZNADMIN_REGISTRY", fixture_registry.c_str(), 1);
    registry_.add_user("dave");
    ASSERT_EQ(get_user(context_, "dave", &valid).rc, 1);
    ASSERT_EQ(get_user(context_, "dave", &valid).rc, 1);
    sqlite3 *fixture_db = nullptr;
    ASSERT_EQ(sqlite3_open(registry_.path().c_str(), &fixture_db), SQLITE_OK);
    sqlite3_busy_timeout(fixture_db, 2000);
    ASSERT_EQ(sqlite3_exec(fixture_db, "UPDATE users SET valid = 0 WHERE name = 'dave'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(get_user(context_, "dave", &valid).rc, 1);
    EXPECT_EQ(valid, 0);
    sqlite3_close(fixture_db);
    sqlite3_close(db);
}

/* The snapshots that no call follows are ended by the keeper, so that they
 * keep the -wal from starting over no more than the read lock does. */
TEST_F(SharedConnectionsTest, SnapshotsLeaveTheWalSmallWhetherTheContextsAreIdleOrBusy) {
    const std::string fixture_registry = getenv("ZNADMIN_REGISTRY");
    const std::string path = registry_.dir().path() + "/written.db";
    make_registry(path, "carol");
    setenv("ZNADMIN_REGISTRY", path.c_str(), 1);
    setenv("ZNADMIN_SNAPSHOT_MS", "5", 1);
    znadmin_context context = open_context();
    unsetenv("ZNADMIN_SNAPSHOT_MS");
    ASSERT_NE(context, nullptr);
    int valid = -1;
    EXPECT_EQ(get_user(context, "carol", &valid).rc, 1); /* takes the read lock */
    EXPECT_EQ(get_user(context, "carol", &valid).rc, 1); /* keeps a snapshot, then idles */
    constexpr off_t kBound = 8 * 1024 * 1024;
    EXPECT_LT(largest_wal_while_written(path, context, 0, 3000), kBound) << "idle";
    EXPECT_LT(largest_wal_while_written(path, context, 4, 3000), kBound) << "busy";
    close_context(context);
    setenv("ZNADMIN_REGISTRY", fixture_registry.c_str(), 1);
}

TEST_F(SharedConnectionsTest, AContextOnAFileThatReplacedTheOldOneReadsTheNewFile) {
    registry_.add_user("alice");
    /* Another registry with the same domain and administrator, and a user
     * of its own, renamed over the first. */
    std::string other = registry_.dir().path() + "/other.db";
    make_registry(other, "bob");
    /* SQLite names a file's journal after its path, so the file renamed
     * over the first would read the first one's journal: empty it first. */
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(registry_.path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(rename(other.c_str(), registry_.path().c_str()), 0);

    znadmin_context fresh = open_context();
    ASSERT_NE(fresh, nullptr);
    int valid = -1;
    EXPECT_EQ(get_user(fresh, "bob", &valid).rc, 1);
    EXPECT_EQ(get_user(fresh, "alice", &valid).code, ZNADMIN_CODE_UNKNOWN_USER);
    /* The context on the old file still finds it gone, on every try. */
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get_user(context_, "alice", &valid).code, ZNADMIN_CODE_SERVER_DOWN);
    }
    close_context(fresh);
}

} /* namespace */
