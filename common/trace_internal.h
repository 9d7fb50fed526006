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
 * The lock below is used by all three; it waits as tavrel_wait.h says. Nothing
 * here allocates.
 */
#ifndef TAVREL_TRACE_INTERNAL_H
#define TAVREL_TRACE_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tavrel_wait.h"
#include "trace.h"

namespace trace_internal {

/* What the trace's waits sleep on when they last (tavrel_wait::Backoff);
 * one for the whole trace, in trace_writer.cpp. */
tavrel_wait::Progress *progress();

/* A step that a waiting thread may be waiting for (a batch written, a lock
 * let go) was made: wakes whoever sleeps in a long wait. */
inline void made_progress() { progress()->made(); }

/* The trace's locks (the writer's, the time stamp's): each is held for a
 * copy or one write(2), and a thread waiting for the writer's lock may also
 * be waiting in a Backoff for its line to be written, so letting go counts
 * as a step made. glibc's adaptive mutex: a lock that only spun (then
 * yielded, then slept until a step) wrote no more lines a second from 8
 * threads (bench_trace). */
class TraceLock {
  public:
    bool try_lock() { return lock_.try_lock(); }
    void lock() { lock_.lock(); }
    void unlock() {
        lock_.unlock();
        made_progress();
    }

  private:
    tavrel_wait::AdaptiveLock lock_;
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
