/*
 * The registry connections of the process to one file, shared by every
 * session on that file.
 *
 * Each session opens one connection, proves its administrator with it and
 * then hands it to the group of its file. A call borrows a connection of
 * the group that is free: the one the calling thread had last, when it is
 * free, else the session's own, else any. Contexts move between threads
 * (a pool lends whichever is free), and a connection that moved with its
 * context would find its page cache and prepared statements in another
 * core's caches; one that stays with a thread finds them where it left them.
 *
 *  - Ownership: the group owns the connections handed to it, as many as the
 *    sessions that joined it, and closes them all when its last session
 *    leaves. A session is one member until it leaves.
 *  - Exclusion: a borrowed connection is the borrower's until it is given
 *    back. When every connection is out (two threads on one session at
 *    once), a call takes the session's own connection anyway: the handle's
 *    own lock serialises the calls on it, as it always has, so the busy
 *    marks here only steer calls apart and never guard anything.
 *  - Identity: a group holds connections to one file only (regstore_same_file);
 *    a session on a file put in the place of another starts a group of its
 *    own. Each connection still checks before every call that its file is
 *    still there (registry_store.h).
 *  - Read lock: after its calls the group keeps a read lock on its file
 *    (regstore_hold_read_lock), so that the read transactions of its calls
 *    need no system calls to take and drop SQLite's WAL read lock (see
 *    registry_store.h). A call takes it; from then on a thread of the
 *    library's own (the keeper, one for the process) renews it every 100 ms
 *    with a checkpoint in between, whether calls come or not, so that the
 *    WAL starts over and stays small however the file is written; after
 *    10 s without a call the keeper lets go of it, and the next call takes
 *    it again. It goes with the last session; a file outside WAL mode gets
 *    none (retried every 10 s), nor does any file when
 *    ZNADMIN_SQLITE_READ_LOCK=0 or when the keeper cannot be started. The
 *    keeper is stopped when the library is unloaded.
 *  - Snapshots: with ZNADMIN_SNAPSHOT_MS set, and while the read lock is
 *    held, a connection keeps a read's snapshot for that long to serve the
 *    calls that follow (regstore_set_snapshot_window); at each round the
 *    keeper ends those that no call followed, and it takes the window back
 *    when it pauses the lock or loses it.
 *  - Threads: every function may be called from any thread at any time,
 *    except that a session must not leave while one of its calls runs.
 *  - Memory: a group is one allocation; when it cannot be made, or holds
 *    kSharedSlots connections already, the session keeps its connection to
 *    itself (shared_file_join returns NULL) and works as before.
 */
#ifndef VXADMIN_SHARED_CONNECTIONS_H
#define VXADMIN_SHARED_CONNECTIONS_H

#include <stdint.h>

#include "registry_store.h"

namespace vxadmin {

struct SharedFile;

constexpr uint32_t kSharedSlots = 256;

/* Hands `store` to its file's group (made at the first session) and
 * returns the group, with the store's slot in *slot. NULL: `store` stays
 * the caller's. */
SharedFile *shared_file_join(regstore *store, uint32_t *slot);

/* A session leaves; the last one closes every connection of the group and
 * frees it. */
void shared_file_leave(SharedFile *file);

/* A connection for one call; give it back with shared_file_give_back and
 * the same *token. Giving back takes the read lock when it is due (one
 * thread at a time; the others go on). */
regstore *shared_file_borrow(SharedFile *file, uint32_t own, uint32_t *token);
void shared_file_give_back(SharedFile *file, uint32_t token);

} /* namespace vxadmin */

#endif /* VXADMIN_SHARED_CONNECTIONS_H */
