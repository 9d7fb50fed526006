/*
 * The directory cache (ldap_cache.h): scopes, and the entries of users in
 * shards, each shard a hash table under its own mutex with its entries in
 * the order they were last stored, so the oldest goes first when a bound is
 * reached. An entry holds one user's answers of one scope, each part with
 * the time it was read and the generation it was read under.
 */
#include "ldap_cache.h"
#include "ldap_text.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#include <openssl/crypto.h>

namespace vxadmin {
namespace directory {
namespace {

/* ------------------------------------------------------------ scopes */

/* Distinct (url, admin, domain, mapping) of one process: a host uses one or
 * two; past this, sessions simply run without the cache. */
constexpr size_t kMaxScopes = 64;

} /* namespace */

struct CacheScope {
    uint32_t id;
    int64_t lifetime_ms;
    char *key; /* url, admin, domain and mapping file, for finding it again */
    /* The keyed hash of the administrator's password that the server last
     * took (ldap_cache_offline.cpp); guarded by g_scope_lock. */
    bool verified;
    unsigned char verifier[kVerifierBytes];
    /* When an answer was last stored: a context without a server is made
     * only while one may still be fresh. */
    std::atomic<int64_t> stored_ms;
};

namespace {

std::mutex g_scope_lock;
CacheScope *g_scopes[kMaxScopes];
std::atomic<size_t> g_scope_count{0};

/* A session's operations with its scope beside them: the session holds a
 * pointer to `ops`, the first member, and finds the scope from there. */
struct ScopedOps {
    StorageOps ops;
    CacheScope *scope;
};

CacheScope *intern_scope(const char *key, int64_t lifetime_ms) {
    std::lock_guard<std::mutex> hold(g_scope_lock);
    size_t count = g_scope_count.load();
    for (size_t i = 0; i < count; ++i) {
        if (g_scopes[i]->lifetime_ms == lifetime_ms && strcmp(g_scopes[i]->key, key) == 0) {
            return g_scopes[i];
        }
    }
    if (count == kMaxScopes) return nullptr;
    CacheScope *scope = new (std::nothrow) CacheScope();
    char *copy = strdup(key);
    if (scope == nullptr || copy == nullptr) {
        delete scope;
        free(copy);
        return nullptr;
    }
    scope->stored_ms.store(INT64_MIN / 2);
    scope->id = static_cast<uint32_t>(count);
    scope->lifetime_ms = lifetime_ms;
    scope->key = copy;
    /* Scopes live as long as the process: sessions and entries name them. */
    g_scopes[count] = scope;
    g_scope_count.store(count + 1);
    return scope;
}

/* ------------------------------------------------------------ entries */

constexpr size_t kShards = 16;
constexpr size_t kBuckets = 512;
constexpr size_t kShardEntries = kMaxEntries / kShards;
constexpr size_t kShardBytes = kMaxBytes / kShards;

struct Part {
    bool present;
    int64_t at_ms;  /* when it was read from the server */
    uint64_t stamp; /* the generation it was read under */
};

struct Single {
    Part part;
    regstore_credential credential;
};

struct Entry {
    Entry *chain; /* the next entry of the bucket */
    Entry *older;
    Entry *newer;
    uint64_t hash;
    uint32_t scope;
    char *name;
    size_t bytes;
    Part state;
    int valid;
    char *note;
    Part groups;
    char **group_names;
    size_t group_count;
    Part list;
    regstore_credential *credentials;
    size_t credential_count;
    Single singles[kSinglesPerUser];
    size_t next_single;
};

struct Shard {
    std::mutex lock;
    Entry *buckets[kBuckets];
    Entry *oldest;
    Entry *newest;
    size_t count;
    size_t bytes;
};

Shard g_shards[kShards];
std::atomic<uint64_t> g_generation{1};
/* The generation of the last write that may have changed any user's groups:
 * groups read under an earlier one are not answered. */
std::atomic<uint64_t> g_groups_dropped{0};

/* CLOCK_MONOTONIC in ms, as monotonic_ms(); the cache's test compiles this
 * file in without the connection's files, so it keeps a copy of its own. */
int64_t now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* A name's hash within its scope: the names of two scopes spread apart. */
uint64_t hash_of(uint32_t scope, const char *name) {
    return text_hash(name) ^ (static_cast<uint64_t>(scope) * 0x9E3779B97F4A7C15ull);
}

Shard &shard_of(uint64_t hash) { return g_shards[(hash >> 32) % kShards]; }

size_t text_bytes(const char *text) { return text != nullptr ? strlen(text) + 1 : 0; }

size_t credential_bytes(const regstore_credential &credential) {
    return sizeof credential + text_bytes(credential.user) + text_bytes(credential.resource_id) +
           text_bytes(credential.sso_user) + text_bytes(credential.sso_password);
}

/* Copies every text of `from`; false (nothing left allocated) when out of
 * memory. */
bool copy_credential(const regstore_credential &from, regstore_credential *to) {
    *to = regstore_credential{};
    to->resource_type = from.resource_type;
    to->user = strdup(from.user != nullptr ? from.user : "");
    to->resource_id = strdup(from.resource_id != nullptr ? from.resource_id : "");
    to->sso_user = strdup(from.sso_user != nullptr ? from.sso_user : "");
    to->sso_password = strdup(from.sso_password != nullptr ? from.sso_password : "");
    if (to->user != nullptr && to->resource_id != nullptr && to->sso_user != nullptr &&
        to->sso_password != nullptr) {
        return true;
    }
    regstore_free_credential(to);
    return false;
}

regstore_credential *copy_credentials(const regstore_credential *list, size_t count) {
    if (count == 0) return nullptr;
    regstore_credential *copy =
        static_cast<regstore_credential *>(calloc(count, sizeof(regstore_credential)));
    for (size_t i = 0; copy != nullptr && i < count; ++i) {
        if (!copy_credential(list[i], &copy[i])) {
            regstore_free_credentials(copy, i);
            copy = nullptr;
        }
    }
    return copy;
}

char **copy_names(char *const *names, size_t count) {
    if (count == 0) return nullptr;
    char **copy = static_cast<char **>(calloc(count, sizeof(char *)));
    for (size_t i = 0; copy != nullptr && i < count; ++i) {
        copy[i] = strdup(names[i]);
        if (copy[i] == nullptr) {
            regstore_free_names(copy, i);
            copy = nullptr;
        }
    }
    return copy;
}

size_t names_bytes(char *const *names, size_t count) {
    size_t total = count * sizeof(char *);
    for (size_t i = 0; i < count; ++i) total += text_bytes(names[i]);
    return total;
}

size_t entry_bytes(const Entry &entry) {
    size_t total = sizeof entry + text_bytes(entry.name) + text_bytes(entry.note) +
                   names_bytes(entry.group_names, entry.group_count);
    for (size_t i = 0; i < entry.credential_count; ++i) {
        total += credential_bytes(entry.credentials[i]);
    }
    for (const Single &single : entry.singles) {
        if (single.part.present) total += credential_bytes(single.credential);
    }
    return total;
}

bool fresh(const Part &part, const CacheScope *scope, int64_t now, int64_t *age_ms) {
    if (!part.present || now - part.at_ms >= scope->lifetime_ms) return false;
    if (age_ms != nullptr) *age_ms = now - part.at_ms;
    return true;
}

void clear_credentials(Entry *entry) {
    regstore_free_credentials(entry->credentials, entry->credential_count);
    entry->credentials = nullptr;
    entry->credential_count = 0;
    entry->list = Part{};
    for (Single &single : entry->singles) {
        if (single.part.present) regstore_free_credential(&single.credential);
        single = Single{};
    }
}

void free_entry(Entry *entry) {
    free(entry->name);
    free(entry->note);
    regstore_free_names(entry->group_names, entry->group_count);
    clear_credentials(entry);
    free(entry);
}

Entry *find(Shard &shard, uint32_t scope, uint64_t hash, const char *name) {
    for (Entry *entry = shard.buckets[hash % kBuckets]; entry != nullptr; entry = entry->chain) {
        if (entry->hash == hash && entry->scope == scope && strcmp(entry->name, name) == 0) {
            return entry;
        }
    }
    return nullptr;
}

void unlink_order(Shard &shard, Entry *entry) {
    (entry->older != nullptr ? entry->older->newer : shard.oldest) = entry->newer;
    (entry->newer != nullptr ? entry->newer->older : shard.newest) = entry->older;
    entry->older = entry->newer = nullptr;
}

void link_newest(Shard &shard, Entry *entry) {
    entry->older = shard.newest;
    entry->newer = nullptr;
    (shard.newest != nullptr ? shard.newest->newer : shard.oldest) = entry;
    shard.newest = entry;
}

void remove_entry(Shard &shard, Entry *entry) {
    Entry **link = &shard.buckets[entry->hash % kBuckets];
    while (*link != entry) link = &(*link)->chain;
    *link = entry->chain;
    unlink_order(shard, entry);
    shard.count -= 1;
    shard.bytes -= entry->bytes;
    free_entry(entry);
}

/* The entry of (scope, name), made when missing and moved to the newest
 * place; NULL when out of memory. */
Entry *obtain(Shard &shard, uint32_t scope, uint64_t hash, const char *name) {
    Entry *entry = find(shard, scope, hash, name);
    if (entry != nullptr) {
        unlink_order(shard, entry);
        link_newest(shard, entry);
        return entry;
    }
    entry = static_cast<Entry *>(calloc(1, sizeof(Entry)));
    if (entry == nullptr) return nullptr;
    entry->name = strdup(name);
    if (entry->name == nullptr) {
        free(entry);
        return nullptr;
    }
    entry->hash = hash;
    entry->scope = scope;
    entry->chain = shard.buckets[hash % kBuckets];
    shard.buckets[hash % kBuckets] = entry;
    link_newest(shard, entry);
    entry->bytes = entry_bytes(*entry);
    shard.count += 1;
    shard.bytes += entry->bytes;
    return entry;
}

/* After a part of `entry` changed: its size again, then the oldest entries
 * out while the shard is past a bound (the entry itself too, when it alone
 * is past it). */
void settle(Shard &shard, Entry *entry) {
    size_t bytes = entry_bytes(*entry);
    shard.bytes = shard.bytes - entry->bytes + bytes;
    entry->bytes = bytes;
    while (shard.oldest != nullptr && (shard.count > kShardEntries || shard.bytes > kShardBytes)) {
        remove_entry(shard, shard.oldest);
    }
}

/* Runs `store(entry, part_time)` on the entry of (scope, name) under its
 * shard's lock, unless a write ran since `generation` was taken. */
template <typename Store>
void put(CacheScope *scope, uint64_t generation, const char *name, Store store) {
    uint64_t hash = hash_of(scope->id, name);
    Shard &shard = shard_of(hash);
    std::lock_guard<std::mutex> hold(shard.lock);
    if (g_generation.load() != generation) return;
    Entry *entry = obtain(shard, scope->id, hash, name);
    if (entry == nullptr) return;
    int64_t now = now_ms();
    store(entry, Part{true, now, generation});
    settle(shard, entry);
    scope->stored_ms.store(now, std::memory_order_relaxed);
}

/* Puts `copy` (of `count` items, from malloc) in place of the list that
 * `items`, `used` and `part` name in the entry of (scope, name), freeing
 * the list it replaces with `release`; a copy that put() did not take is
 * freed here. */
template <typename T, typename Release>
void put_list(CacheScope *scope, uint64_t generation, const char *name, T *copy, size_t count,
              T *Entry::*items, size_t Entry::*used, Part Entry::*part, Release release) {
    put(scope, generation, name, [&](Entry *entry, Part stored) {
        release(entry->*items, entry->*used);
        entry->*items = copy;
        entry->*used = count;
        copy = nullptr;
        entry->*part = stored;
    });
    release(copy, copy != nullptr ? count : 0);
}

/* Runs `read(entry, now)` on the entry of (scope, name) under its shard's
 * lock; false when there is none. */
template <typename Read>
bool get(CacheScope *scope, const char *name, Read read) {
    uint64_t hash = hash_of(scope->id, name);
    Shard &shard = shard_of(hash);
    std::lock_guard<std::mutex> hold(shard.lock);
    Entry *entry = find(shard, scope->id, hash, name);
    return entry != nullptr && read(entry, now_ms());
}

/* Runs `change(shard, entry)` on the user's entry in every scope, after
 * moving the generation on so that no answer read before is stored. */
template <typename Change>
void drop(const char *name, Change change) {
    g_generation.fetch_add(1);
    size_t count = g_scope_count.load();
    for (size_t i = 0; i < count; ++i) {
        uint32_t scope = static_cast<uint32_t>(i);
        uint64_t hash = hash_of(scope, name);
        Shard &shard = shard_of(hash);
        std::lock_guard<std::mutex> hold(shard.lock);
        Entry *entry = find(shard, scope, hash, name);
        if (entry != nullptr) change(shard, entry);
    }
}

} /* namespace */

/* ------------------------------------------------------------ scopes */

const StorageOps *cache_session_ops(const StorageOps *ops, const char *url, const char *admin_id,
                                    const char *domain, long seconds) {
    const char *mapping = getenv("ZNADMIN_LDAP_CONFIG");
    if (mapping == nullptr) mapping = "";
    /* Each field after its length, so that no two lists of fields make the
     * same key. */
    char *key = text_printf("%zu:%s%zu:%s%zu:%s%zu:%s", strlen(url), url, strlen(admin_id),
                            admin_id, strlen(domain), domain, strlen(mapping), mapping);
    if (key == nullptr) return nullptr;
    CacheScope *scope = intern_scope(key, static_cast<int64_t>(seconds) * 1000);
    free(key);
    if (scope == nullptr) return nullptr;
    ScopedOps *scoped = static_cast<ScopedOps *>(malloc(sizeof(ScopedOps)));
    if (scoped == nullptr) return nullptr;
    scoped->ops = *ops;
    scoped->scope = scope;
    return &scoped->ops;
}

void cache_release_ops(const StorageOps *ops) {
    free(reinterpret_cast<ScopedOps *>(const_cast<StorageOps *>(ops)));
}

CacheScope *cache_scope(const Storage *session, const StorageOps *plain) {
    if (session->ops == plain) return nullptr;
    return reinterpret_cast<const ScopedOps *>(session->ops)->scope;
}

CacheScope *cache_ops_scope(const StorageOps *ops) {
    return reinterpret_cast<const ScopedOps *>(ops)->scope;
}

void cache_set_verifier(CacheScope *scope, const unsigned char *verifier) {
    std::lock_guard<std::mutex> hold(g_scope_lock);
    memcpy(scope->verifier, verifier, kVerifierBytes);
    scope->verified = true;
}

bool cache_verifier_matches(CacheScope *scope, const unsigned char *verifier) {
    if (now_ms() - scope->stored_ms.load(std::memory_order_relaxed) >= scope->lifetime_ms) {
        return false; /* nothing it could answer */
    }
    std::lock_guard<std::mutex> hold(g_scope_lock);
    return scope->verified && CRYPTO_memcmp(scope->verifier, verifier, kVerifierBytes) == 0;
}

uint64_t cache_generation() { return g_generation.load(); }

void cache_usage(size_t *entries, size_t *bytes) {
    *entries = 0;
    *bytes = 0;
    for (Shard &shard : g_shards) {
        std::lock_guard<std::mutex> hold(shard.lock);
        *entries += shard.count;
        *bytes += shard.bytes;
    }
}

/* ------------------------------------------------------------ answers */

bool cache_get_user(CacheScope *scope, const char *name, int *valid, char **note, int64_t *age_ms) {
    *note = nullptr;
    return get(scope, name, [&](Entry *entry, int64_t now) {
        if (!fresh(entry->state, scope, now, age_ms)) return false;
        if (entry->note != nullptr) {
            *note = strdup(entry->note);
            if (*note == nullptr) return false;
        }
        *valid = entry->valid;
        return true;
    });
}

void cache_put_user(CacheScope *scope, uint64_t generation, const char *name, int valid,
                    const char *note) {
    char *copy = note != nullptr ? strdup(note) : nullptr;
    if (note != nullptr && copy == nullptr) return;
    put(scope, generation, name, [&](Entry *entry, Part part) {
        free(entry->note);
        entry->note = copy;
        copy = nullptr;
        entry->valid = valid;
        entry->state = part;
    });
    free(copy);
}

bool cache_get_groups(CacheScope *scope, const char *name, char ***names, size_t *count) {
    *names = nullptr;
    *count = 0;
    return get(scope, name, [&](Entry *entry, int64_t now) {
        if (!fresh(entry->groups, scope, now, nullptr) ||
            entry->groups.stamp < g_groups_dropped.load()) {
            return false;
        }
        if (entry->group_count == 0) return true;
        *names = copy_names(entry->group_names, entry->group_count);
        if (*names == nullptr) return false;
        *count = entry->group_count;
        return true;
    });
}

void cache_put_groups(CacheScope *scope, uint64_t generation, const char *name, char *const *names,
                      size_t count) {
    char **copy = copy_names(names, count);
    if (count > 0 && copy == nullptr) return;
    put_list(scope, generation, name, copy, count, &Entry::group_names, &Entry::group_count,
             &Entry::groups, regstore_free_names);
}

static bool same_credential(const regstore_credential &credential, const char *resource_id,
                            int resource_type) {
    return credential.resource_type == resource_type &&
           strcmp(credential.resource_id, resource_id) == 0;
}

bool cache_get_credential(CacheScope *scope, const char *user, const char *resource_id,
                          int resource_type, regstore_credential *credential, bool *found) {
    *credential = regstore_credential{};
    *found = false;
    return get(scope, user, [&](Entry *entry, int64_t now) {
        if (fresh(entry->list, scope, now, nullptr)) {
            for (size_t i = 0; i < entry->credential_count; ++i) {
                if (!same_credential(entry->credentials[i], resource_id, resource_type)) continue;
                if (!copy_credential(entry->credentials[i], credential)) return false;
                *found = true;
                return true;
            }
            return true; /* the whole list, and it is not there */
        }
        for (const Single &single : entry->singles) {
            if (!fresh(single.part, scope, now, nullptr) ||
                !same_credential(single.credential, resource_id, resource_type)) {
                continue;
            }
            if (!copy_credential(single.credential, credential)) return false;
            *found = true;
            return true;
        }
        return false;
    });
}

void cache_put_credential(CacheScope *scope, uint64_t generation, const char *user,
                          const regstore_credential *credential) {
    regstore_credential copy;
    if (!copy_credential(*credential, &copy)) return;
    put(scope, generation, user, [&](Entry *entry, Part part) {
        /* The same credential again takes its own place, else the next. */
        Single *place = nullptr;
        for (Single &single : entry->singles) {
            if (single.part.present &&
                same_credential(single.credential, copy.resource_id, copy.resource_type)) {
                place = &single;
            }
        }
        if (place == nullptr) {
            place = &entry->singles[entry->next_single];
            entry->next_single = (entry->next_single + 1) % kSinglesPerUser;
        }
        if (place->part.present) regstore_free_credential(&place->credential);
        place->credential = copy;
        copy = regstore_credential{};
        place->part = part;
    });
    regstore_free_credential(&copy);
}

bool cache_get_credentials(CacheScope *scope, const char *user, regstore_credential **list,
                           size_t *count) {
    *list = nullptr;
    *count = 0;
    return get(scope, user, [&](Entry *entry, int64_t now) {
        if (!fresh(entry->list, scope, now, nullptr)) return false;
        if (entry->credential_count == 0) return true;
        *list = copy_credentials(entry->credentials, entry->credential_count);
        if (*list == nullptr) return false;
        *count = entry->credential_count;
        return true;
    });
}

void cache_put_credentials(CacheScope *scope, uint64_t generation, const char *user,
                           const regstore_credential *list, size_t count) {
    regstore_credential *copy = copy_credentials(list, count);
    if (count > 0 && copy == nullptr) return;
    put_list(scope, generation, user, copy, count, &Entry::credentials, &Entry::credential_count,
             &Entry::list, regstore_free_credentials);
}

/* ------------------------------------------------------------ writes */

void cache_drop_user(const char *name) {
    drop(name, [](Shard &shard, Entry *entry) { remove_entry(shard, entry); });
}

void cache_drop_credentials(const char *name) {
    drop(name, [](Shard &shard, Entry *entry) {
        clear_credentials(entry);
        settle(shard, entry);
    });
}

void cache_drop_groups() {
    /* Groups read before this point are older than the new generation; two
     * drops at once leave the later of the two. */
    uint64_t now = g_generation.fetch_add(1) + 1;
    uint64_t seen = g_groups_dropped.load();
    while (seen < now && !g_groups_dropped.compare_exchange_weak(seen, now)) {}
}

} /* namespace directory */
} /* namespace vxadmin */
