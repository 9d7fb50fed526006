/*
 * registry-admin's users and their stored credentials on a directory
 * (ldap_admin.h, ldap_admin_parts.h).
 */
#include "ldap_admin.h"
#include "ldap_admin_parts.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_account_state.h"
#include "ldap_connection.h"
#include "ldap_credentials.h"
#include "ldap_lookup.h"
#include "ldap_password.h"
#include "ldap_text.h"

namespace vxadmin {
namespace directory {
namespace admin {

/* ------------------------------------------------------------ users */

int ldap_add_user(Storage *storage, const char *name, const char *password, int valid,
                  char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    int status = check_open(session, error);
    if (status == REGSTORE_OK)
        status = refuse_on_active_directory(mapping, "users are made", error);
    if (status != REGSTORE_OK) return status;
    // Null and empty differ: null makes a user without a password, empty is refused. The check
    // runs before anything is written, so no entry has to be taken back. In LDAP a simple bind
    // with an empty password counts as unauthenticated, so it could not serve as a login.
    if (password != nullptr && *password == '\0') {
        return set_error(error, REGSTORE_INVALID,
                         text_printf("the directory takes no empty password"));
    }
    {
        // As for groups, the lookup should end in REGSTORE_NO_USER, so its message is kept apart
        // from the caller's `error` until must_be_absent has judged it.
        FoundUser existing;
        char *lookup_error = nullptr;
        status = find_user(session, name, &existing, &lookup_error);
        status = must_be_absent(status, REGSTORE_NO_USER, lookup_error, "user", name, error);
        if (status != REGSTORE_OK) return status;
    }
    // Only the DN is filled in. That lets the new entry be handed to set_account_valid below as if
    // a lookup had found it.
    FoundUser made;
    made.dn = new_dn(mapping.user_name, name, mapping.user_base_template, mapping.user_scope,
                     mapping.user_base, "ou=users");
    if (made.dn == nullptr) return out_of_memory(error);
    // Two ways to lock an account. With kAttribute the state is a plain attribute and goes into
    // the add itself; otherwise it is set in a step of its own after the password.
    const bool attribute_lockout = mapping.lockout == Lockout::kAttribute;
    const bool person = needs_cn_and_sn(mapping.user_class);
    // The second class is added only with the attribute lockout, together with the validity
    // attribute written below.
    Change classes(LDAP_MOD_ADD, "objectClass", mapping.user_class,
                   attribute_lockout ? "tavrelAccount" : nullptr);
    Change naming(LDAP_MOD_ADD, mapping.user_name, name);
    // Person classes require cn and sn, and the login name serves for both. With user_name "uid"
    // both are added; with "cn" the naming change covers cn and only sn is added.
    Change cn(LDAP_MOD_ADD, "cn", name);
    Change sn(LDAP_MOD_ADD, "sn", name);
    Change validity(LDAP_MOD_ADD, kValidAttribute, valid != 0 ? "TRUE" : "FALSE");
    int rc = add_entry(
        session, made.dn,
        {&classes, &naming, person && strcasecmp(mapping.user_name, "cn") != 0 ? &cn : nullptr,
         person && strcasecmp(mapping.user_name, "sn") != 0 ? &sn : nullptr,
         attribute_lockout ? &validity : nullptr});
    // Covers an entry at this DN that the user lookup did not match, or one made since. Returning
    // here matters: the clean-up further down would otherwise delete an entry this call did not
    // make.
    if (rc == LDAP_ALREADY_EXISTS) {
        return set_error(error, REGSTORE_DUPLICATE,
                         text_printf("an entry for user '%s' exists already", name));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "add a user", nullptr, error);
    if (password != nullptr) {
        // Set on the finished entry and not in the add, so a refused password shows up only once
        // the entry exists, which is why the end of this function may have to delete it.
        status = change_password(session, made.dn, false, name, password, error);
    }
    /* The password policy lifts a lock when a password is set: the lock
     * comes after the password. */
    if (status == REGSTORE_OK && !attribute_lockout && valid == 0) {
        // Needed only for a user made locked: the attribute lockout has written its FALSE already,
        // and a valid user has nothing to lock.
        status = set_account_valid(session, made, name, 0, error);
    }
    /* A user whose password or lock was refused is taken back out. */
    if (status != REGSTORE_OK) ldap_delete_ext_s(session->ld, made.dn, nullptr, nullptr);
    // The result of the clean-up delete is dropped on purpose, so the status and message still
    // tell why the password or the lock failed.
    return status;
}

/* The user's stored credentials and, with a credential_base, its holder
 * entries there; also any entries directly below the user. */
int remove_credentials(LdapStorage *session, const FoundUser &user, const char *name,
                       char **error) {
    // Entries are searched here only to be deleted, and their DNs are enough for that.
    const char *const no_attributes[] = {LDAP_NO_ATTRS, nullptr};
    const char *base = session->mapping->credential_base;
    int rc = LDAP_SUCCESS;
    if (base != nullptr) {
        Pages credentials;
        // The credentials go first and the holder entries after them, since a directory refuses to
        // delete an entry that still has others below it.
        int status =
            search_credentials(session, user, false, name, nullptr, 0, &credentials, error);
        if (status != REGSTORE_OK) return status;
        rc = delete_entries(session, credentials);
        char *filter = holder_filter(user.dn);
        if (filter == nullptr) return out_of_memory(error);
        Pages holders;
        // A failure of the first deletion skips the search and leaves `holders` empty, and the
        // shared check below reports it.
        if (rc == LDAP_SUCCESS) {
            rc = run_search(session, base, LDAP_SCOPE_SUBTREE, filter, no_attributes, &holders);
        }
        free(filter);
        if (rc == LDAP_NO_SUCH_OBJECT) rc = LDAP_SUCCESS; /* no credential subtree */
        if (rc == LDAP_SUCCESS) rc = delete_entries(session, holders);
        if (rc != LDAP_SUCCESS) {
            return failure(session, rc, "remove stored credentials", nullptr, error);
        }
    }
    Pages children;
    // Done with or without a credential_base, because the user's own entry cannot be deleted while
    // it has children.
    rc = run_search(session, user.dn, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", no_attributes,
                    &children);
    if (rc == LDAP_SUCCESS) rc = delete_entries(session, children);
    return user_result(session, rc, name, "remove stored credentials", nullptr, error);
}

int ldap_remove_user(Storage *storage, const char *name, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    FoundUser user;
    // Needs nothing but the mapping, so it is settled before the user is looked up.
    int status = refuse_on_active_directory(mapping, "users are removed", error);
    if (status == REGSTORE_OK) status = open_user(session, name, &user, error);
    // Credentials go first, then memberships, and the user's entry last. If a step fails, the user
    // can still be found by name and the removal can be run again to finish the rest.
    if (status == REGSTORE_OK) status = remove_credentials(session, user, name, error);
    if (status != REGSTORE_OK) return status;

    /* Its memberships, found as the operations find them. */
    char *user_dn = user.dn;
    // Built for all mapped group classes, as any group may hold this user; add_found_member
    // narrows the same filter to the classes of one group.
    char *filter =
        membership_filter(mapping, all_group_classes(mapping), &user_dn, 1, name, user.unique_id);
    if (filter == nullptr) return out_of_memory(error);
    // entry_classes needs the objectClass values to tell under which mapped classes drop_member
    // has to look.
    const char *const attributes[] = {"objectClass", nullptr};
    Pages groups;
    int rc =
        run_search(session, mapping.group_base, mapping.group_scope, filter, attributes, &groups);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) rc = LDAP_SUCCESS; /* no group subtree */
    LDAP *ld = session->ld;
    // The first real failure ends the loop through rc. Memberships ended up to then stay ended, as
    // each group is changed by its own request.
    for (Entries entry(ld, groups); entry.get() != nullptr && rc == LDAP_SUCCESS; entry.next()) {
        char *dn = ldap_get_dn(ld, entry.get());
        rc = dn != nullptr
                 ? drop_member(session, dn, entry_classes(ld, entry.get(), mapping), user, name)
                 : LDAP_NO_MEMORY;
        if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_SUCCESS; /* matched by the server only */
        ldap_memfree(dn);
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "end a membership", nullptr, error);

    rc = ldap_delete_ext_s(ld, user.dn, nullptr, nullptr);
    // Forgotten whatever the delete returned: a cached DN that is gone would mislead later
    // lookups, while dropping a good one costs no more than another search.
    dn_cache_drop(&session->users, name);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_user(error, name);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "remove a user", nullptr, error);
    return REGSTORE_OK;
}

int ldap_list_users(Storage *storage, StorageUser **users, size_t *count, char **error) {
    *users = nullptr;
    *count = 0;
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    const char *locks[4];
    // Which attributes tell that an account is locked depends on the lockout mode. The first three
    // slots go into the request below.
    account_state_attributes(mapping.lockout, locks);
    // The list ends at its first null, so the lock attributes stand last: an unused slot among
    // them cannot cut off the name, the class or the password.
    const char *const attributes[] = {mapping.user_name, "objectClass", "userPassword", locks[0],
                                      locks[1],          locks[2],      nullptr};
    char *filter = text_printf("(objectClass=%s)", mapping.user_class);
    if (filter == nullptr) return out_of_memory(error);
    Pages pages;
    int rc = run_search(session, mapping.user_base, mapping.user_scope, filter, attributes, &pages);
    free(filter);
    // A missing user base means that the domain itself is unknown, so it is an error here, unlike
    // the missing group base in ldap_remove_user, which just means no memberships.
    if (rc == LDAP_NO_SUCH_OBJECT) {
        return set_error(error, REGSTORE_NO_DOMAIN,
                         text_printf("unknown domain '%s'", session->domain));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "list the users", nullptr, error);

    LDAP *ld = session->ld;
    size_t entries = count_entries(ld, pages);
    StorageUser *list = nullptr;
    size_t made = 0;
    if (entries > 0) {
        // Zeroed memory matters: the failure paths free all `entries` slots, including those the
        // loop did not reach.
        list = static_cast<StorageUser *>(calloc(entries, sizeof(StorageUser)));
        if (list == nullptr) status = REGSTORE_NOMEM;
    }
    for (Entries entry(ld, pages);
         entry.get() != nullptr && status == REGSTORE_OK && made < entries; entry.next()) {
        StorageUser &user = list[made];
        // The name is written straight into the next free slot. Without a usable name `made`
        // stays, and the next entry takes the slot; after kNoMemory the `continue` leads to the
        // loop condition, which stops on the status.
        Value name = first_value(ld, entry.get(), mapping.user_name, &user.name);
        if (name == Value::kNoMemory) status = REGSTORE_NOMEM;
        if (name != Value::kPresent) continue; /* no usable name: not a user of ours */
        FoundUser state;
        char *dn = ldap_get_dn(ld, entry.get());
        // Copied because the two strings are released differently: libldap's needs ldap_memfree,
        // while the one kept in `state` comes from malloc.
        state.dn = dn != nullptr ? strdup(dn) : nullptr;
        ldap_memfree(dn);
        char *state_error = nullptr;
        int read = state.dn != nullptr
                       ? read_account_state(session, entry.get(), &state, &state_error)
                       : REGSTORE_NOMEM;
        // Any failure but lack of memory gives up the whole list and passes on its own status and
        // message. The free covers `entries` slots and not `made`, since the current slot already
        // holds a name that is not counted yet.
        if (read != REGSTORE_OK && read != REGSTORE_NOMEM) {
            storage_free_users(list, entries);
            return set_error(error, read, state_error);
        }
        free(state_error);
        // Lack of memory does not leave at once: this pass still runs to its end and counts the
        // slot, then the loop stops and the shared exit below frees the list.
        if (read == REGSTORE_NOMEM) status = REGSTORE_NOMEM;
        user.valid = state.valid;
        // Only the presence of a value is reported. If the server withholds userPassword from the
        // bound account, the user is listed as having no password.
        struct berval **hashes = ldap_get_values_len(ld, entry.get(), "userPassword");
        user.has_password = hashes != nullptr && hashes[0] != nullptr ? 1 : 0;
        for (size_t i = 0; hashes != nullptr && hashes[i] != nullptr; ++i) {
            // The fetched hashes are wiped before libldap releases them, as freeing alone would
            // leave them readable in the heap.
            OPENSSL_cleanse(hashes[i]->bv_val, hashes[i]->bv_len);
        }
        ldap_value_free_len(hashes);
        ++made;
    }
    if (status != REGSTORE_OK) {
        /* Every slot past the users made is empty or holds the name of the
         * one that failed (calloc). */
        storage_free_users(list, entries);
        return out_of_memory(error);
    }
    // Also the case where entries came back but none had a usable name; the outputs keep the null
    // and 0 set at the start.
    if (made == 0) {
        free(list);
        return REGSTORE_OK;
    }
    *users = list;
    *count = made;
    return REGSTORE_OK;
}

/* ------------------------------------------------------------ credentials */

int ldap_set_credential(Storage *storage, const char *user, const char *resource_id,
                        int resource_type, const char *sso_user, const char *sso_password,
                        char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    // The callback handles a credential that exists already by replacing its two texts in place.
    // It captures by reference, so it may run only while this call is active.
    return create_unless_found(
        session, user, resource_id, resource_type, sso_user, sso_password, error,
        [&](LDAPMessage *existing) -> int {
            /* Empty stored texts are left out: the directory keeps no empty
             * values, and a replace without values removes the attribute. */
            char *dn = ldap_get_dn(session->ld, existing);
            if (dn == nullptr) return out_of_memory(error);
            // An empty text becomes a replace without values. With sso_user "app" and an empty
            // sso_password, the stored user becomes "app" and the stored password attribute is
            // removed.
            Change stored_user(LDAP_MOD_REPLACE, "tavrelStoredUser",
                               *sso_user != '\0' ? sso_user : nullptr);
            Change stored_password(LDAP_MOD_REPLACE, "tavrelStoredPassword",
                                   *sso_password != '\0' ? sso_password : nullptr);
            // One modify carries both texts, so a reader cannot meet the new user name beside the
            // old password.
            int rc = modify(session, dn, {&stored_user, &stored_password});
            ldap_memfree(dn);
            // The entry was deleted after it had been found, so the credential is reported as
            // missing rather than the user.
            if (rc == LDAP_NO_SUCH_OBJECT) {
                return no_credential(error, user, resource_id, resource_type);
            }
            return user_result(session, rc, user, "store a credential", sso_password, error);
        });
}

} /* namespace admin */
} /* namespace directory */
} /* namespace vxadmin */
