/* The floor of the registry benchmarks: the reads the registry makes,
 * straight on SQLite, in a process of its own.
 *
 * A process's SQLite settings are made once, before SQLite starts, and the
 * benchmark's own process is the adapter's: there SQLite runs with the
 * registry's settings (its mutexes, its read lock) and its connections meet
 * the library's on the file's shared-memory and VFS mutexes. So the floor
 * runs in a child forked at the start of main, before anything touches
 * SQLite, with the best settings that keep SQLite safe: memory statistics
 * off, connections opened with SQLITE_OPEN_NOMUTEX (one per thread), one
 * more connection holding a read transaction for the whole run (so that no
 * transaction takes SQLite's WAL read lock with fcntl(2)), statements
 * prepared once, and threads of its own kept for the run.
 *
 *  - Work: kSession is the five read transactions of one host session
 *    (the user; its groups; its credential, twice; its credentials), each
 *    looking the user up by domain and name as the registry does.
 *    kCredential is one read transaction that looks the user up and reads
 *    one of its credentials, the next by resource id each time.
 *  - Threads: one thread of the parent drives it at a time.
 *  - Results: rates are per second of all threads together; failures give
 *    less than 0. The child ends with stop(), or when the parent dies.
 */
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrel_bench {

enum class FloorWork { kSession = 0, kCredential = 1 };

class FloorProcess {
  public:
    FloorProcess() = default;
    ~FloorProcess() { stop(); }
    FloorProcess(const FloorProcess &) = delete;
    FloorProcess &operator=(const FloorProcess &) = delete;

    /* Forks the child; call before this process touches SQLite. */
    bool start();
    /* What the work reads: kSession the user `user` and its credential
     * `credential` (type 0), kCredential the credentials "<prefix>0000" ..
     * of `bulk_user`, `bulk_count` of them, of type 0, in turn. */
    struct Reads {
        std::string domain, user, credential, bulk_user, prefix;
        int bulk_count = 0;
        bool hold_read = true; /* false: no held read (the runs without the registry's) */
    };
    /* The child opens `threads` readers on the registry at `path`, and the
     * held read; false when it cannot. */
    bool open(const std::string &path, const Reads &reads, int threads);
    /* `work` on `threads` threads for `phase_ms`: units per second. */
    double run(FloorWork work, int threads, int phase_ms);
    /* `count` units of `work` on one thread: their time in ns. */
    double batch_ns(FloorWork work, int count);
    void stop();
    bool running() const { return child_ > 0; }

  private:
    double ask(int op, int work, int threads, int value, const std::string &text);
    static void serve(int in, int out);

    pid_t child_ = -1;
    int to_child_ = -1, from_child_ = -1;
};

} /* namespace tavrel_bench */
