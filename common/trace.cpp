#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>

#include "alloc.h"

namespace {

/* ---------------------------------------------------------------------------
 * The open trace file, and the one writer.
 *
 * A finished line is copied into the current batch: the thread reserves
 * its bytes with one compare-and-swap on the batch's state, copies them
 * there, and counts them as copied. It takes no lock, so threads copying
 * their lines never wait for one another, and the writer never waits for a
 * lock that they keep taking. Every batch has an epoch, its lines' ticket.
 *
 * One thread at a time is the writer (it holds `writer_lock`): it opens the
 * other, empty batch as the current one, closes the full one to further
 * reservations, waits for the copies already reserved in it, hands the
 * whole batch to the system in one write(2), and then publishes its epoch
 * in `written`. A line's thread returns once `written` covers its ticket,
 * so the line is in the file when trace_write returns, as with a write of
 * its own. Under load one write carries the lines of several threads, where
 * one write per line had every thread queue up on the file's lock in the
 * kernel. A thread whose line is pending while another thread writes waits
 * for that write (see Backoff), then becomes the writer itself if its line
 * is still pending; a writer whose own line is written writes on while
 * more lines arrive, a bounded number of batches (kMoreBatches).
 *
 * Only the writer touches the descriptor, so the writer also follows the
 * path (once a second) and swaps the descriptor, with nothing else to wait
 * for. Lines are written in the order of their batches, and within a batch
 * in the order of their reservations.
 *
 * fork(2) takes writer_lock (see hold_for_fork), so that a child never
 * starts with a lock that another thread of its parent held. */

/* A pause for the core while spinning on another thread's work. */
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* What a long wait sleeps on: every step that a waiting thread may be
 * waiting for (a batch written, a lock let go) adds one to `progress`, and
 * wakes the sleepers when there are any. A futex word, so 32 bits. */
struct Progress {
    alignas(64) std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> sleepers{0};
};
Progress g_progress;

/* A step was made: wakes whoever sleeps in a long wait. */
void made_progress() {
    g_progress.count.fetch_add(1, std::memory_order_release);
    if (g_progress.sleepers.load(std::memory_order_seq_cst) != 0) {
        syscall(SYS_futex, &g_progress.count, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
}

/* Spinning, in steps: the work waited for (a copy of a line, one write(2))
 * takes microseconds, so a waiting thread first spins, then yields its
 * core, and only when that has gone on for long (a writer stalled on a
 * full or slow disk) sleeps in the kernel until the next step is made
 * (made_progress), at most 10 ms at a time: 64 threads that slept 50 us
 * between looks used three cores behind a write stalled for 10 s. */
class Backoff {
  public:
    void wait() {
        if (rounds_ < 256) {
            cpu_relax();
        } else if (rounds_ < 256 + 2048) {
            sched_yield();
        } else {
            uint32_t seen = g_progress.count.load(std::memory_order_acquire);
            g_progress.sleepers.fetch_add(1, std::memory_order_seq_cst);
            struct timespec most = {0, 10 * 1000 * 1000};
            syscall(SYS_futex, &g_progress.count, FUTEX_WAIT_PRIVATE, seen, &most, nullptr, 0);
            g_progress.sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
        if (rounds_ < 1u << 30) ++rounds_;
    }

  private:
    unsigned rounds_ = 0;
};

/* A lock held only for a few hundred nanoseconds at a time: taken by
 * spinning, never by sleeping in the kernel and being woken again, which
 * costs more than the wait itself. */
class SpinLock {
  public:
    bool try_lock() {
        return !held_.load(std::memory_order_relaxed) &&
               !held_.exchange(true, std::memory_order_acquire);
    }
    void lock() {
        Backoff backoff;
        while (!try_lock()) backoff.wait();
    }
    void unlock() {
        held_.store(false, std::memory_order_release);
        made_progress();
    }

  private:
    std::atomic<bool> held_{false};
};

/* At least 32 lines of the longest kind. A test build makes it one line
 * long, so that writers find the batch full again and again. */
#ifndef TAVREL_TRACE_BATCH_BYTES
#define TAVREL_TRACE_BATCH_BYTES (64 * 1024)
#endif
constexpr size_t kBatchBytes = TAVREL_TRACE_BATCH_BYTES;
static_assert(kBatchBytes >= TRACE_LINE_BYTES, "the longest line fits an empty batch");

/* `state` holds the bytes reserved so far and, while the batch takes no
 * lines (it is being written, or waits to be opened), kClosed. A thread
 * that reserved bytes copies them before it counts them in `copied`, and
 * the batch is not written (nor reopened) before `copied` reaches what was
 * reserved, so `epoch` is fixed for as long as any thread has a copy to
 * make in it. The three share a cache line: a thread reserves and counts
 * on the line it has just taken. */
constexpr uint64_t kClosed = uint64_t{1} << 63;

struct Batch {
    alignas(64) std::atomic<uint64_t> state{kClosed};
    std::atomic<uint64_t> epoch{0};
    std::atomic<uint64_t> copied{0};
    alignas(64) char bytes[kBatchBytes];
};

/* Each group on a cache line of its own: waiting threads read `written`
 * and the writer's lock over and over, and must not slow the writer down
 * by sharing a line with what it writes. */
struct TraceFile {
    alignas(64) std::atomic<int> fd{-1}; /* -1 while the trace is off */

    alignas(64) std::atomic<uint64_t> written{0}; /* every batch up to this epoch is in the file */

    alignas(64) std::atomic<Batch *> current{nullptr}; /* takes lines; set by the writer */

    alignas(64) SpinLock writer_lock; /* the writer; guards everything below */
    char *path = nullptr;             /* absolute, so that a later chdir changes nothing */
    dev_t device = 0;                 /* the file `fd` writes to */
    ino_t inode = 0;
    std::time_t checked_second = 0;
    /* The file does not end with a line feed: a fragment of a line that
     * another process, or a full disk, left. The next write starts with a
     * line feed, so that no line is glued onto it. */
    bool mid_line = false;
    Batch batches[2];
};

TraceFile g_trace;

/* Opens `path` write-only for appending, close-on-exec, and keeps it only
 * when it is a regular file. O_NONBLOCK keeps the open itself from waiting
 * (a FIFO without a reader, a device); it is cleared again for the writes. */
int open_regular(const char *path, int extra_flags, mode_t mode, struct stat *st) {
    int fd;
    do {
        fd =
            open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

/* Whether the regular file `fd` was opened on (at `path`) ends inside a line:
 * its last byte, read through a descriptor of its own (the trace's own is
 * write-only), is not a line feed. An empty file, or one that cannot be
 * read, counts as ending a line. */
bool ends_mid_line(const char *path, int fd) {
    struct stat held;
    if (fstat(fd, &held) != 0 || held.st_size == 0) return false;
    int reader = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (reader < 0) return false;
    struct stat read_st;
    char last = '\n';
    if (fstat(reader, &read_st) == 0 && read_st.st_dev == held.st_dev &&
        read_st.st_ino == held.st_ino && pread(reader, &last, 1, held.st_size - 1) != 1)
        last = '\n';
    close(reader);
    return last != '\n';
}

/* A copy of `path` that stays right when the process changes its directory. */
char *absolute_copy(const char *path) {
    if (path[0] == '/') return adapter_strdup(path);
    char *cwd = static_cast<char *>(adapter_malloc(PATH_MAX));
    if (cwd == nullptr) return nullptr;
    char *copy = nullptr;
    if (getcwd(cwd, PATH_MAX) != nullptr) {
        size_t head = std::strlen(cwd), tail = std::strlen(path);
        copy = static_cast<char *>(adapter_malloc(head + 1 + tail + 1));
        if (copy != nullptr) {
            std::memcpy(copy, cwd, head);
            copy[head] = '/';
            std::memcpy(copy + head + 1, path, tail + 1);
        }
    }
    adapter_free(cwd);
    return copy;
}

/* The writer, once a second: when the path no longer names the file being
 * written to, moves the trace to the file under the path, creating it with
 * the old file's mode. Any failure keeps the current file and tries again a
 * second later. */
void follow_path(std::time_t now) {
    if (g_trace.checked_second == now) return;
    g_trace.checked_second = now;
    int current = g_trace.fd.load(std::memory_order_relaxed);
    if (current < 0 || g_trace.path == nullptr) return;

    struct stat named;
    if (stat(g_trace.path, &named) == 0) {
        if (named.st_dev == g_trace.device && named.st_ino == g_trace.inode) return;
    } else if (errno != ENOENT) {
        return;
    }

    struct stat old;
    mode_t mode = 0640;
    if (fstat(current, &old) == 0) mode = old.st_mode & 0777;
    struct stat st;
    int fresh = open_regular(g_trace.path, O_CREAT | O_EXCL, mode, &st);
    if (fresh >= 0) {
        /* Ours alone so far: give it the old mode in full, whatever the umask. */
        if ((st.st_mode & 0777) != mode) (void)fchmod(fresh, mode);
    } else if (errno == EEXIST) {
        fresh = open_regular(g_trace.path, 0, 0, &st); /* made by the rotation */
    }
    if (fresh < 0) return;
    g_trace.device = st.st_dev;
    g_trace.inode = st.st_ino;
    g_trace.mid_line = ends_mid_line(g_trace.path, fresh);
    g_trace.fd.store(fresh, std::memory_order_release);
    close(current);
}

/* Writes the batch, whole lines or none: resumes after a partial write or a
 * signal, and when the disk is full (or any other failure stops it) takes
 * back the part of a line that went in, so that the file ends with a line
 * feed and the next line is not glued onto a fragment. The lines that did
 * not fit are lost. When the file ends inside a line already (mid_line), a
 * line feed goes first. */
void write_all(int fd, const char *bytes, size_t count) {
    char feed = '\n';
    struct iovec parts[2];
    int first = g_trace.mid_line ? 0 : 1;
    parts[0].iov_base = &feed;
    parts[0].iov_len = 1;
    parts[1].iov_base = const_cast<char *>(bytes);
    parts[1].iov_len = count;
    size_t done = 0; /* bytes of the batch in the file */
    while (first < 2) {
        ssize_t written = writev(fd, parts + first, 2 - first);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        size_t taken = static_cast<size_t>(written);
        if (first == 0) {
            g_trace.mid_line = false;
            first = 1;
            --taken;
        }
        done += taken;
        parts[1].iov_base = const_cast<char *>(bytes) + done;
        parts[1].iov_len = count - done;
        if (done == count) return;
    }
    if (first == 0) return; /* nothing went in; the file still ends inside a line */
    size_t whole = done;
    while (whole > 0 && bytes[whole - 1] != '\n') --whole;
    size_t fragment = done - whole;
    if (fragment == 0) return;
    /* O_APPEND left the offset at the end of what went in. Only when nothing
     * was appended after it is that the end of the file. */
    off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    bool taken_back = end >= static_cast<off_t>(fragment) && fstat(fd, &st) == 0 &&
                      st.st_size == end && ftruncate(fd, end - static_cast<off_t>(fragment)) == 0;
    g_trace.mid_line = !taken_back;
}

Batch *other_batch(Batch *batch) {
    return batch == &g_trace.batches[0] ? &g_trace.batches[1] : &g_trace.batches[0];
}

/* The writer: writes every line of the current batch in one write. The
 * other batch, written by the previous writer and closed since, becomes
 * the current one first, so that lines go on arriving meanwhile. */
void write_pending(std::time_t now) {
    Batch *full = g_trace.current.load(std::memory_order_relaxed);
    Batch *next = other_batch(full);
    uint64_t epoch = full->epoch.load(std::memory_order_relaxed);
    next->epoch.store(epoch + 1, std::memory_order_relaxed);
    next->state.store(0, std::memory_order_release); /* open: publishes the epoch */
    g_trace.current.store(next, std::memory_order_release);

    uint64_t reserved = full->state.fetch_or(kClosed, std::memory_order_acq_rel) & ~kClosed;
    Backoff backoff;
    while (full->copied.load(std::memory_order_acquire) != reserved) backoff.wait();
    if (reserved > 0) {
        follow_path(now);
        write_all(g_trace.fd.load(std::memory_order_relaxed), full->bytes,
                  static_cast<size_t>(reserved));
    }
    full->copied.store(0, std::memory_order_relaxed);
    full->state.store(kClosed, std::memory_order_relaxed); /* empty, until it is opened again */
    g_trace.written.store(epoch, std::memory_order_release);
    made_progress();
}

/* Reserves `count` bytes in the current batch and copies `bytes` there;
 * false when the batch has no room left for them. *ticket: the batch's
 * epoch. */
bool copy_into_batch(const char *bytes, size_t count, uint64_t *ticket) {
    for (;;) {
        Batch *batch = g_trace.current.load(std::memory_order_acquire);
        uint64_t state = batch->state.load(std::memory_order_relaxed);
        if ((state & kClosed) != 0) {
            /* A batch that the writer closed after a newer one was made
             * current: look again. */
            cpu_relax();
            continue;
        }
        if (state + count > kBatchBytes) return false;
        if (!batch->state.compare_exchange_weak(state, state + count, std::memory_order_acquire,
                                                std::memory_order_relaxed))
            continue;
        *ticket = batch->epoch.load(std::memory_order_relaxed);
        std::memcpy(batch->bytes + state, bytes, count);
        batch->copied.fetch_add(count, std::memory_order_release);
        return true;
    }
}

/* The writer's turn holds writer_lock across calls that are cancellation
 * points (write, open, close): a host thread cancelled there would leave
 * the lock taken and every later line waiting. A thread waiting for its
 * line sleeps (nanosleep, another cancellation point): cancelled there, it
 * would leave its line queued with nobody to write it until some later
 * line. So cancellation waits until the line is in the file and the locks
 * are free; a cancel that came meanwhile acts at the thread's next
 * cancellation point. */
class NoCancel {
  public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() {
        int ignored;
        pthread_setcancelstate(old_, &ignored);
    }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;

  private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

/* A writer whose own line is in the file goes on writing while lines keep
 * arriving, up to this many batches more. One thread writing batch after
 * batch finds the file's state in the kernel warm in its own core's
 * caches, where a new writer for every batch found it on another core: at
 * 8 threads of host sessions about a fifth more lines a second. The bound
 * keeps the writer's own call from waiting long on the lines of others. */
constexpr int kMoreBatches = 16;

/* Whether the current batch holds lines; only a hint (the writer's lock
 * keeps `current` still, and write_pending waits for what it finds). */
bool lines_pending() {
    uint64_t state =
        g_trace.current.load(std::memory_order_relaxed)->state.load(std::memory_order_relaxed);
    return (state & ~kClosed) != 0;
}

/* Queues one finished line and returns once it is in the file. */
void emit_line(std::time_t now, const char *bytes, size_t count) {
    NoCancel no_cancel;
    uint64_t ticket = 0;
    while (!copy_into_batch(bytes, count, &ticket)) {
        /* The batch is full: write it, then queue again. */
        std::lock_guard<SpinLock> writer(g_trace.writer_lock);
        write_pending(now);
    }

    Backoff backoff;
    while (g_trace.written.load(std::memory_order_acquire) < ticket) {
        if (g_trace.writer_lock.try_lock()) {
            if (g_trace.written.load(std::memory_order_acquire) < ticket) write_pending(now);
            for (int more = 0; more < kMoreBatches && lines_pending(); ++more) write_pending(now);
            g_trace.writer_lock.unlock();
            return;
        }
        backoff.wait();
    }
}

/* localtime_r takes the C library's time-zone lock, which a child forked
 * while another thread is inside localtime_r inherits taken: the child's
 * first line would wait for it for ever. The trace's own calls take this
 * lock around localtime_r, and so does fork (hold_for_fork), so that no
 * thread is inside it on the trace's behalf at a fork. */
SpinLock g_localtime_lock;

/* fork(2) while another thread holds the writer's lock would leave the
 * child with a lock nobody releases: it is taken around the fork, with the
 * lock around localtime_r. The child drops the lines still pending, which
 * belong to its parent's threads and are the parent's to write; a copy
 * that one of them was making into the batch is gone with that thread, so
 * the child empties the batch rather than wait for it. */
void hold_for_fork() {
    g_trace.writer_lock.lock();
    g_localtime_lock.lock();
}
void release_in_parent() {
    g_localtime_lock.unlock();
    g_trace.writer_lock.unlock();
}
void forget_stamp_in_child();

void release_in_child() {
    forget_stamp_in_child();
    Batch *batch = g_trace.current.load(std::memory_order_relaxed);
    batch->copied.store(0, std::memory_order_relaxed);
    batch->state.store(0, std::memory_order_relaxed);
    g_trace.written.store(batch->epoch.load(std::memory_order_relaxed) - 1,
                          std::memory_order_relaxed);
    release_in_parent();
}

/* ---------------------------------------------------------------------------
 * The time stamp, formatted once a second for the whole process.
 *
 * A sequence lock: whoever formats the stamp of a new second publishes it,
 * keeping `sequence` odd while it stores; a reader that finds the sequence
 * odd or changed, or the stamp of another second, formats its own. Every
 * field is an atomic, so no read races with a store. (No thread-local cache:
 * the adapters are loaded with dlopen, and a module's own thread-local
 * storage is one more thing each new host thread has to allocate.) */

constexpr size_t kStampBytes = 32; /* "%Y-%m-%d:%H:%M:%S: " and zeros */

struct SharedStamp {
    std::atomic<uint64_t> sequence{0};
    std::atomic<std::time_t> second{-1};
    std::atomic<uint64_t> words[kStampBytes / 8];
};

SharedStamp g_stamp;

/* The published stamp of `now` into `text`, zero-padded; false when there
 * is none to be had without formatting. */
bool read_stamp(std::time_t now, uint64_t *seen, char *text) {
    *seen = g_stamp.sequence.load(std::memory_order_acquire);
    if ((*seen & 1u) != 0 || g_stamp.second.load(std::memory_order_acquire) != now) return false;
    /* Acquire loads: a field from a later publication brings that
     * publication's odd sequence with it, so the check below fails. */
    uint64_t words[kStampBytes / 8];
    for (size_t i = 0; i < kStampBytes / 8; ++i)
        words[i] = g_stamp.words[i].load(std::memory_order_acquire);
    if (g_stamp.sequence.load(std::memory_order_relaxed) != *seen) return false;
    std::memcpy(text, words, kStampBytes);
    return true;
}

/* Publishes `text` as the stamp of `now`, unless another thread published
 * since `seen` or is publishing. */
void publish_stamp(std::time_t now, uint64_t seen, const char *text) {
    if ((seen & 1u) != 0 ||
        !g_stamp.sequence.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire))
        return;
    uint64_t words[kStampBytes / 8];
    std::memcpy(words, text, kStampBytes);
    g_stamp.second.store(now, std::memory_order_release);
    for (size_t i = 0; i < kStampBytes / 8; ++i)
        g_stamp.words[i].store(words[i], std::memory_order_release);
    g_stamp.sequence.store(seen + 2, std::memory_order_release);
}

/* A fork in the middle of another thread's publication leaves the child an
 * odd sequence that nobody will make even: the child starts with no stamp
 * and an even sequence. */
void forget_stamp_in_child() {
    g_stamp.second.store(-1, std::memory_order_relaxed);
    uint64_t sequence = g_stamp.sequence.load(std::memory_order_relaxed);
    g_stamp.sequence.store((sequence | 1u) + 1, std::memory_order_relaxed);
}

void put_stamp(std::time_t now, char *line, size_t *used) {
    char text[kStampBytes] = {0};
    uint64_t seen = 0;
    if (!read_stamp(now, &seen, text)) {
        struct tm local;
        bool converted;
        {
            /* localtime_r may read the zone file, and a thread cancelled
             * there would leave the lock taken. */
            NoCancel no_cancel;
            std::lock_guard<SpinLock> hold(g_localtime_lock);
            converted = localtime_r(&now, &local) != nullptr;
        }
        size_t formatted = 0;
        if (converted) formatted = std::strftime(text, sizeof text, "%Y-%m-%d:%H:%M:%S: ", &local);
        if (formatted > 0)
            publish_stamp(now, seen, text);
        else
            text[0] = '\0'; /* what strftime left is undefined */
    }
    size_t length = strnlen(text, sizeof text);
    std::memcpy(line, text, length);
    *used = length;
}

/* ---------------------------------------------------------------------------
 * Formatting. The format's own text is copied; each conversion is formatted
 * on its own, and what %s and %c bring is escaped. */

constexpr size_t kLineRoom = TRACE_LINE_BYTES - 1; /* characters before the line feed */

struct Line {
    char text[TRACE_LINE_BYTES + 1]; /* the characters, the line feed, a spare zero */
    size_t used;
    bool full; /* an escape was cut: nothing more goes in */
};

size_t room(const Line &line) { return line.full ? 0 : kLineRoom - line.used; }

void put_raw(Line *line, const char *bytes, size_t count) {
    size_t take = count < room(*line) ? count : room(*line);
    std::memcpy(line->text + line->used, bytes, take);
    line->used += take;
}

/* Appends `count` bytes with control bytes escaped; an escape that does not
 * fit whole ends the line there. */
void put_escaped(Line *line, const char *bytes, size_t count) {
    static const char kHex[] = "0123456789abcdef";
    size_t i = 0;
    while (i < count) {
        size_t plain = i;
        while (plain < count && static_cast<unsigned char>(bytes[plain]) >= 0x20 &&
               static_cast<unsigned char>(bytes[plain]) != 0x7f)
            ++plain;
        put_raw(line, bytes + i, plain - i);
        if (plain == count || room(*line) == 0) return;
        unsigned char c = static_cast<unsigned char>(bytes[plain]);
        char escape[4] = {'\\', 0, 0, 0};
        size_t length = 2;
        if (c == '\n') {
            escape[1] = 'n';
        } else if (c == '\r') {
            escape[1] = 'r';
        } else if (c == '\t') {
            escape[1] = 't';
        } else {
            escape[1] = 'x';
            escape[2] = kHex[c >> 4];
            escape[3] = kHex[c & 0xf];
            length = 4;
        }
        if (room(*line) < length) {
            line->full = true;
            return;
        }
        put_raw(line, escape, length);
        i = plain + 1;
    }
}

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif

/* One conversion whose output holds no control bytes (numbers, pointers). */
template <typename T>
void put_converted(Line *line, const char *spec, T value) {
    int wanted = std::snprintf(line->text + line->used, room(*line) + 1, spec, value);
    if (wanted > 0) {
        size_t take = static_cast<size_t>(wanted);
        line->used += take < room(*line) ? take : room(*line);
    }
}

/* One %s or %c conversion with flags, width or precision: formatted apart,
 * then escaped. Escaping only lengthens, so the room is all that is needed. */
template <typename T>
void put_converted_text(Line *line, const char *spec, T value) {
    char scratch[TRACE_LINE_BYTES];
    size_t size = room(*line) + 1;
    int wanted = std::snprintf(scratch, size, spec, value);
    if (wanted > 0) {
        size_t take = static_cast<size_t>(wanted);
        put_escaped(line, scratch, take < size - 1 ? take : size - 1);
    }
}

#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

bool append_char(char *spec, size_t *length, size_t size, char c) {
    if (*length + 1 >= size) return false;
    spec[(*length)++] = c;
    spec[*length] = '\0';
    return true;
}

bool append_number(char *spec, size_t *length, size_t size, long value) {
    char digits[24];
    int count = std::snprintf(digits, sizeof digits, "%ld", value);
    for (int i = 0; i < count; ++i)
        if (!append_char(spec, length, size, digits[i])) return false;
    return true;
}

/* Formats `format` with `args` after what the line holds. A conversion it
 * does not know ends the interpretation: the rest of the format is copied. */
void put_message(Line *line, const char *format, va_list args) {
    const char *p = format;
    while (*p != '\0') {
        const char *percent = std::strchr(p, '%');
        if (percent == nullptr) {
            put_raw(line, p, std::strlen(p));
            return;
        }
        put_raw(line, p, static_cast<size_t>(percent - p));
        p = percent + 1;
        if (*p == '%') {
            put_raw(line, "%", 1);
            ++p;
            continue;
        }
        if (*p == 's') { /* the common case, straight from the argument */
            const char *text = va_arg(args, const char *);
            if (text == nullptr) text = "(null)";
            put_escaped(line, text, strnlen(text, room(*line)));
            ++p;
            continue;
        }

        /* The conversion rebuilt with '*' resolved: flags, width, precision,
         * length, conversion. */
        char spec[64] = "%";
        size_t length = 1;
        bool ok = true;
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr)
            ok = append_char(spec, &length, sizeof spec, *p++) && ok;
        if (*p == '*') {
            long width = va_arg(args, int);
            if (width < 0) {
                ok = ok && append_char(spec, &length, sizeof spec, '-');
                width = -width;
            }
            ok = ok && append_number(spec, &length, sizeof spec, width);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') ok = append_char(spec, &length, sizeof spec, *p++) && ok;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(args, int);
                if (precision >= 0) {
                    ok = ok && append_char(spec, &length, sizeof spec, '.');
                    ok = ok && append_number(spec, &length, sizeof spec, precision);
                }
                ++p;
            } else {
                ok = ok && append_char(spec, &length, sizeof spec, '.');
                while (*p >= '0' && *p <= '9')
                    ok = append_char(spec, &length, sizeof spec, *p++) && ok;
            }
        }
        char size_mod[3] = {0, 0, 0};
        if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
            size_mod[0] = p[0];
            size_mod[1] = p[1];
            p += 2;
        } else if (*p != '\0' && std::strchr("hljztL", *p) != nullptr) {
            size_mod[0] = *p++;
        }
        for (const char *m = size_mod; *m != '\0'; ++m)
            ok = ok && append_char(spec, &length, sizeof spec, *m);
        char conversion = *p;
        ok = ok && conversion != '\0' && append_char(spec, &length, sizeof spec, conversion);
        if (!ok) {
            put_raw(line, percent, std::strlen(percent));
            return;
        }
        ++p;

        const char m = size_mod[0];
        const bool twice = size_mod[1] != '\0';
        switch (conversion) {
            case 'd':
            case 'i':
                if (m == 'l' && twice)
                    put_converted(line, spec, va_arg(args, long long));
                else if (m == 'l')
                    put_converted(line, spec, va_arg(args, long));
                else if (m == 'j')
                    put_converted(line, spec, va_arg(args, intmax_t));
                else if (m == 'z')
                    put_converted(line, spec, va_arg(args, ssize_t));
                else if (m == 't')
                    put_converted(line, spec, va_arg(args, ptrdiff_t));
                else
                    put_converted(line, spec, va_arg(args, int)); /* hh, h: promoted */
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (m == 'l' && twice)
                    put_converted(line, spec, va_arg(args, unsigned long long));
                else if (m == 'l')
                    put_converted(line, spec, va_arg(args, unsigned long));
                else if (m == 'j')
                    put_converted(line, spec, va_arg(args, uintmax_t));
                else if (m == 'z')
                    put_converted(line, spec, va_arg(args, size_t));
                else if (m == 't')
                    put_converted(line, spec, va_arg(args, ptrdiff_t));
                else
                    put_converted(line, spec, va_arg(args, unsigned int));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (m == 'L')
                    put_converted(line, spec, va_arg(args, long double));
                else
                    put_converted(line, spec, va_arg(args, double));
                break;
            case 'p':
                put_converted(line, spec, va_arg(args, void *));
                break;
            case 'c':
                if (m == 'l')
                    put_converted_text(line, spec, va_arg(args, wint_t));
                else
                    put_converted_text(line, spec, va_arg(args, int));
                break;
            case 's':
                if (m == 'l') {
                    put_converted_text(line, spec, va_arg(args, const wchar_t *));
                } else {
                    const char *text = va_arg(args, const char *);
                    put_converted_text(line, spec, text != nullptr ? text : "(null)");
                }
                break;
            case 'n':
                (void)va_arg(args, void *); /* counts nothing into the caller's memory */
                break;
            default:
                put_raw(line, percent, std::strlen(percent));
                return;
        }
    }
}

} /* namespace */

void trace_open(const char *path) {
    if (path == nullptr) return;
    NoCancel no_cancel;
    std::lock_guard<SpinLock> lock(g_trace.writer_lock);
    if (g_trace.fd.load(std::memory_order_relaxed) >= 0) return;
    char *copy = absolute_copy(path);
    if (copy == nullptr) return;
    struct stat st;
    int fd = open_regular(copy, O_CREAT, 0640, &st);
    if (fd < 0) {
        adapter_free(copy);
        return;
    }
    g_trace.path = copy;
    g_trace.device = st.st_dev;
    g_trace.inode = st.st_ino;
    g_trace.mid_line = ends_mid_line(copy, fd);
    g_trace.checked_second = std::time(nullptr);
    /* Once per process: the descriptor, once set, stays. The first batch
     * has epoch 1, so that no line counts as written before it is. */
    Batch *first = &g_trace.batches[0];
    first->epoch.store(1, std::memory_order_relaxed);
    first->state.store(0, std::memory_order_relaxed);
    g_trace.current.store(first, std::memory_order_relaxed);
    (void)pthread_atfork(hold_for_fork, release_in_parent, release_in_child);
    g_trace.fd.store(fd, std::memory_order_release); /* publishes the batches */
}

int trace_is_open(void) { return g_trace.fd.load(std::memory_order_acquire) >= 0 ? 1 : 0; }

const char *trace_text(const char *text) { return text != nullptr ? text : "(null)"; }

void trace_write(const char *format, ...) {
    if (format == nullptr || g_trace.fd.load(std::memory_order_acquire) < 0) return;

    std::time_t now = std::time(nullptr);
    Line line;
    line.full = false;
    put_stamp(now, line.text, &line.used);
    va_list args;
    va_start(args, format);
    put_message(&line, format, args);
    va_end(args);
    line.text[line.used] = '\n';

    emit_line(now, line.text, line.used + 1);
}
