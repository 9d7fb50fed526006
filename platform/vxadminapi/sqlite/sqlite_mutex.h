/*
 * Mutexes for SQLite that spin briefly before they sleep.
 *
 * Every read transaction takes a mutex shared by all connections of the
 * process to one file (the WAL index's), for a few hundred nanoseconds,
 * or for an fcntl(2) call when the process's first reader arrives. SQLite's
 * own mutexes sleep in the kernel at the first conflict, and the sleeper
 * is woken later than the lock came free, far later on a virtual machine.
 * With a handful of threads that sleeping costs more throughput than the
 * lock itself. These are glibc's adaptive mutexes (common/wait/tavrel_wait.h),
 * which spin a self-tuned while first: a hand-made spin on a flag of the
 * holder's, which these mutexes had before, gave no more sessions.
 *
 * sqlite_mutex_methods: the methods for sqlite3_config(SQLITE_CONFIG_MUTEX).
 * They must be installed before SQLite starts, and then serve every SQLite
 * user of the process; SQLite's contract for each method is kept (fast and
 * recursive mutexes, the static ones, try, held). Thread-safe once
 * installed, as SQLite requires.
 */
#ifndef VXADMIN_SQLITE_MUTEX_H
#define VXADMIN_SQLITE_MUTEX_H

#include <sqlite3.h>

const sqlite3_mutex_methods *sqlite_mutex_methods(void);

#endif /* VXADMIN_SQLITE_MUTEX_H */
