/*
 * Measures plain SQLite reads in a forked child that the parent drives over two pipes. The parent
 * side sends one fixed-size request at a time and blocks until a single double comes back. The
 * child's loop hands each request to one state object, which pairs every crew thread with a
 * connection of its own. The order is start, open, then any number of runs and batches, then stop.
 * Failures of any kind reach the caller as a negative number or false, without a reason.
 */
#include "floor_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <vector>

#include "in_turn.h"

namespace tavrel_bench {

namespace {

// kQuit has no case of its own in serve: it takes the default branch, which ends the child's loop
// without an answer.
enum Op { kOpen = 1, kRun = 2, kBatch = 3, kQuit = 4 };

/* One request to the child and its answer, each written whole to a pipe
 * (the pipe's buffer holds both, so neither is ever cut). */
struct Request {
    int op;
    // A FloorWork for kRun and kBatch; for kOpen it carries the hold_read flag instead.
    int work;
    int threads;
    // The bulk credential count for kOpen, the phase length in ms for kRun, the number of units
    // for kBatch.
    int value;
    // Six values, each ended by a line feed, for kOpen; all zero for the other requests.
    char text[2048];
};

bool write_all(int fd, const void *data, size_t size) {
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t done = write(fd, at, size);
        if (done <= 0) return false;
        at += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

bool read_all(int fd, void *data, size_t size) {
    char *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t done = read(fd, at, size);
        // A result of 0 means the other end is closed, which is how serve learns that the parent
        // has gone.
        if (done <= 0) return false;
        at += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

/* One thread's connection and statements. */
struct Reader {
    // Both pointers lead into the Child that owns this reader, so they must stay valid for as long
    // as the reader is used.
    const FloorProcess::Reads *reads = nullptr;
    std::vector<std::string> *bulk_ids = nullptr;
    sqlite3 *db = nullptr;
    sqlite3_stmt *begin = nullptr, *commit = nullptr, *user = nullptr, *credential = nullptr,
                 *credentials = nullptr, *groups = nullptr;
    // Each reader walks the bulk ids with its own position, which carries over from one phase to
    // the next.
    size_t next_bulk = 0;

    bool open(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            return false;
        }
        // A locked database is retried for up to 2000 ms before a step fails.
        sqlite3_busy_timeout(db, 2000);
        return prepare("BEGIN", &begin) && prepare("COMMIT", &commit) &&
               prepare(
                   "SELECT resource_id, resource_type, sso_user, sso_password FROM credentials"
                   " WHERE user_id = ?1 ORDER BY id",
                   &credentials) &&
               prepare(
                   "SELECT u.id, u.valid FROM users u JOIN domains d ON d.id = u.domain_id"
                   " WHERE d.name = ?1 AND u.name = ?2",
                   &user) &&
               prepare(
                   "SELECT sso_user, sso_password FROM credentials WHERE user_id = ?1 AND"
                   " resource_id = ?2 AND resource_type = 0",
                   &credential) &&
               prepare(
                   "SELECT g.name FROM memberships m JOIN user_groups g ON g.id = m.group_id"
                   " WHERE m.user_id = ?1 ORDER BY m.id",
                   &groups);
    }
    bool prepare(const char *sql, sqlite3_stmt **statement) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) ==
               SQLITE_OK;
    }
    // sqlite3_reset returns the error of the last step, so one call both readies the statement for
    // its next use and reports whether stepping it failed.
    static bool done(sqlite3_stmt *statement) { return sqlite3_reset(statement) == SQLITE_OK; }
    /* The id of user `name` by domain and name. */
    bool find_user(const std::string &name, int64_t *id) {
        // SQLITE_STATIC makes SQLite keep the pointer rather than a copy, so the text must stay
        // unchanged until the statement is stepped and reset.
        sqlite3_bind_text(user, 1, reads->domain.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(user, 2, name.c_str(), -1, SQLITE_STATIC);
        bool ok = sqlite3_step(user) == SQLITE_ROW;
        *id = sqlite3_column_int64(user, 0);
        volatile int valid = sqlite3_column_int(user, 1);
        (void)valid;
        // The reset comes first so that it also happens when no row was found; a stepped statement
        // that is not reset refuses new bindings.
        return done(user) && ok;
    }
    /* Steps `statement`, bound to the user's id (and `key`), through its
     * rows: their number, or -1. */
    static int rows(sqlite3_stmt *statement, int64_t id, const char *key = nullptr) {
        sqlite3_bind_int64(statement, 1, id);
        if (key != nullptr) sqlite3_bind_text(statement, 2, key, -1, SQLITE_STATIC);
        int found = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            volatile const unsigned char *text = sqlite3_column_text(statement, 0);
            (void)text;
            ++found;
        }
        return done(statement) ? found : -1;
    }
    /* One read transaction: the user, then `what` of the user (or nothing),
     * which must give at least `least` rows. */
    bool transaction(const std::string &name, sqlite3_stmt *what, const char *key, int least) {
        // BEGIN takes no snapshot by itself; the first SELECT does, and the second then reads the
        // same state of the file.
        if (sqlite3_step(begin) != SQLITE_DONE || !done(begin)) return false;
        int64_t id = 0;
        // With `least` 0 an empty result passes, but the -1 of a failed read does not.
        bool ok = find_user(name, &id) && (what == nullptr || rows(what, id, key) >= least);
        // The commit runs even after a failed lookup, otherwise the next BEGIN would meet a
        // transaction still open.
        return sqlite3_step(commit) == SQLITE_DONE && done(commit) && ok;
    }
    bool session() {
        const std::string &name = reads->user;
        const char *key = reads->credential.c_str();
        // A user without groups is accepted, while a missing credential fails the session, so that
        // a lookup finding nothing is not measured as a good one.
        return transaction(name, nullptr, nullptr, 0) && transaction(name, groups, nullptr, 0) &&
               transaction(name, credential, key, 1) && transaction(name, credential, key, 1) &&
               transaction(name, credentials, nullptr, 1);
    }
    bool one_credential() {
        // An empty list would make the modulo below divide by zero. With 3 ids the positions go 0,
        // 1, 2, 0.
        if (bulk_ids->empty()) return false;
        const std::string &key = (*bulk_ids)[next_bulk];
        next_bulk = (next_bulk + 1) % bulk_ids->size();
        return transaction(reads->bulk_user, credential, key.c_str(), 1);
    }
    bool unit(FloorWork work) { return work == FloorWork::kSession ? session() : one_credential(); }
    ~Reader() {
        // Statements go before the connection, because sqlite3_close refuses one that still has
        // statements. After a partly failed open the rest are null, which sqlite3_finalize
        // ignores.
        for (sqlite3_stmt *statement : {begin, commit, user, credential, credentials, groups}) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }
};

/* The child's state: the readers, the held read and the crew. */
struct Child {
    FloorProcess::Reads reads;
    std::vector<std::string> bulk_ids;
    std::string path;
    sqlite3 *held = nullptr;
    std::vector<std::unique_ptr<Reader>> readers;
    Crew crew;

    bool open(const Request &request) {
        std::istringstream fields(
            std::string(request.text, strnlen(request.text, sizeof request.text)));
        // The fields come in the order FloorProcess::open joins them; a line feed inside a value
        // would shift all that follow.
        std::getline(fields, path);
        std::getline(fields, reads.domain);
        std::getline(fields, reads.user);
        std::getline(fields, reads.credential);
        std::getline(fields, reads.bulk_user);
        std::getline(fields, reads.prefix);
        reads.bulk_count = request.value;
        reads.hold_read = request.work != 0;
        bulk_ids.clear();
        for (int i = 0; i < reads.bulk_count; ++i) {
            char id[64];
            // Pads to four digits: 7 becomes "0007", while 10000 keeps its five.
            snprintf(id, sizeof id, "%04d", i);
            bulk_ids.push_back(reads.prefix + id);
        }
        /* Memory statistics off: SQLite has not started in this process. */
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        if (reads.hold_read && held == nullptr) {
            // The SELECT is needed because BEGIN alone reads nothing and would hold nothing. The
            // transaction then stays open until ~Child.
            if (sqlite3_open_v2(path.c_str(), &held, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                nullptr) != SQLITE_OK ||
                sqlite3_exec(held, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                             nullptr) != SQLITE_OK) {
                return false;
            }
        }
        std::string why;
        if (!crew.grow(request.threads, &why)) return false;
        // Readers are only added: after an open with 4 threads, one with 8 creates readers 4 to 7
        // and leaves the first four as they are.
        while (readers.size() < static_cast<size_t>(request.threads)) {
            readers.push_back(std::make_unique<Reader>());
            Reader &reader = *readers.back();
            reader.reads = &reads;
            reader.bulk_ids = &bulk_ids;
            if (!reader.open(path)) return false;
        }
        return true;
    }

    double run(const Request &request) {
        // Worker i uses readers[i], so there must be a reader for each active worker.
        if (request.threads > static_cast<int>(readers.size())) return -1;
        FloorWork work = static_cast<FloorWork>(request.work);
        Work unit = [this, work](int worker) {
            return readers[static_cast<size_t>(worker)]->unit(work);
        };
        return crew.run(unit, request.threads, request.value);
    }

    // Runs on the thread that serves the pipe, with reader 0. The crew is idle meanwhile, since
    // requests are handled one by one, so the connection is never used by two threads at once.
    double batch(const Request &request) {
        if (readers.empty()) return -1;
        Reader &reader = *readers[0];
        FloorWork work = static_cast<FloorWork>(request.work);
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < request.value; ++i) {
            if (!reader.unit(work)) return -1;
        }
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin)
            .count();
    }

    ~Child() {
        // The crew's threads still exist here but wait for a phase: Crew::run returns only when
        // its active workers have finished with their readers.
        readers.clear();
        if (held != nullptr) sqlite3_exec(held, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(held);
    }
};

} /* namespace */

void FloorProcess::serve(int in, int out) {
    Child child;
    Request request;
    while (read_all(in, &request, sizeof request)) {
        double value = -1;
        switch (request.op) {
            case kOpen:
                value = child.open(request) ? 0 : -1;
                break;
            case kRun:
                value = child.run(request);
                break;
            case kBatch:
                value = child.batch(request);
                break;
            default:
                return;
        }
        if (!write_all(out, &value, sizeof value)) return;
    }
}

bool FloorProcess::start() {
    int down[2], up[2];
    // O_CLOEXEC keeps the pipe ends out of programs the parent starts later; an inherited write
    // end would hide the end of file from the child.
    if (pipe2(down, O_CLOEXEC) != 0) return false;
    if (pipe2(up, O_CLOEXEC) != 0) {
        close(down[0]);
        close(down[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        // Covers a parent that dies from now on. One that died earlier sends no signal, so the
        // getppid test below looks for a child already handed to process 1.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the child kept its copy of this write end, its own read would never see the end of
        // file.
        close(down[1]);
        close(up[0]);
        if (getppid() != 1) serve(down[0], up[1]);
        // _exit skips the exit handlers and stdio buffers copied from the parent, whose pending
        // output would otherwise be printed twice.
        _exit(0);
    }
    close(down[0]);
    // With this copy closed, a child that dies ends the parent's read in ask instead of leaving it
    // blocked.
    close(up[1]);
    child_ = pid;
    to_child_ = down[1];
    from_child_ = up[0];
    return true;
}

// Blocks until the child has done the work, so a kRun request takes at least its phase length.
double FloorProcess::ask(int op, int work, int threads, int value, const std::string &text) {
    if (child_ <= 0) return -1;
    Request request = {};
    request.op = op;
    request.work = work;
    request.threads = threads;
    request.value = value;
    // Text of 2047 bytes still fits; the zeroed byte after it ends the string for the child.
    if (text.size() >= sizeof request.text) return -1;
    memcpy(request.text, text.data(), text.size());
    double answer = -1;
    if (!write_all(to_child_, &request, sizeof request) ||
        !read_all(from_child_, &answer, sizeof answer)) {
        return -1;
    }
    return answer;
}

bool FloorProcess::open(const std::string &path, const Reads &reads, int threads) {
    std::string text = path + "\n" + reads.domain + "\n" + reads.user + "\n" + reads.credential +
                       "\n" + reads.bulk_user + "\n" + reads.prefix + "\n";
    return ask(kOpen, reads.hold_read ? 1 : 0, threads, reads.bulk_count, text) == 0;
}

double FloorProcess::run(FloorWork work, int threads, int phase_ms) {
    return ask(kRun, static_cast<int>(work), threads, phase_ms, std::string());
}

double FloorProcess::batch_ns(FloorWork work, int count) {
    // The thread count is not looked at for a batch.
    return ask(kBatch, static_cast<int>(work), 1, count, std::string());
}

void FloorProcess::stop() {
    // Makes a second stop, such as the destructor's after an explicit one, do nothing.
    if (child_ <= 0) return;
    Request request = {};
    request.op = kQuit;
    // The result does not matter: closing the pipe below ends the child's loop as well.
    write_all(to_child_, &request, sizeof request);
    close(to_child_);
    close(from_child_);
    // Waits for the child to end and reaps it, so that no zombie is left.
    waitpid(child_, nullptr, 0);
    child_ = -1;
}

} /* namespace tavrel_bench */
