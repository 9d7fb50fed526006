/*
 * Stored credentials in the directory: below their user, or below a holder
 * entry in the credential base (ldap_credentials.h).
 */
#include "ldap_credentials.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_text.h"

namespace vxadmin {
namespace directory {

/* ------------------------------------------------------------ credentials */

const char *const kCredentialAttributes[] = {"tavrelResourceId", "tavrelResourceType",
                                             "tavrelStoredUser", "tavrelStoredPassword", nullptr};

/* The resource type of a credential entry; false when absent or not a
 * number of int range. */
bool entry_type(LDAP *ld, LDAPMessage *entry, int *type) {
    char *text = nullptr;
    if (first_value(ld, entry, "tavrelResourceType", &text) != Value::kPresent) {
        free(text);
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    bool ok = end != text && *end == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
    free(text);
    if (ok) *type = static_cast<int>(value);
    return ok;
}

/* Fills a record from a credential entry. REGSTORE_NO_CREDENTIAL when the
 * entry lacks its id or type (the server hides them, say). */
int read_credential(LDAP *ld, LDAPMessage *entry, const char *user, regstore_credential *record,
                    char **error) {
    *record = regstore_credential{};
    if (!entry_type(ld, entry, &record->resource_type)) return REGSTORE_NO_CREDENTIAL;
    Value id = first_value(ld, entry, "tavrelResourceId", &record->resource_id);
    if (id == Value::kAbsent) return REGSTORE_NO_CREDENTIAL;
    Value stored_user = first_value(ld, entry, "tavrelStoredUser", &record->sso_user);
    Value stored_password =
        first_value(ld, entry, "tavrelStoredPassword", &record->sso_password, true);
    /* Absent stored texts are empty ones: the directory keeps no empty
     * values. */
    if (stored_user == Value::kAbsent) record->sso_user = strdup("");
    if (stored_password == Value::kAbsent) record->sso_password = strdup("");
    record->user = strdup(user);
    int status = REGSTORE_OK;
    for (Value outcome : {id, stored_user, stored_password}) {
        if (outcome == Value::kHasNul && status == REGSTORE_OK) {
            status =
                set_error(error, REGSTORE_FAILED,
                          text_printf("a stored credential of user '%s' holds a NUL byte", user));
        }
    }
    if (status == REGSTORE_OK && (record->user == nullptr || record->resource_id == nullptr ||
                                  record->sso_user == nullptr || record->sso_password == nullptr)) {
        status = out_of_memory(error);
    }
    if (status != REGSTORE_OK) regstore_free_credential(record);
    return status;
}

/* Searches the user's credentials: directly below the user's entry, or,
 * with a credential_base, the entries in that subtree that point back to
 * the user. `resource_id` NULL lists them all. kStale when the user's entry
 * is gone and `remembered` says its DN came from memory. */
int search_credentials(LdapStorage *session, const FoundUser &user, bool remembered,
                       const char *name, const char *resource_id, int resource_type, Pages *pages,
                       char **error) {
    const char *base = session->mapping->credential_base;
    char *owner = nullptr;
    if (base != nullptr) {
        char *value = ldap_filter_value(user.dn);
        owner = value != nullptr ? text_printf("(tavrelCredentialOwner=%s)", value) : nullptr;
        free(value);
        if (owner == nullptr) return out_of_memory(error);
    }
    char *filter = nullptr;
    if (resource_id != nullptr) {
        char *value = ldap_filter_value(resource_id);
        filter = value != nullptr ? text_printf(
                                        "(&(objectClass=tavrelCredential)%s(tavrelResourceId=%s)"
                                        "(tavrelResourceType=%d))",
                                        owner != nullptr ? owner : "", value, resource_type)
                                  : nullptr;
        free(value);
    } else {
        filter = text_printf("(&(objectClass=tavrelCredential)%s)", owner != nullptr ? owner : "");
    }
    free(owner);
    if (filter == nullptr) return out_of_memory(error);
    int rc = base != nullptr ? run_search(session, base, LDAP_SCOPE_SUBTREE, filter,
                                          kCredentialAttributes, pages)
                             : run_search(session, user.dn, LDAP_SCOPE_ONELEVEL, filter,
                                          kCredentialAttributes, pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT && base == nullptr && remembered) return kStale;
    if (rc == LDAP_NO_SUCH_OBJECT && base != nullptr) return REGSTORE_OK; /* none stored yet */
    return user_result(session, rc, name, "look up stored credentials", nullptr, error);
}

/* The entry, in a search result, of exactly (resource id, type), or NULL. */
LDAPMessage *exact_credential(LDAP *ld, const Pages &pages, const char *resource_id,
                              int resource_type) {
    for (Entries entry(ld, pages); entry.get() != nullptr; entry.next()) {
        int type = 0;
        if (has_value(ld, entry.get(), "tavrelResourceId", resource_id) &&
            entry_type(ld, entry.get(), &type) && type == resource_type) {
            return entry.get();
        }
    }
    return nullptr;
}

int no_credential(char **error, const char *user, const char *resource_id, int resource_type) {
    return set_error(error, REGSTORE_NO_CREDENTIAL,
                     text_printf("user '%s' has no stored credential '%s' of type %d", user,
                                 resource_id, resource_type));
}

int duplicate_credential(char **error, const char *user, const char *resource_id,
                         int resource_type) {
    return set_error(error, REGSTORE_DUPLICATE,
                     text_printf("user '%s' has a stored credential '%s' of type %d already", user,
                                 resource_id, resource_type));
}

namespace {

/* Adds the credential entry below `parent` (the user's entry, or with
 * `holder` the user's holder entry, when the entry names its owner too). */
int add_credential(LdapStorage *session, const FoundUser &found, const char *parent, bool holder,
                   const char *user, const char *resource_id, int resource_type,
                   const char *sso_user, const char *sso_password, char **error) {
    /* The name carries no meaning: credentials are found by their values.
     * Active Directory takes only a single-valued cn as the name of an
     * object of a class of its schema extension. */
    char *id_value = ldap_dn_value(resource_id);
    const bool by_cn = session->mapping->credential_rdn == CredentialRdn::kCn;
    char *dn = id_value == nullptr ? nullptr
               : by_cn             ? text_printf("cn=%s %d,%s", id_value, resource_type, parent)
                       : text_printf("tavrelResourceId=%s+tavrelResourceType=%d,%s", id_value,
                                     resource_type, parent);
    free(id_value);
    char *type_text = text_printf("%d", resource_type);
    if (dn == nullptr || type_text == nullptr) {
        free(dn);
        free(type_text);
        return out_of_memory(error);
    }

    /* Empty texts (and the owner without a holder) are left out: the
     * directory keeps no empty values. */
    Change classes(LDAP_MOD_ADD, "objectClass", "tavrelCredential");
    Change id(LDAP_MOD_ADD, "tavrelResourceId", resource_id);
    Change type(LDAP_MOD_ADD, "tavrelResourceType", type_text);
    Change stored_user(LDAP_MOD_ADD, "tavrelStoredUser", sso_user);
    Change stored_password(LDAP_MOD_ADD, "tavrelStoredPassword", sso_password);
    Change owner(LDAP_MOD_ADD, "tavrelCredentialOwner", found.dn);
    int rc =
        add_entry(session, dn,
                  {&classes, *resource_id != '\0' ? &id : nullptr, &type,
                   *sso_user != '\0' ? &stored_user : nullptr,
                   *sso_password != '\0' ? &stored_password : nullptr, holder ? &owner : nullptr});
    free(dn);
    free(type_text);
    if (rc == LDAP_ALREADY_EXISTS) {
        return duplicate_credential(error, user, resource_id, resource_type);
    }
    return user_result(session, rc, user, "store a credential", sso_password, error);
}

/* With a credential_base: the user's holder entry below it, made when
 * missing; *holder receives its DN (from malloc). A holder is found by the
 * owner it names, not by its name: domains that share a credential base
 * may each have a user of the same name, whose holders must not be one.
 * A new holder is "cn=<name>" when that name is free, else
 * "cn=<name> <16 hex digits of a hash of the owner's DN>". */
int credential_holder(LdapStorage *session, const FoundUser &found, const char *user, char **holder,
                      char **error) {
    *holder = nullptr;
    const char *base = session->mapping->credential_base;
    char *filter = holder_filter(found.dn);
    if (filter == nullptr) return out_of_memory(error);
    const char *const no_attributes[] = {LDAP_NO_ATTRS, nullptr};
    Pages pages;
    int rc = run_search(session, base, LDAP_SCOPE_SUBTREE, filter, no_attributes, &pages);
    free(filter);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
        return failure(session, rc, "store a credential", nullptr, error);
    }
    Entries existing(session->ld, pages);
    if (existing.get() != nullptr) {
        char *dn = ldap_get_dn(session->ld, existing.get());
        *holder = dn != nullptr ? strdup(dn) : nullptr;
        ldap_memfree(dn);
        return *holder != nullptr ? REGSTORE_OK : out_of_memory(error);
    }

    char *name = ldap_dn_value(user);
    uint64_t hash = text_hash(found.dn, true);
    Change classes(LDAP_MOD_ADD, "objectClass", "tavrelCredentialHolder");
    Change cn(LDAP_MOD_ADD, "cn", user);
    Change owner_value(LDAP_MOD_ADD, "tavrelCredentialOwner", found.dn);
    rc = LDAP_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 2 && rc == LDAP_ALREADY_EXISTS && name != nullptr; ++attempt) {
        free(*holder);
        *holder = attempt == 0 ? text_printf("cn=%s,%s", name, base)
                               : text_printf("cn=%s %016llx,%s", name,
                                             static_cast<unsigned long long>(hash), base);
        if (*holder == nullptr) break;
        /* The second name's cn value is its RDN's, as every class needs. */
        char *suffixed =
            attempt == 0 ? nullptr
                         : text_printf("%s %016llx", user, static_cast<unsigned long long>(hash));
        if (attempt == 1 && suffixed == nullptr) break;
        Change second_cn(LDAP_MOD_ADD, "cn", suffixed);
        rc = add_entry(session, *holder, {&classes, attempt == 0 ? &cn : &second_cn, &owner_value});
        free(suffixed);
    }
    free(name);
    if (*holder == nullptr) return out_of_memory(error);
    if (rc != LDAP_SUCCESS) {
        free(*holder);
        *holder = nullptr;
        return failure(session, rc, "store a credential", nullptr, error);
    }
    return REGSTORE_OK;
}

} /* namespace */

char *holder_filter(const char *owner_dn) {
    char *owner = ldap_filter_value(owner_dn);
    char *filter = owner != nullptr ? text_printf(
                                          "(&(objectClass=tavrelCredentialHolder)"
                                          "(tavrelCredentialOwner=%s))",
                                          owner)
                                    : nullptr;
    free(owner);
    return filter;
}

int create_credential(LdapStorage *session, const FoundUser &found, const char *user,
                      const char *resource_id, int resource_type, const char *sso_user,
                      const char *sso_password, char **error) {
    char *holder = nullptr;
    if (session->mapping->credential_base != nullptr) {
        int status = credential_holder(session, found, user, &holder, error);
        if (status != REGSTORE_OK) return status;
    }
    int status =
        add_credential(session, found, holder != nullptr ? holder : found.dn, holder != nullptr,
                       user, resource_id, resource_type, sso_user, sso_password, error);
    free(holder);
    return status;
}

} /* namespace directory */
} /* namespace vxadmin */
