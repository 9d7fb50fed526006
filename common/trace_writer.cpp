/*
 * The trace's one writer: finished lines (trace_format.cpp) are queued in
 * batches without a lock and written to the file (trace_file.cpp) by one
 * thread at a time, and trace_write returns once its line is in the file.
 * Holds the exports trace_open, trace_write and trace_is_open; see trace.h
 * for what they promise. Nothing here allocates.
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
 * for that write (tavrel_wait::Backoff), then becomes the writer itself if its line
 * is still pending; a writer whose own line is written writes on while
 * more lines arrive, a bounded number of batches (kMoreBatches).
 *
 * Only the writer touches the descriptor, so the writer also follows the
 * path (once a second) and swaps the descriptor, with nothing else to wait
 * for. Lines are written in the order of their batches, and within a batch
 * in the order of their reservations.
 *
 * fork(2) takes writer_lock (see hold_for_fork), so that a child never
 * starts with a lock that another thread of its parent held.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "trace_internal.h"

namespace trace_internal {
namespace {

tavrel_wait::Progress g_progress;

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
struct Writer {
    alignas(64) std::atomic<bool> open{false}; /* a trace file is open */

    alignas(64) std::atomic<uint64_t> written{0}; /* every batch up to this epoch is in the file */

    alignas(64) std::atomic<Batch *> current{nullptr}; /* takes lines; set by the writer */

    alignas(64) TraceLock writer_lock; /* the writer; guards the batches and the file */
    Batch batches[2];
};

Writer g_trace;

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
    tavrel_wait::Backoff backoff(&g_progress);
    while (full->copied.load(std::memory_order_acquire) != reserved) backoff.wait();
    if (reserved > 0) {
        file_follow(now);
        file_write(full->bytes, static_cast<size_t>(reserved));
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
            tavrel_wait::cpu_relax();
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
        std::lock_guard<TraceLock> writer(g_trace.writer_lock);
        write_pending(now);
    }

    tavrel_wait::Backoff backoff(&g_progress);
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

/* fork(2) while another thread holds the writer's lock would leave the
 * child with a lock nobody releases: it is taken around the fork, with the
 * lock around localtime_r. The child drops the lines still pending, which
 * belong to its parent's threads and are the parent's to write; a copy
 * that one of them was making into the batch is gone with that thread, so
 * the child empties the batch rather than wait for it. */
void hold_for_fork() {
    g_trace.writer_lock.lock();
    stamp_hold_for_fork();
}
void release_in_parent() {
    stamp_release_in_parent();
    g_trace.writer_lock.unlock();
}

void release_in_child() {
    Batch *batch = g_trace.current.load(std::memory_order_relaxed);
    batch->copied.store(0, std::memory_order_relaxed);
    batch->state.store(0, std::memory_order_relaxed);
    g_trace.written.store(batch->epoch.load(std::memory_order_relaxed) - 1,
                          std::memory_order_relaxed);
    stamp_release_in_child();
    g_trace.writer_lock.unlock();
}

} /* namespace */

tavrel_wait::Progress *progress() { return &g_progress; }

} /* namespace trace_internal */

using namespace trace_internal;

void trace_open(const char *path) {
    if (path == nullptr) return;
    NoCancel no_cancel;
    std::lock_guard<TraceLock> lock(g_trace.writer_lock);
    if (g_trace.open.load(std::memory_order_relaxed)) return;
    if (!file_open(path)) return;
    /* Once per process: the file, once open, stays. The first batch has
     * epoch 1, so that no line counts as written before it is. */
    Batch *first = &g_trace.batches[0];
    first->epoch.store(1, std::memory_order_relaxed);
    first->state.store(0, std::memory_order_relaxed);
    g_trace.current.store(first, std::memory_order_relaxed);
    (void)pthread_atfork(hold_for_fork, release_in_parent, release_in_child);
    g_trace.open.store(true, std::memory_order_release); /* publishes the batches */
}

int trace_is_open(void) { return g_trace.open.load(std::memory_order_acquire) ? 1 : 0; }

void trace_write(const char *format, ...) {
    if (format == nullptr || !g_trace.open.load(std::memory_order_acquire)) return;

    std::time_t now = std::time(nullptr);
    Line line;
    va_list args;
    va_start(args, format);
    format_line(&line, now, format, args);
    va_end(args);

    emit_line(now, line.text, line.used);
}
