/*
 * The directory cache: the directory storage's answers (a user and its
 * state, its groups, its stored credentials) kept in the process for the
 * time ZNADMIN_LDAP_CACHE_SECONDS sets, as the directory clients operators
 * know keep them. Off unless that variable is set above 0: without it
 * nothing here holds anything and every call asks the server.
 *
 * What it promises
 *  - A fresh answer is given without asking the server, whether the server
 *    answers or not; so while every server is out, the users looked up
 *    lately go on being answered until their entries expire, and then the
 *    calls fail as they do without the cache. A change made in the
 *    directory by anything else (a suspension, a group, a credential) is
 *    seen within the time set, never later.
 *  - A write made through this library, on any session of the process,
 *    drops what it changes before it returns, so the next call sees the
 *    directory. An answer read from the server while such a write ran is
 *    not kept (a generation number, taken before the read, must not have
 *    moved when the answer is stored).
 *  - The password of a registry user is never read by the storage, so it is
 *    never here. A stored credential's password is an answer the host asks
 *    for itself: it is kept in memory only, for the time set at most, and
 *    wiped before its memory is released.
 *
 * Scope: answers are kept apart by the session's registry URL, domain,
 * administrator and mapping file (a scope), so contexts on other
 * directories, domains or layouts never see each other's answers. A session
 * opened with the cache on carries its scope beside its operations
 * (cache_session_ops); a session without one reads and stores nothing
 * here, though its writes still drop what they change.
 *
 * Conventions
 *  - Thread-safe: entries live in shards, each under a mutex of its own;
 *    what goes in and out is copied, so nothing handed out is shared.
 *  - Bounded: kMaxEntries entries (one per user and scope) and kMaxBytes of
 *    answers at most, each shard holding its share; past either, the
 *    shard's entry stored longest ago goes.
 *  - Out of memory means "not kept" or "not found": the call then asks the
 *    server. Texts handed out come from malloc. Nothing throws.
 */
#ifndef VXADMINAPI_LDAP_CACHE_H
#define VXADMINAPI_LDAP_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "storage.h"

namespace vxadmin {
namespace directory {

constexpr long kMaxCacheSeconds = 86400;
constexpr size_t kMaxEntries = 16384;
constexpr size_t kMaxBytes = 64u << 20;
/* Single credentials kept per user beside the user's whole list. */
constexpr size_t kSinglesPerUser = 8;

/* ZNADMIN_LDAP_CACHE_SECONDS (0 to kMaxCacheSeconds; unset: 0, off) into
 * *seconds; false with *message naming the variable when out of range
 * (ldap_settings.cpp). */
bool read_cache_seconds(long *seconds, char **message);

struct CacheScope;

/* The operations of a session with the cache on: a copy of `ops` that
 * carries the scope of (url, admin, domain, ZNADMIN_LDAP_CONFIG), from
 * malloc; released by cache_release_ops. NULL when out of memory or when
 * the process holds the most scopes it keeps (the session then runs
 * without the cache). */
const StorageOps *cache_session_ops(const StorageOps *ops, const char *url, const char *admin_id,
                                    const char *domain, long seconds);
void cache_release_ops(const StorageOps *ops);
/* The scope of a session's operations, or NULL when its cache is off. */
CacheScope *cache_scope(const Storage *session, const StorageOps *plain);
/* The scope of operations made by cache_session_ops. */
CacheScope *cache_ops_scope(const StorageOps *ops);

/* ------------------------------------------------------------ offline */

/* A context of a scope may be made while no server answers, with the
 * administrator's password that a server last took for that scope, while
 * an answer stored for the scope may still be fresh: it answers from the
 * cache alone (ldap_cache_offline.cpp). The scope keeps
 * only a keyed hash of the password (HMAC-SHA-256 under a key drawn at
 * random for the process), never the password. */
constexpr size_t kVerifierBytes = 32;
void cache_set_verifier(CacheScope *scope, const unsigned char *verifier);
bool cache_verifier_matches(CacheScope *scope, const unsigned char *verifier);
/* After a session of `ops` (from cache_session_ops) bound with
 * `admin_pw`. */
void cache_admin_bound(const StorageOps *ops, const char *admin_pw);
/* A session of `ops` without a connection, broken from the start, when the
 * scope's administrator password is `admin_pw`; false otherwise. */
bool cache_open_offline(const StorageOps *ops, const char *url, const char *domain,
                        const char *admin_pw, Storage **storage);

/* Taken before asking the server; an answer is stored only when no write
 * has run since (see above). */
uint64_t cache_generation();
/* The entries and bytes of answers kept now. */
void cache_usage(size_t *entries, size_t *bytes);

/* ------------------------------------------------------------ answers */

/* Each get copies a fresh answer out and returns true (the user's also
 * with *age_ms, when not NULL, how old it is); false when there is none. */
bool cache_get_user(CacheScope *scope, const char *name, int *valid, char **note, int64_t *age_ms);
void cache_put_user(CacheScope *scope, uint64_t generation, const char *name, int valid,
                    const char *note);

bool cache_get_groups(CacheScope *scope, const char *name, char ***names, size_t *count);
void cache_put_groups(CacheScope *scope, uint64_t generation, const char *name, char *const *names,
                      size_t count);

/* One credential: from the user's fresh list when there is one, else from
 * the credentials fetched one by one. A fresh list without it answers
 * *found false (no such credential) with true. */
bool cache_get_credential(CacheScope *scope, const char *user, const char *resource_id,
                          int resource_type, regstore_credential *credential, bool *found);
void cache_put_credential(CacheScope *scope, uint64_t generation, const char *user,
                          const regstore_credential *credential);

bool cache_get_credentials(CacheScope *scope, const char *user, regstore_credential **list,
                           size_t *count);
void cache_put_credentials(CacheScope *scope, uint64_t generation, const char *user,
                           const regstore_credential *list, size_t count);

/* ------------------------------------------------------------ writes */

/* Everything kept about the user, in every scope. */
void cache_drop_user(const char *name);
/* The user's credentials, in every scope. */
void cache_drop_credentials(const char *name);
/* Every user's groups, in every scope (a group or membership changed, which
 * with nesting may reach any user). */
void cache_drop_groups();

/* The administration writes of ldap_admin.h, each dropping what it changes
 * (ldap_cache_admin.cpp). */
extern const StorageAdminOps kCachedAdminOps;

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_CACHE_H */
