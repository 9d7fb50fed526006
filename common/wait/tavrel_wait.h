/*
 * How a thread of this project waits for another, in one place: the trace,
 * libvxpthread.so's mutex and the registry's mutexes for SQLite wait only
 * through what is here. Header only (no state, no run-time link), so that
 * each library compiles its own copy and none depends on another.
 *
 * Which wait where, as measured with bench_wait, bench_pool, bench_scaling
 * and bench_trace (doc/bench.md, "Waiting"):
 *  - a lock is glibc's adaptive mutex (TAVREL_ADAPTIVE_MUTEX_INITIALIZER,
 *    init_adaptive_mutex, AdaptiveLock), which spins a self-tuned while
 *    before it sleeps: the trace's locks and the registry's mutexes for
 *    SQLite. The hand-made spins they had (spin, yield, sleep; a spin on a
 *    flag of the holder's) gave no more lines or sessions a second;
 *  - but the pool's mutex in libvxpthread.so tries again after growing
 *    pauses (try_with_growing_pauses), then sleeps: with the adaptive
 *    mutex there, the host's sessions from 8 and 16 threads were about a
 *    sixth fewer;
 *  - waiting for another thread's step, not for a lock (the trace's lines
 *    waiting to be written), is Backoff: no mutex does that.
 *
 * Nothing here allocates; only Backoff's third step and a mutex's own
 * sleep block in the kernel. Any thread.
 */
#ifndef TAVREL_WAIT_H
#define TAVREL_WAIT_H

#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tavrel_wait {

/* A pause for the core while spinning on another thread's work. */
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* A mutex of glibc's adaptive kind where the C library has one, else of
 * the default kind: as a static initialiser, and made at run time. */
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#define TAVREL_ADAPTIVE_MUTEX_INITIALIZER PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#else
#define TAVREL_ADAPTIVE_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif

/* `mutex` made as the adaptive kind (or the default one); pthread's own
 * result. */
inline int init_adaptive_mutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
#ifdef PTHREAD_MUTEX_ADAPTIVE_NP
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

/* An adaptive mutex for std::lock_guard, ready at static initialisation
 * (no constructor runs), never destroyed: for locks that live as long as
 * the process. */
class AdaptiveLock {
  public:
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void lock() { (void)pthread_mutex_lock(&mutex_); }
    void unlock() { (void)pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = TAVREL_ADAPTIVE_MUTEX_INITIALIZER;
};

/* Tries try_lock() at once and again after 1, 2, 4 ... `most` pauses: the
 * pauses grow so that the waiters do not keep taking the lock's cache line
 * from its holder. True when a try took the lock. */
template <typename TryLock>
inline bool try_with_growing_pauses(TryLock try_lock, int most) {
    if (try_lock()) return true;
    for (int pauses = 1; pauses <= most; pauses *= 2) {
        for (int i = 0; i < pauses; ++i) cpu_relax();
        if (try_lock()) return true;
    }
    return false;
}

/* What a long wait sleeps on: every step that a waiting thread may be
 * waiting for calls made(), which wakes the sleepers when there are any.
 * A futex word, so 32 bits; each on a cache line of its own. */
struct Progress {
    alignas(64) std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> sleepers{0};

    void made() {
        count.fetch_add(1, std::memory_order_release);
        if (sleepers.load(std::memory_order_seq_cst) != 0)
            syscall(SYS_futex, &count, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    /* Until the next step, at most 10 ms (a step made between the caller's
     * look and this sleep is caught by the timeout at worst). */
    void sleep_until_made() {
        uint32_t seen = count.load(std::memory_order_acquire);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        struct timespec most = {0, 10 * 1000 * 1000};
        syscall(SYS_futex, &count, FUTEX_WAIT_PRIVATE, seen, &most, nullptr, 0);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
};

/* Waiting for another thread's step, in three steps: the work waited for
 * (a copy of a line, one write(2)) takes microseconds, so a waiting thread
 * first spins, then yields its core, and only when that has gone on for
 * long (a writer stalled on a full or slow disk) sleeps until the next step
 * is made, at most 10 ms at a time: 64 threads that slept 50 us between
 * looks used three cores behind a write stalled for 10 s. */
class Backoff {
  public:
    explicit Backoff(Progress *progress) : progress_(progress) {}

    void wait() {
        if (rounds_ < kSpins) {
            cpu_relax();
        } else if (rounds_ < kSpins + kYields) {
            sched_yield();
        } else {
            progress_->sleep_until_made();
        }
        if (rounds_ < 1u << 30) ++rounds_;
    }

  private:
    static constexpr unsigned kSpins = 256;
    static constexpr unsigned kYields = 2048;
    Progress *progress_;
    unsigned rounds_ = 0;
};

} /* namespace tavrel_wait */

#endif /* TAVREL_WAIT_H */
