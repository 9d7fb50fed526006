/*
 * Storage on a directory server, through OpenLDAP's client library.
 *
 * Layout: where users, groups and stored credentials are is the session's
 * mapping (ldap_mapping.h; the built-in layout by default, doc/ldap.md):
 *   users     entries of user_class below user_base, found by user_name;
 *             account validity in tavrelAccountValid (absent: valid), or,
 *             by the mapping's lockout, pwdAccountLockedTime (set:
 *             suspended), Active Directory's account control, lockout and
 *             expiry, or nsAccountLock
 *   groups    entries of the group classes below group_base, each by its
 *             membership attribute: the user's DN (member, uniqueMember) or
 *             name (memberUid); with nested_groups also the groups whose
 *             members are those groups, level by level or, "in_chain", in
 *             one search by Active Directory's transitive matching rule.
 *             Groups are found by filters on their members, never by
 *             reading a group's member values, so a group of any size
 *             (Active Directory hands out large ones in ranges) counts for
 *             every member
 *   stored credentials
 *             tavrelCredential entries directly below their user, found by
 *             (tavrelResourceId, tavrelResourceType); with credential_base,
 *             below a tavrelCredentialHolder entry per user in that subtree,
 *             each pointing back to its user by tavrelCredentialOwner
 *
 * A session is one LDAP connection, bound as the administrator when the
 * context is made. Values from callers reach the server only as escaped
 * filter values (RFC 4515) or escaped DN values (RFC 4514), see
 * ldap_text.h; the directory's matching rules may fold case or spaces, so
 * every search result is checked again here for an exact match, as names
 * are exact throughout the registry. Every search is paged (RFC 2696), so a
 * server's size limit never cuts an answer short; a server that does not
 * page answers in one piece. Users' DNs are remembered per session
 * (ldap_dn_cache.h). With ZNADMIN_LDAP_CACHE_SECONDS, the answers of users,
 * groups and credentials are kept in the process for that time and every
 * write made here drops what it changes (ldap_cache.h).
 *
 * Sessions, outages and SIGPIPE: ldap_connection.h.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <utility>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_account_state.h"
#include "ldap_admin.h"
#include "ldap_cache.h"
#include "ldap_connection.h"
#include "ldap_credentials.h"
#include "ldap_dn_set.h"
#include "ldap_lookup.h"
#include "ldap_password.h"
#include "ldap_text.h"
#include "ldap_user_gate.h"
#include "storage.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {
namespace {

extern const StorageOps kLdapOps;

/* The cache's scope of a session, or NULL when its cache is off. */
CacheScope *scope_of(LdapStorage *session) { return cache_scope(session, &kLdapOps); }

/* A read that the cache may answer. `cached(scope, &answer)` answers from
 * the session's cache when it can (true, the call's status in `answer`);
 * else `ask(session)` asks the server, and when that succeeds
 * `keep(scope, generation)` stores the answer under the generation taken
 * before asking, so that a write made meanwhile keeps it out. */
template <typename Cached, typename Ask, typename Keep>
int cached_read(Storage *storage, Cached cached, Ask ask, Keep keep) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    CacheScope *scope = scope_of(session);
    int answer = REGSTORE_OK;
    if (scope != nullptr && cached(scope, &answer)) return answer;
    uint64_t generation = cache_generation();
    answer = ask(session);
    if (answer == REGSTORE_OK && scope != nullptr) keep(scope, generation);
    return answer;
}

/* ------------------------------------------------------------ users */

/* A fresh answer of the cache for the user, into *valid and *error (the
 * note the answer had). On a session that lost its server the note also
 * says that the answer came from the cache and how old it is: the response
 * carries it as message 0, which a host traces for a suspended account. */
bool cached_user(LdapStorage *session, CacheScope *scope, const char *name, int *valid,
                 char **error) {
    char *note = nullptr;
    int64_t age_ms = 0;
    if (!cache_get_user(scope, name, valid, &note, &age_ms)) return false;
    if (session->broken) {
        char *said = text_printf(
            "%s%sanswered from the directory cache (%lld s old): directory unavailable: the "
            "connection to %s was lost",
            note != nullptr ? note : "", note != nullptr ? "; " : "",
            static_cast<long long>(age_ms / 1000), session->server);
        if (said != nullptr) {
            free(note);
            note = said;
        }
    }
    *error = note;
    return true;
}

bool policy_lockout(const LdapStorage *session) {
    return session->mapping->lockout == Lockout::kPpolicy;
}

int ldap_get_user(Storage *storage, const char *name, int *valid, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    CacheScope *scope = scope_of(session);
    if (scope != nullptr && cached_user(session, scope, name, valid, error)) return REGSTORE_OK;
    uint64_t generation = cache_generation();
    /* The session first (a failback may connect), then the gate: never
     * between a password change and its relock (ldap_user_gate.h). */
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    UserGate gate(name, false, policy_lockout(session));
    FoundUser user;
    status = find_user(session, name, &user, error);
    if (status == REGSTORE_OK) {
        /* Kept inside the gate, so never a state a password change shows
         * for an instant. */
        if (scope != nullptr) cache_put_user(scope, generation, name, user.valid, user.note);
        *valid = user.valid;
        /* Why the account counts as suspended, for the caller's trace. */
        if (user.valid == 0) {
            *error = user.note;
            user.note = nullptr;
        }
    }
    return status;
}

int ldap_set_user_valid(Storage *storage, const char *name, int valid, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    /* Never between a password change's read of the lock and its relock. */
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    UserGate gate(name, true, policy_lockout(session));
    FoundUser user;
    status = find_user(session, name, &user, error);
    if (status != REGSTORE_OK) return status;
    return set_account_valid(session, user, name, valid, error);
}

/* The password policy lifts a lock when a password changes (slapo-ppolicy
 * deletes pwdAccountLockedTime), which would reinstate a suspended user: the
 * lock found before the change is put back at once after it, with the
 * user's gate held from the read to the relock (ldap_user_gate.h). So that
 * a relock the server would refuse (rules that let the password be written
 * but not the lock) cannot leave the user unlocked behind a failed call,
 * the lock is first written again as it stands; a refusal there fails the
 * call with the user still locked and the password unchanged. What can
 * still fail the relock is the connection, lost between the change and the
 * relock: the call then fails with a message that says the account was
 * left unlocked. */
int set_password_keeping_lock(LdapStorage *session, const char *name, const char *password,
                              char **error) {
    UserGate gate(name, true, true);
    FoundUser user;
    int status = find_user(session, name, &user, error);
    if (status != REGSTORE_OK) return status;
    Change relock(LDAP_MOD_REPLACE, kLockedAttribute, user.locked_at);
    if (user.locked_at != nullptr) {
        int rc = modify(session, user.dn, {&relock});
        if (rc != LDAP_SUCCESS) {
            return failure(session, rc,
                           "keep the account's lock through a password change (the password "
                           "was not changed)",
                           nullptr, error);
        }
    }
    status = change_password(session, user.dn, false, name, password, error);
    if (status != REGSTORE_OK || user.locked_at == nullptr) return status;
    int rc = modify(session, user.dn, {&relock});
    if (rc == LDAP_SUCCESS) return REGSTORE_OK;
    return failure(session, rc,
                   "put the account's lock back after its password changed (the account is "
                   "unlocked until it is suspended again)",
                   nullptr, error);
}

int ldap_set_user_password(Storage *storage, const char *name, const char *password, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    /* An absent new password asks the server to make one up (RFC 3062). */
    if (*password == '\0') {
        return set_error(error, REGSTORE_INVALID,
                         text_printf("the directory takes no empty password"));
    }
    if (session->mapping->lockout == Lockout::kPpolicy) {
        return set_password_keeping_lock(session, name, password, error);
    }
    return with_user(session, name, error, [&](const FoundUser &user, bool remembered) -> int {
        return change_password(session, user.dn, remembered, name, password, error);
    });
}

/* A growing list of texts from malloc. */
struct Texts {
    char **items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    ~Texts() { regstore_free_names(items, count); }
    /* Takes `text` (freed when it cannot be kept); false when out of memory. */
    bool push(char *text) {
        if (text == nullptr) return false;
        if (count == capacity) {
            size_t more = capacity == 0 ? 8 : capacity * 2;
            char **grown = static_cast<char **>(realloc(items, more * sizeof(char *)));
            if (grown == nullptr) {
                free(text);
                return false;
            }
            items = grown;
            capacity = more;
        }
        items[count++] = text;
        return true;
    }
};

/* Group DNs per search when following nesting, to bound a filter's size. */
constexpr size_t kNestedBatch = 64;
/* The most groups one user's memberships may reach: a directory past it
 * is refused rather than followed for minutes. */
constexpr size_t kMaxGroupsFollowed = 100000;

/* One round: the groups that have one of `members` (DNs; `user` for
 * memberUid in the first round) as a member and are not in `seen` yet; their
 * DNs go to `seen` and `found`, their names to `names`. REGSTORE_OK, or a
 * failure set in *error. */
int collect_groups(LdapStorage *session, const char *who, char *const *members, size_t count,
                   const char *user, const char *uid, DnSet *seen, Texts *found, Texts *names,
                   char **error) {
    const Mapping &mapping = *session->mapping;
    Pages pages;
    int status = search_groups(session,
                               membership_filter(mapping, all_group_classes(mapping), members,
                                                 count, user, uid, mapping.nested_in_chain),
                               "list group memberships", &pages, error);
    if (status != REGSTORE_OK) return status;
    LDAP *ld = session->ld;
    for (Entries entry(ld, pages); entry.get() != nullptr; entry.next()) {
        char *dn = ldap_get_dn(ld, entry.get());
        if (dn == nullptr) return out_of_memory(error);
        bool added = false;
        bool kept = dn_set_add(seen, dn, &added);
        char *copy = kept && added ? strdup(dn) : nullptr;
        ldap_memfree(dn);
        if (!kept) return out_of_memory(error);
        if (!added) continue;
        if (!found->push(copy)) return out_of_memory(error);
        if (seen->count > kMaxGroupsFollowed) {
            return set_error(error, REGSTORE_FAILED,
                             text_printf("user '%s' reaches more than %zu groups; the registry "
                                         "follows no more",
                                         who, kMaxGroupsFollowed));
        }
        char *name = nullptr;
        Value outcome = group_name(ld, entry.get(), mapping.group_name, &name);
        if (outcome == Value::kNoMemory) return out_of_memory(error);
        /* A group without a usable name is skipped, but its own groups
         * still count. */
        if (outcome == Value::kPresent && !names->push(name)) return out_of_memory(error);
        if (outcome != Value::kPresent) free(name);
    }
    return REGSTORE_OK;
}

/* The user's groups, then their groups to the mapping's depth; each group
 * once, however many ways lead to it, and a cycle ends where it closes. */
int user_groups(LdapStorage *session, const char *name, const FoundUser &user, Texts *names,
                char **error) {
    DnSet seen;
    Texts level;
    char *user_dn = user.dn;
    int status = collect_groups(session, name, &user_dn, 1, name, user.unique_id, &seen, &level,
                                names, error);
    /* With in_chain the first search found every level already. */
    const unsigned dn_classes =
        session->mapping->nested_in_chain
            ? 0u
            : dn_group_classes(*session->mapping, all_group_classes(*session->mapping));
    for (int depth = 0; status == REGSTORE_OK && depth < session->mapping->nested_groups &&
                        level.count > 0 && dn_classes != 0;
         ++depth) {
        Texts next;
        for (size_t from = 0; status == REGSTORE_OK && from < level.count; from += kNestedBatch) {
            size_t batch = level.count - from < kNestedBatch ? level.count - from : kNestedBatch;
            status = collect_groups(session, name, level.items + from, batch, nullptr, nullptr,
                                    &seen, &next, names, error);
        }
        /* The next round starts from the groups this one found. */
        std::swap(level.items, next.items);
        std::swap(level.count, next.count);
        std::swap(level.capacity, next.capacity);
    }
    return status;
}

/* The groups of `name`, read from the server, into *names and *count. */
int read_memberships(LdapStorage *session, const char *name, char ***names, size_t *count,
                     char **error) {
    FoundUser user;
    bool remembered = false;
    int status = locate_user(session, name, &user, &remembered, error);
    if (status != REGSTORE_OK) return status;
    Texts list;
    status = user_groups(session, name, user, &list, error);
    if (status == REGSTORE_OK && list.count == 0 && remembered) {
        /* No groups at a remembered DN may mean the user moved: an empty
         * answer is worth one look at where the user is now. */
        FoundUser fresh;
        status = find_user(session, name, &fresh, error);
        if (status == REGSTORE_OK && strcmp(fresh.dn, user.dn) != 0) {
            status = user_groups(session, name, fresh, &list, error);
        }
    }
    if (status != REGSTORE_OK || list.count == 0) return status;
    *names = list.items;
    *count = list.count;
    list.items = nullptr;
    list.count = 0;
    return REGSTORE_OK;
}

int ldap_list_memberships(Storage *storage, const char *name, char ***names, size_t *count,
                          char **error) {
    *names = nullptr;
    *count = 0;
    return cached_read(
        storage,
        [&](CacheScope *scope, int *) { return cache_get_groups(scope, name, names, count); },
        [&](LdapStorage *session) { return read_memberships(session, name, names, count, error); },
        [&](CacheScope *scope, uint64_t generation) {
            cache_put_groups(scope, generation, name, *names, *count);
        });
}

int ldap_get_credential(Storage *storage, const char *user, const char *resource_id,
                        int resource_type, regstore_credential *credential, char **error) {
    *credential = regstore_credential{};
    return cached_read(
        storage,
        [&](CacheScope *scope, int *answer) {
            bool found = false;
            if (!cache_get_credential(scope, user, resource_id, resource_type, credential,
                                      &found)) {
                return false;
            }
            *answer = found ? REGSTORE_OK : no_credential(error, user, resource_id, resource_type);
            return true;
        },
        [&](LdapStorage *session) {
            return with_credentials(
                session, user, resource_id, resource_type, error,
                [&](const FoundUser &, const Pages &pages) -> int {
                    LDAPMessage *entry =
                        exact_credential(session->ld, pages, resource_id, resource_type);
                    int status = entry != nullptr
                                     ? read_credential(session->ld, entry, user, credential, error)
                                     : REGSTORE_NO_CREDENTIAL;
                    if (status == REGSTORE_NO_CREDENTIAL) {
                        return no_credential(error, user, resource_id, resource_type);
                    }
                    return status;
                });
        },
        [&](CacheScope *scope, uint64_t generation) {
            cache_put_credential(scope, generation, user, credential);
        });
}

/* The stored credentials of `user`, read from the server, into
 * *credentials and *count. */
int read_credentials(LdapStorage *session, const char *user, regstore_credential **credentials,
                     size_t *count, char **error) {
    return with_credentials(
        session, user, nullptr, 0, error, [&](const FoundUser &, const Pages &pages) -> int {
            LDAP *ld = session->ld;
            size_t entries = count_entries(ld, pages);
            regstore_credential *list = nullptr;
            size_t made = 0;
            int status = REGSTORE_OK;
            if (entries > 0) {
                list = static_cast<regstore_credential *>(
                    calloc(entries, sizeof(regstore_credential)));
                if (list == nullptr) status = out_of_memory(error);
            }
            for (Entries entry(ld, pages);
                 entry.get() != nullptr && status == REGSTORE_OK && made < entries; entry.next()) {
                int outcome = read_credential(ld, entry.get(), user, &list[made], error);
                if (outcome == REGSTORE_OK) {
                    ++made;
                } else if (outcome != REGSTORE_NO_CREDENTIAL) {
                    status = outcome;
                }
            }
            if (status != REGSTORE_OK) {
                regstore_free_credentials(list, made);
                return status;
            }
            if (made == 0) {
                free(list);
                return REGSTORE_OK;
            }
            *credentials = list;
            *count = made;
            return REGSTORE_OK;
        });
}

int ldap_list_credentials(Storage *storage, const char *user, regstore_credential **credentials,
                          size_t *count, char **error) {
    *credentials = nullptr;
    *count = 0;
    return cached_read(
        storage,
        [&](CacheScope *scope, int *) {
            return cache_get_credentials(scope, user, credentials, count);
        },
        [&](LdapStorage *session) {
            return read_credentials(session, user, credentials, count, error);
        },
        [&](CacheScope *scope, uint64_t generation) {
            cache_put_credentials(scope, generation, user, *credentials, *count);
        });
}

int ldap_create_credential(Storage *storage, const char *user, const char *resource_id,
                           int resource_type, const char *sso_user, const char *sso_password,
                           char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    /* The credential may exist under another name (written by hand). */
    return create_unless_found(session, user, resource_id, resource_type, sso_user, sso_password,
                               error, [&](LDAPMessage *) {
                                   return duplicate_credential(error, user, resource_id,
                                                               resource_type);
                               });
}

int ldap_remove_credential(Storage *storage, const char *user, const char *resource_id,
                           int resource_type, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    return with_credentials(
        session, user, resource_id, resource_type, error,
        [&](const FoundUser &, const Pages &pages) -> int {
            LDAPMessage *entry = exact_credential(session->ld, pages, resource_id, resource_type);
            if (entry == nullptr) return no_credential(error, user, resource_id, resource_type);
            char *dn = ldap_get_dn(session->ld, entry);
            if (dn == nullptr) return out_of_memory(error);
            int rc = ldap_delete_ext_s(session->ld, dn, nullptr, nullptr);
            ldap_memfree(dn);
            if (rc == LDAP_NO_SUCH_OBJECT) {
                return no_credential(error, user, resource_id, resource_type);
            }
            if (rc != LDAP_SUCCESS) {
                return failure(session, rc, "remove a credential", nullptr, error);
            }
            return REGSTORE_OK;
        });
}

/* ------------------------------------------------------------ writes and the cache */

/* Every write drops what it may change from the cache once it is done,
 * whatever its outcome (a write the server half made, or made and then
 * failed to report, changes things too). */

int dropping_set_user_valid(Storage *storage, const char *name, int valid, char **error) {
    int status = ldap_set_user_valid(storage, name, valid, error);
    cache_drop_user(name);
    return status;
}

int dropping_set_user_password(Storage *storage, const char *name, const char *password,
                               char **error) {
    /* The password itself is never kept; with the password policy's lock
     * the user's state is rewritten too. */
    int status = ldap_set_user_password(storage, name, password, error);
    cache_drop_user(name);
    return status;
}

int dropping_create_credential(Storage *storage, const char *user, const char *resource_id,
                               int resource_type, const char *sso_user, const char *sso_password,
                               char **error) {
    int status = ldap_create_credential(storage, user, resource_id, resource_type, sso_user,
                                        sso_password, error);
    cache_drop_credentials(user);
    return status;
}

int dropping_remove_credential(Storage *storage, const char *user, const char *resource_id,
                               int resource_type, char **error) {
    int status = ldap_remove_credential(storage, user, resource_id, resource_type, error);
    cache_drop_credentials(user);
    return status;
}

/* Closes the session, then lets go of the operations it was opened with. */
void close_session(Storage *storage) {
    const StorageOps *ops = storage->ops;
    session_close(storage);
    if (ops != &kLdapOps) cache_release_ops(ops);
}

/* ------------------------------------------------------------ the seam */

const StorageOps kLdapOps = {
    close_session,
    ldap_get_user,
    dropping_set_user_valid,
    dropping_set_user_password,
    ldap_list_memberships,
    ldap_get_credential,
    ldap_list_credentials,
    dropping_create_credential,
    dropping_remove_credential,
    &kCachedAdminOps,
};

} /* namespace */
} /* namespace directory */

uint32_t ldap_storage_open(const char *url, const char *admin_id, const char *admin_pw,
                           const char *domain, Storage **storage, char **message) {
    *storage = nullptr;
    *message = nullptr;
    long seconds = 0;
    if (!directory::read_cache_seconds(&seconds, message)) {
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    const StorageOps *ops = &directory::kLdapOps;
    if (seconds > 0) {
        /* Without a scope (out of memory, or the process keeps the most it
         * keeps) the session runs without the cache. */
        const StorageOps *scoped =
            directory::cache_session_ops(ops, url, admin_id, domain, seconds);
        if (scoped != nullptr) ops = scoped;
    }
    uint32_t code = directory::session_open(url, admin_id, admin_pw, domain, ops, storage, message);
    if (ops == &directory::kLdapOps) return code;
    if (code == ZNADMIN_CODE_OK) {
        directory::cache_admin_bound(ops, admin_pw);
    } else if (code == ZNADMIN_CODE_SERVER_DOWN &&
               directory::cache_open_offline(ops, url, domain, admin_pw, storage)) {
        /* No server answers: a context that answers from the cache alone. */
        free(*message);
        *message = nullptr;
        code = ZNADMIN_CODE_OK;
    } else {
        directory::cache_release_ops(ops);
    }
    return code;
}

} /* namespace vxadmin */
