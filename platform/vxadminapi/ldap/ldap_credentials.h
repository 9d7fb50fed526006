/*
 * Stored credentials in the directory: tavrelCredential entries below their
 * user, or below the user's holder entry in the mapping's credential base,
 * found by their values (resource id and type), never by their names.
 *
 * Conventions: as ldap_lookup.h (inside a Call on the session; REGSTORE_*
 * statuses with a message from malloc; nothing throws).
 */
#ifndef VXADMINAPI_LDAP_CREDENTIALS_H
#define VXADMINAPI_LDAP_CREDENTIALS_H

#include "ldap_lookup.h"

namespace vxadmin {
namespace directory {

extern const char *const kCredentialAttributes[];

/* The resource type of a credential entry; false when absent or not a
 * number of int range. */
bool entry_type(LDAP *ld, LDAPMessage *entry, int *type);
/* Fills a record from a credential entry. REGSTORE_NO_CREDENTIAL when the
 * entry lacks its id or type (the server hides them, say). */
int read_credential(LDAP *ld, LDAPMessage *entry, const char *user, regstore_credential *record,
                    char **error);
/* Searches the user's credentials: directly below the user's entry, or,
 * with a credential_base, the entries in that subtree that point back to
 * the user. `resource_id` NULL lists them all. kStale when the user's entry
 * is gone and `remembered` says its DN came from memory. */
int search_credentials(LdapStorage *session, const FoundUser &user, bool remembered,
                       const char *name, const char *resource_id, int resource_type, Pages *pages,
                       char **error);

/* Runs `work(found, pages)` on the user's credentials found by
 * search_credentials, looking the user up again once when a remembered DN
 * proved stale. */
template <typename Work>
int with_credentials(LdapStorage *session, const char *user, const char *resource_id,
                     int resource_type, char **error, Work work) {
    return with_user(session, user, error, [&](const FoundUser &found, bool remembered) -> int {
        Pages pages;
        int status = search_credentials(session, found, remembered, user, resource_id,
                                        resource_type, &pages, error);
        if (status != REGSTORE_OK) return status;
        return work(found, pages);
    });
}

/* The entry, in a search result, of exactly (resource id, type), or NULL. */
LDAPMessage *exact_credential(LDAP *ld, const Pages &pages, const char *resource_id,
                              int resource_type);
int no_credential(char **error, const char *user, const char *resource_id, int resource_type);
int duplicate_credential(char **error, const char *user, const char *resource_id,
                         int resource_type);
/* The filter of the holder entries (under a credential_base) that name
 * `owner_dn` as their owner; from malloc, NULL when out of memory. */
char *holder_filter(const char *owner_dn);
/* Adds the credential entry of (resource id, type) for `found`: below the
 * user's entry, or with a credential_base below the user's holder entry
 * (made when missing), the entry then naming its owner too. */
int create_credential(LdapStorage *session, const FoundUser &found, const char *user,
                      const char *resource_id, int resource_type, const char *sso_user,
                      const char *sso_password, char **error);

/* Runs `existing(entry)` on the user's credential of exactly (resource
 * id, type) when there is one; otherwise creates it with the stored texts
 * (create_credential). */
template <typename Existing>
int create_unless_found(LdapStorage *session, const char *user, const char *resource_id,
                        int resource_type, const char *sso_user, const char *sso_password,
                        char **error, Existing existing) {
    return with_credentials(
        session, user, resource_id, resource_type, error,
        [&](const FoundUser &found, const Pages &pages) -> int {
            LDAPMessage *entry = exact_credential(session->ld, pages, resource_id, resource_type);
            if (entry != nullptr) return existing(entry);
            return create_credential(session, found, user, resource_id, resource_type, sso_user,
                                     sso_password, error);
        });
}

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_CREDENTIALS_H */
