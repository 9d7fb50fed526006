/*
 * What the three parts of the trace share, for them alone:
 *  - trace_format.cpp builds a line (time stamp, message, escapes) in a
 *    buffer of the caller's; it touches no file;
 *  - trace_writer.cpp queues finished lines in batches and writes them, one
 *    thread at a time (the writer, holding the writer's lock); it holds the
 *    exports trace_open, trace_write and trace_is_open;
 *  - trace_file.cpp is the file itself: which file the trace may take, its
 *    opening, following its path and writing whole lines to it. Every call
 *    into it is made by the writer, under the writer's lock, except
 *    trace_refusal, which only looks.
 *
 * The waiting helpers below are used by all three: nothing here allocates,
 * and nothing blocks in the kernel except Backoff after a long wait.
 */
#ifndef TAVREL_TRACE_INTERNAL_H
#define TAVREL_TRACE_INTERNAL_H

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "trace.h"

namespace trace_internal {

/* A pause for the core while spinning on another thread's work. */
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* A step that a waiting thread may be waiting for (a batch written, a lock
 * let go) was made: wakes whoever sleeps in a long wait (Backoff). */
void made_progress();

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
            sleep_until_progress();
        }
        if (rounds_ < 1u << 30) ++rounds_;
    }

  private:
    static void sleep_until_progress();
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

/* The writer's turn holds writer_lock across calls that are cancellation
 * points (write, open, close): a host thread cancelled there would leave
 * the lock taken and every later line waiting. A thread waiting for its
 * line sleeps (a futex wait, another cancellation point): cancelled there,
 * it would leave its line queued with nobody to write it until some later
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

/* ---------------------------------------------------------------------------
 * The line (trace_format.cpp). */

constexpr size_t kLineRoom = TRACE_LINE_BYTES - 1; /* characters before the line feed */

struct Line {
    char text[TRACE_LINE_BYTES + 1]; /* the characters, the line feed, a spare zero */
    size_t used;
    bool full; /* an escape was cut: nothing more goes in */
};

/* The whole line of `format` and `args` at time `now`, its line feed
 * included (line->used counts it). */
void format_line(Line *line, std::time_t now, const char *format, va_list args);

/* fork(2): the time stamp's lock is held around the fork (see
 * trace_format.cpp); the child also forgets a stamp that another thread
 * was publishing. */
void stamp_hold_for_fork();
void stamp_release_in_parent();
void stamp_release_in_child();

/* ---------------------------------------------------------------------------
 * The file (trace_file.cpp); all under the writer's lock. */

/* Opens `path` as the trace file; false leaves the trace off. */
bool file_open(const char *path);

/* Once a second (`now` tells): when the path no longer names the file
 * being written to, moves to the file under the path. */
void file_follow(std::time_t now);

/* Writes `count` bytes of whole lines to the file, whole lines or none. */
void file_write(const char *bytes, size_t count);

} /* namespace trace_internal */

#endif /* TAVREL_TRACE_INTERNAL_H */
