/*
 * registry-admin's groups and memberships on a directory (ldap_admin.h,
 * ldap_admin_parts.h).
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

/* ------------------------------------------------------------ groups */

int ldap_add_group(Storage *storage, const char *group, char **error) {
    LdapStorage *session = as_ldap(storage);
    // Made before the first helper runs, because the shared helpers work inside a Call on the
    // session; it lasts until the function returns.
    Call call(session);
    const Mapping &mapping = *session->mapping;
    int status = check_open(session, error);
    if (status == REGSTORE_OK)
        status = refuse_on_active_directory(mapping, "groups are made", error);
    if (status != REGSTORE_OK) return status;
    {
        // The lookup is meant to fail here. REGSTORE_NO_GROUP is the good outcome, so the message
        // goes to a local pointer instead of the caller's `error`, and must_be_absent decides what
        // becomes of both.
        FoundGroup existing;
        char *lookup_error = nullptr;
        status = find_group(session, group, &existing, &lookup_error);
        status = must_be_absent(status, REGSTORE_NO_GROUP, lookup_error, "group", group, error);
        if (status != REGSTORE_OK) return status;
    }
    // A mapping can name several group classes. A new group is made under the first, and that
    // class alone decides below whether a gidNumber and a placeholder member are written.
    const GroupKind &group_class = mapping.groups[0];
    const bool posix = is_posix_group(group_class);
    // Room for any 64-bit long: the longest, the minimum, takes 20 characters with its sign, plus
    // the terminator. It stays empty, and unused, for a class other than posixGroup.
    char gid_text[24] = "";
    if (posix) {
        long gid = 0;
        status = next_gid(session, &gid, error);
        if (status != REGSTORE_OK) return status;
        snprintf(gid_text, sizeof gid_text, "%ld", gid);
    }
    char *dn = new_dn(mapping.group_name, group, mapping.group_base_template, mapping.group_scope,
                      mapping.group_base, "ou=groups");
    if (dn == nullptr) return out_of_memory(error);
    Change classes(LDAP_MOD_ADD, "objectClass", group_class.object_class);
    Change naming(LDAP_MOD_ADD, mapping.group_name, group);
    // Needed only when groups are named by another attribute. With group_name "ou" the entry gets
    // both ou and cn; with "cn" the naming change carries it already, and a second cn would give
    // the same value twice in one add.
    Change cn(LDAP_MOD_ADD, "cn", group);
    Change placeholder(LDAP_MOD_ADD, group_class.attribute, kNoMember);
    Change gid(LDAP_MOD_ADD, "gidNumber", gid_text);
    // All five changes are built in any case, and a null in this list stands for one that this
    // group does not get. The placeholder is there for classes whose schema demands at least one
    // member, which a new group does not have yet.
    int rc = add_entry(
        session, dn,
        {&classes, &naming, strcasecmp(mapping.group_name, "cn") != 0 ? &cn : nullptr,
         needs_placeholder(group_class) ? &placeholder : nullptr, posix ? &gid : nullptr});
    free(dn);
    // Still possible after the lookup: another client may have made the group in between, or an
    // entry that the group lookup does not match may already have this DN.
    if (rc == LDAP_ALREADY_EXISTS) {
        return set_error(error, REGSTORE_DUPLICATE,
                         text_printf("an entry for group '%s' exists already", group));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "add a group", nullptr, error);
    return REGSTORE_OK;
}

int ldap_remove_group(Storage *storage, const char *group, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    int status = check_open(session, error);
    if (status == REGSTORE_OK) {
        status = refuse_on_active_directory(*session->mapping, "groups are removed", error);
    }
    FoundGroup found;
    if (status == REGSTORE_OK) status = find_group(session, group, &found, error);
    if (status != REGSTORE_OK) return status;
    // The entry can vanish between the lookup and this delete. The next line reports that as an
    // unknown group, as if the lookup had missed it.
    int rc = ldap_delete_ext_s(session->ld, found.dn, nullptr, nullptr);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, group);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "remove a group", nullptr, error);
    return REGSTORE_OK;
}

// Gives back an array of names and its length. Both outputs are cleared first, so a failure or a
// directory without groups leaves them at null and 0.
int ldap_list_groups(Storage *storage, char ***names, size_t *count, char **error) {
    *names = nullptr;
    *count = 0;
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    Pages pages;
    status =
        search_groups(session, group_filter(mapping, nullptr), "list the groups", &pages, error);
    if (status != REGSTORE_OK) return status;
    LDAP *ld = session->ld;
    // An upper bound for the result: entries without a usable name are counted here but dropped in
    // the loop, so the array may end with unused null slots.
    size_t entries = count_entries(ld, pages);
    char **list = nullptr;
    size_t made = 0;
    if (entries > 0) {
        list = static_cast<char **>(calloc(entries, sizeof(char *)));
        if (list == nullptr) status = REGSTORE_NOMEM;
    }
    // `made` moves on only when a name is kept, so a skipped entry's slot is used again. With
    // three entries of which the second has no name, list[0] and list[1] are filled and made ends
    // at 2.
    for (Entries entry(ld, pages);
         entry.get() != nullptr && status == REGSTORE_OK && made < entries; entry.next()) {
        Value outcome = group_name(ld, entry.get(), mapping.group_name, &list[made]);
        if (outcome == Value::kNoMemory) status = REGSTORE_NOMEM;
        if (outcome == Value::kPresent) {
            ++made;
        } else {
            // Reached after kNoMemory too. Resetting the slot keeps everything from list[made] on
            // null, so freeing the first `made` names on failure leaves nothing behind.
            free(list[made]); /* a group without a usable name is skipped */
            list[made] = nullptr;
        }
    }
    if (status != REGSTORE_OK) {
        // REGSTORE_NOMEM is the one failure set since the search, hence the fixed message. If the
        // array itself could not be allocated, list is null and made is 0.
        regstore_free_names(list, made);
        return out_of_memory(error);
    }
    if (made == 0) {
        free(list);
        return REGSTORE_OK;
    }
    *names = list;
    *count = made;
    return REGSTORE_OK;
}

namespace {

// Shared by the check before the add and by the server's own refusal of a duplicate value, so both
// give the caller the same status and message.
int already_member(char **error, const char *user, const char *group) {
    return set_error(error, REGSTORE_DUPLICATE,
                     text_printf("user '%s' is a member of group '%s' already", user, group));
}

/* Adds `member` to the group `found`, once both are found. */
int add_found_member(LdapStorage *session, const FoundGroup &found, const FoundUser &member,
                     const char *group, const char *user, char **error) {
    // `classes` is a bit set over mapping.groups. With no bit set there is no attribute to search
    // or to write the member into.
    if (found.classes == 0) {
        return set_error(error, REGSTORE_FAILED,
                         text_printf("group '%s' has none of the mapped group classes", group));
    }
    /* A member already, in any form the operations accept: the server's
     * matching decides, on the group's entry alone. */
    char *user_dn = member.dn;
    // The filter builder takes an array of DNs with its length; the address of this one pointer
    // and the count 1 pass a single DN.
    char *filter =
        membership_filter(*session->mapping, found.classes, &user_dn, 1, user, member.unique_id);
    if (filter == nullptr) return out_of_memory(error);
    const char *const no_attributes[] = {LDAP_NO_ATTRS, nullptr};
    Pages pages;
    // A base search on the group's own entry turns the filter into a yes or no question: one entry
    // back means the user is a member, none means not. No attributes are asked for, since the
    // count is all that matters.
    int rc = run_search(session, found.dn, LDAP_SCOPE_BASE, filter, no_attributes, &pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, group);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "look up a member", nullptr, error);
    // The add below could not find every such case itself. It touches a single attribute, while
    // the filter is built for all the classes the group has, so a membership held under another
    // class is caught here.
    if (count_entries(session->ld, pages) > 0) return already_member(error, user, group);

    /* The group's first mapped class says how it names the member. */
    const GroupKind *group_class = nullptr;
    // Bit i stands for groups[i], and the lowest set bit wins. With classes 6 (binary 110), bit 0
    // is clear and i = 1 matches, so groups[1] is taken and the loop ends.
    for (size_t i = 0; i < session->mapping->group_count && group_class == nullptr; ++i) {
        if ((found.classes & (1u << i)) != 0) group_class = &session->mapping->groups[i];
    }
    if (group_class == nullptr) { /* not reached: found.classes is not empty */
        return set_error(error, REGSTORE_FAILED,
                         text_printf("group '%s' has no mapped class", group));
    }
    const bool by_name = group_class->kind == MemberKind::kName;
    const char *attribute = group_class->attribute;
    Change add(LDAP_MOD_ADD, attribute, by_name ? user : member.dn);
    Change placeholder(LDAP_MOD_DELETE, attribute, kNoMember);
    // Only groups that hold DNs are given up their placeholder here; a group listing members by
    // name has none to lose.
    bool drop_placeholder = !by_name && found.empty;
    // The add and the delete travel in one modify, which the server applies whole or not at all,
    // so the group is not left without the member value its class requires.
    rc = modify(session, found.dn, {&add, drop_placeholder ? &placeholder : nullptr});
    // The failed delete undid the add as well, so the add is sent again alone.
    if (rc == LDAP_NO_SUCH_ATTRIBUTE && drop_placeholder) {
        /* The placeholder was under the group's other class. */
        rc = modify(session, found.dn, {&add});
    }
    // Another client may have added the same member since the check above.
    if (rc == LDAP_TYPE_OR_VALUE_EXISTS) return already_member(error, user, group);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, group);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "add a member", nullptr, error);
    return REGSTORE_OK;
}

/* Ends the membership of `member` in the group `found`, once both are
 * found. */
int remove_found_member(LdapStorage *session, const FoundGroup &found, const FoundUser &member,
                        const char *group, const char *user, char **error) {
    // Works through every class the group has, so a user listed under two of them is taken out of
    // both. LDAP_NO_SUCH_ATTRIBUTE from it is reported as a missing membership.
    int rc = drop_member(session, found.dn, found.classes, member, user);
    if (rc == LDAP_NO_SUCH_ATTRIBUTE) {
        return set_error(error, REGSTORE_NO_MEMBERSHIP,
                         text_printf("user '%s' is not a member of group '%s'", user, group));
    }
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, group);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "end a membership", nullptr, error);
    return REGSTORE_OK;
}

/* A membership call: finds the group and the user, then lets `change`
 * (add_found_member, remove_found_member) work on both. */
int change_membership(Storage *storage, const char *group, const char *user,
                      int (*change)(LdapStorage *, const FoundGroup &, const FoundUser &,
                                    const char *, const char *, char **),
                      char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    // Both results live in this frame and `change` gets them by reference, so it must not keep
    // them or the DNs inside past its return.
    FoundGroup found;
    FoundUser member;
    int status = check_open(session, error);
    // The group is looked up first: when both names are unknown, the caller hears about the group.
    if (status == REGSTORE_OK) status = find_group(session, group, &found, error);
    if (status == REGSTORE_OK) status = find_user(session, user, &member, error);
    if (status != REGSTORE_OK) return status;
    // The names go along with the found entries because messages quote them and groups that list
    // members by name store or match the user's name itself.
    return change(session, found, member, group, user, error);
}

} /* namespace */

int ldap_add_member(Storage *storage, const char *group, const char *user, char **error) {
    return change_membership(storage, group, user, add_found_member, error);
}

int ldap_remove_member(Storage *storage, const char *group, const char *user, char **error) {
    return change_membership(storage, group, user, remove_found_member, error);
}

} /* namespace admin */
} /* namespace directory */
} /* namespace vxadmin */
