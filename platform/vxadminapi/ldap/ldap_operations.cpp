/*
 * Storage on a directory server, through OpenLDAP's client library.
 *
 * Layout (doc/ldap.md; schema in schema/tavrel-registry.schema). The base DN
 * comes from the URL in ZNADMIN_REGISTRY:
 *   ou=<domain>,<base>                         a domain (organizationalUnit)
 *   cn=<admin id>,ou=admins,ou=<domain>,<base>  its administrators: the
 *                                                DNs that contexts bind as
 *   users     inetOrgPerson entries anywhere below the domain, found by
 *             uid; account validity in tavrelAccountValid (absent: valid)
 *   groups    groupOfNames entries anywhere below the domain, found by
 *             member; the group's name is its cn
 *   stored credentials
 *             tavrelCredential entries directly below their user, found by
 *             (tavrelResourceId, tavrelResourceType)
 *
 * A session is one LDAP connection, bound as the administrator when the
 * context is made. Values from callers reach the server only as escaped
 * filter values (RFC 4515) or escaped DN values (RFC 4514), see
 * ldap_text.h; the directory's matching rules may fold case or spaces, so
 * every search result is checked again here for an exact match, as names
 * are exact throughout the registry.
 *
 * Sessions, outages and SIGPIPE: ldap_connection.h.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_admin.h"
#include "ldap_connection.h"
#include "ldap_text.h"
#include "storage.h"

namespace vxadmin {
namespace directory {
namespace {

/* ------------------------------------------------------------ results */

int no_user(char **error, const char *name) {
    return set_error(error, REGSTORE_NO_USER, text_printf("unknown user '%s'", name));
}

/* The outcome of an operation on the entry of user `name` or below it: a
 * missing entry means the user is gone. */
int user_result(LdapStorage *session, int rc, const char *name, const char *what,
                const char *secret, char **error) {
    if (rc == LDAP_NO_SUCH_OBJECT) return no_user(error, name);
    if (rc != LDAP_SUCCESS) return failure(session, rc, what, secret, error);
    return REGSTORE_OK;
}

/* ------------------------------------------------------------ values */

bool is_value(const struct berval *value, const char *text) {
    size_t length = strlen(text);
    return value->bv_len == length && memcmp(value->bv_val, text, length) == 0;
}

/* True when the attribute holds exactly `text` among its values. */
bool has_value(LDAP *ld, LDAPMessage *entry, const char *attribute, const char *text,
               bool ignore_case = false) {
    struct berval **values = ldap_get_values_len(ld, entry, attribute);
    bool found = false;
    for (size_t i = 0; values != nullptr && values[i] != nullptr && !found; ++i) {
        found = ignore_case ? values[i]->bv_len == strlen(text) &&
                                  strncasecmp(values[i]->bv_val, text, values[i]->bv_len) == 0
                            : is_value(values[i], text);
    }
    ldap_value_free_len(values);
    return found;
}

enum class Value { kPresent, kAbsent, kHasNul, kNoMemory };

/* A copy of a berval as a text from malloc. */
Value copy_value(const struct berval *value, char **text) {
    *text = nullptr;
    if (memchr(value->bv_val, '\0', value->bv_len) != nullptr) return Value::kHasNul;
    *text = static_cast<char *>(malloc(value->bv_len + 1));
    if (*text == nullptr) return Value::kNoMemory;
    memcpy(*text, value->bv_val, value->bv_len);
    (*text)[value->bv_len] = '\0';
    return Value::kPresent;
}

/* The attribute's first value, copied; `wipe` clears the library's copy. */
Value first_value(LDAP *ld, LDAPMessage *entry, const char *attribute, char **text,
                  bool wipe = false) {
    *text = nullptr;
    struct berval **values = ldap_get_values_len(ld, entry, attribute);
    Value outcome = Value::kAbsent;
    if (values != nullptr && values[0] != nullptr) outcome = copy_value(values[0], text);
    for (size_t i = 0; wipe && values != nullptr && values[i] != nullptr; ++i) {
        OPENSSL_cleanse(values[i]->bv_val, values[i]->bv_len);
    }
    ldap_value_free_len(values);
    return outcome;
}

/* Runs a search with the session's timeout; *result is NULL on failure. */
int run_search(LdapStorage *session, const char *base, int scope, const char *filter,
               const char *const *attributes, LDAPMessage **result) {
    *result = nullptr;
    int rc = ldap_search_ext_s(session->ld, base, scope, filter, const_cast<char **>(attributes), 0,
                               nullptr, nullptr, nullptr, LDAP_NO_LIMIT, result);
    if (rc != LDAP_SUCCESS) {
        ldap_msgfree(*result);
        *result = nullptr;
    }
    return rc;
}

/* Searches the whole domain for entries of `object_class` whose `attribute`
 * matches `value`, which is escaped here; LDAP_NO_MEMORY when the filter
 * cannot be made. */
int search_domain(LdapStorage *session, const char *object_class, const char *attribute,
                  const char *value, const char *const *attributes, LDAPMessage **result) {
    *result = nullptr;
    char *escaped = ldap_filter_value(value);
    char *filter = escaped != nullptr
                       ? text_printf("(&(objectClass=%s)(%s=%s))", object_class, attribute, escaped)
                       : nullptr;
    free(escaped);
    if (filter == nullptr) return LDAP_NO_MEMORY;
    int rc =
        run_search(session, session->domain_dn, LDAP_SCOPE_SUBTREE, filter, attributes, result);
    free(filter);
    return rc;
}

/* ------------------------------------------------------------ users */

struct FoundUser {
    char *dn = nullptr; /* from malloc */
    int valid = 1;
    bool has_account_class = false;
    ~FoundUser() { free(dn); }
};

/* Finds the user of the session's domain whose uid is exactly `name`. */
int find_user(LdapStorage *session, const char *name, FoundUser *found, char **error) {
    static const char *const attributes[] = {"uid", "tavrelAccountValid", "objectClass", nullptr};
    LDAPMessage *result = nullptr;
    int rc = search_domain(session, "inetOrgPerson", "uid", name, attributes, &result);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        return set_error(error, REGSTORE_NO_DOMAIN,
                         text_printf("unknown domain '%s'", session->domain));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "look up a user", nullptr, error);

    LDAP *ld = session->ld;
    LDAPMessage *match = nullptr;
    int matches = 0;
    for (LDAPMessage *entry = ldap_first_entry(ld, result); entry != nullptr;
         entry = ldap_next_entry(ld, entry)) {
        if (has_value(ld, entry, "uid", name)) {
            if (match == nullptr) match = entry;
            ++matches;
        }
    }
    int status = REGSTORE_OK;
    if (matches == 0) {
        status = no_user(error, name);
    } else if (matches > 1) {
        status = set_error(
            error, REGSTORE_FAILED,
            text_printf("several users of domain '%s' are named '%s'", session->domain, name));
    } else {
        char *dn = ldap_get_dn(ld, match);
        found->dn = dn != nullptr ? strdup(dn) : nullptr;
        ldap_memfree(dn);
        char *valid = nullptr;
        Value outcome = first_value(ld, match, "tavrelAccountValid", &valid);
        if (found->dn == nullptr || outcome == Value::kNoMemory) {
            status = out_of_memory(error);
        } else {
            found->valid =
                outcome == Value::kPresent ? (strcasecmp(valid, "TRUE") == 0 ? 1 : 0) : 1;
            found->has_account_class = has_value(ld, match, "objectClass", "tavrelAccount", true);
        }
        free(valid);
    }
    ldap_msgfree(result);
    return status;
}

/* The start of most calls: the session must be usable and the user known. */
int open_user(LdapStorage *session, const char *name, FoundUser *found, char **error) {
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    return find_user(session, name, found, error);
}

int ldap_get_user(Storage *storage, const char *name, int *valid, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    FoundUser user;
    int status = open_user(session, name, &user, error);
    if (status == REGSTORE_OK) *valid = user.valid;
    return status;
}

int ldap_set_user_valid(Storage *storage, const char *name, int valid, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    FoundUser user;
    int status = open_user(session, name, &user, error);
    if (status != REGSTORE_OK) return status;

    char true_text[] = "TRUE";
    char false_text[] = "FALSE";
    char class_text[] = "tavrelAccount";
    char valid_name[] = "tavrelAccountValid";
    char class_name[] = "objectClass";
    char *valid_values[] = {valid != 0 ? true_text : false_text, nullptr};
    char *class_values[] = {class_text, nullptr};
    LDAPMod set_valid = {};
    set_valid.mod_op = LDAP_MOD_REPLACE;
    set_valid.mod_type = valid_name;
    set_valid.mod_values = valid_values;
    LDAPMod add_class = {};
    add_class.mod_op = LDAP_MOD_ADD;
    add_class.mod_type = class_name;
    add_class.mod_values = class_values;
    LDAPMod *mods[] = {&set_valid, user.has_account_class ? nullptr : &add_class, nullptr};
    int rc = ldap_modify_ext_s(session->ld, user.dn, mods, nullptr, nullptr);
    return user_result(session, rc, name, "set account validity", nullptr, error);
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
    FoundUser user;
    status = find_user(session, name, &user, error);
    if (status != REGSTORE_OK) return status;

    /* The password-modify extended operation: the server hashes the new
     * password by its own policy before it stores it. */
    struct berval identity = {strlen(user.dn), user.dn};
    struct berval new_password = {strlen(password), const_cast<char *>(password)};
    struct berval generated = {0, nullptr};
    int rc =
        ldap_passwd_s(session->ld, &identity, nullptr, &new_password, &generated, nullptr, nullptr);
    if (generated.bv_val != nullptr) {
        OPENSSL_cleanse(generated.bv_val, generated.bv_len);
        ber_memfree(generated.bv_val);
    }
    return user_result(session, rc, name, "set a password", password, error);
}

/* The group's name: the value of its RDN when that is a single cn, else its
 * first cn. */
Value group_name(LDAP *ld, LDAPMessage *entry, char **name) {
    *name = nullptr;
    Value outcome = Value::kAbsent;
    char *dn = ldap_get_dn(ld, entry);
    LDAPDN parsed = nullptr;
    if (dn != nullptr && ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
        parsed != nullptr && parsed[0] != nullptr && parsed[0][0] != nullptr &&
        parsed[0][1] == nullptr) {
        const LDAPAVA *ava = parsed[0][0];
        if (ava->la_attr.bv_len == 2 && strncasecmp(ava->la_attr.bv_val, "cn", 2) == 0 &&
            (ava->la_flags & LDAP_AVA_BINARY) == 0) {
            outcome = copy_value(&ava->la_value, name);
        }
    }
    ldap_dnfree(parsed);
    ldap_memfree(dn);
    if (outcome == Value::kAbsent) outcome = first_value(ld, entry, "cn", name);
    return outcome;
}

int ldap_list_memberships(Storage *storage, const char *name, char ***names, size_t *count,
                          char **error) {
    *names = nullptr;
    *count = 0;
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    FoundUser user;
    int status = open_user(session, name, &user, error);
    if (status != REGSTORE_OK) return status;

    static const char *const attributes[] = {"cn", nullptr};
    LDAPMessage *result = nullptr;
    int rc = search_domain(session, "groupOfNames", "member", user.dn, attributes, &result);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "list group memberships", nullptr, error);

    LDAP *ld = session->ld;
    int entries = ldap_count_entries(ld, result);
    char **list = nullptr;
    size_t made = 0;
    if (entries > 0) {
        list = static_cast<char **>(calloc(static_cast<size_t>(entries), sizeof(char *)));
        if (list == nullptr) status = REGSTORE_NOMEM;
    }
    for (LDAPMessage *entry = ldap_first_entry(ld, result);
         entry != nullptr && status == REGSTORE_OK && made < static_cast<size_t>(entries);
         entry = ldap_next_entry(ld, entry)) {
        Value outcome = group_name(ld, entry, &list[made]);
        if (outcome == Value::kNoMemory) status = REGSTORE_NOMEM;
        if (outcome == Value::kPresent) ++made; /* a group without a usable name is skipped */
    }
    ldap_msgfree(result);
    if (status != REGSTORE_OK) {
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

/* Searches the credentials directly below the user's entry; `filter` NULL
 * lists them all. */
int search_credentials(LdapStorage *session, const FoundUser &user, const char *name,
                       const char *resource_id, int resource_type, LDAPMessage **result,
                       char **error) {
    char *filter = nullptr;
    if (resource_id != nullptr) {
        char *value = ldap_filter_value(resource_id);
        filter = value != nullptr ? text_printf(
                                        "(&(objectClass=tavrelCredential)(tavrelResourceId=%s)"
                                        "(tavrelResourceType=%d))",
                                        value, resource_type)
                                  : nullptr;
        free(value);
    } else {
        filter = strdup("(objectClass=tavrelCredential)");
    }
    if (filter == nullptr) return out_of_memory(error);
    int rc =
        run_search(session, user.dn, LDAP_SCOPE_ONELEVEL, filter, kCredentialAttributes, result);
    free(filter);
    return user_result(session, rc, name, "look up stored credentials", nullptr, error);
}

/* The start of the credential calls: the session usable, the user known
 * and the search below the user's entry done; *result is the caller's to
 * free when REGSTORE_OK. */
int open_credentials(LdapStorage *session, const char *user, const char *resource_id,
                     int resource_type, FoundUser *found, LDAPMessage **result, char **error) {
    *result = nullptr;
    int status = open_user(session, user, found, error);
    if (status != REGSTORE_OK) return status;
    return search_credentials(session, *found, user, resource_id, resource_type, result, error);
}

/* The entry, in a search result, of exactly (resource id, type), or NULL. */
LDAPMessage *exact_credential(LDAP *ld, LDAPMessage *result, const char *resource_id,
                              int resource_type) {
    for (LDAPMessage *entry = ldap_first_entry(ld, result); entry != nullptr;
         entry = ldap_next_entry(ld, entry)) {
        int type = 0;
        if (has_value(ld, entry, "tavrelResourceId", resource_id) && entry_type(ld, entry, &type) &&
            type == resource_type) {
            return entry;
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

int ldap_get_credential(Storage *storage, const char *user, const char *resource_id,
                        int resource_type, regstore_credential *credential, char **error) {
    *credential = regstore_credential{};
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    FoundUser found;
    LDAPMessage *result = nullptr;
    int status =
        open_credentials(session, user, resource_id, resource_type, &found, &result, error);
    if (status != REGSTORE_OK) return status;
    LDAPMessage *entry = exact_credential(session->ld, result, resource_id, resource_type);
    status = entry != nullptr ? read_credential(session->ld, entry, user, credential, error)
                              : REGSTORE_NO_CREDENTIAL;
    ldap_msgfree(result);
    if (status == REGSTORE_NO_CREDENTIAL)
        return no_credential(error, user, resource_id, resource_type);
    return status;
}

int ldap_list_credentials(Storage *storage, const char *user, regstore_credential **credentials,
                          size_t *count, char **error) {
    *credentials = nullptr;
    *count = 0;
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    FoundUser found;
    LDAPMessage *result = nullptr;
    int status = open_credentials(session, user, nullptr, 0, &found, &result, error);
    if (status != REGSTORE_OK) return status;

    LDAP *ld = session->ld;
    int entries = ldap_count_entries(ld, result);
    regstore_credential *list = nullptr;
    size_t made = 0;
    if (entries > 0) {
        list = static_cast<regstore_credential *>(
            calloc(static_cast<size_t>(entries), sizeof(regstore_credential)));
        if (list == nullptr) status = out_of_memory(error);
    }
    for (LDAPMessage *entry = ldap_first_entry(ld, result);
         entry != nullptr && status == REGSTORE_OK && made < static_cast<size_t>(entries);
         entry = ldap_next_entry(ld, entry)) {
        int outcome = read_credential(ld, entry, user, &list[made], error);
        if (outcome == REGSTORE_OK) {
            ++made;
        } else if (outcome != REGSTORE_NO_CREDENTIAL) {
            status = outcome;
        }
    }
    ldap_msgfree(result);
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
}

int ldap_create_credential(Storage *storage, const char *user, const char *resource_id,
                           int resource_type, const char *sso_user, const char *sso_password,
                           char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    /* The credential may exist under another name (written by hand). */
    FoundUser found;
    LDAPMessage *result = nullptr;
    int status =
        open_credentials(session, user, resource_id, resource_type, &found, &result, error);
    if (status != REGSTORE_OK) return status;
    bool exists = exact_credential(session->ld, result, resource_id, resource_type) != nullptr;
    ldap_msgfree(result);
    if (exists) return duplicate_credential(error, user, resource_id, resource_type);

    char *id_value = ldap_dn_value(resource_id);
    char *dn = id_value != nullptr ? text_printf("tavrelResourceId=%s+tavrelResourceType=%d,%s",
                                                 id_value, resource_type, found.dn)
                                   : nullptr;
    free(id_value);
    char *type_text = text_printf("%d", resource_type);
    if (dn == nullptr || type_text == nullptr) {
        free(dn);
        free(type_text);
        return out_of_memory(error);
    }

    char class_name[] = "objectClass";
    char id_name[] = "tavrelResourceId";
    char type_name[] = "tavrelResourceType";
    char user_name[] = "tavrelStoredUser";
    char password_name[] = "tavrelStoredPassword";
    char class_text[] = "tavrelCredential";
    struct berval class_value = {strlen(class_text), class_text};
    struct berval id_bv = {strlen(resource_id), const_cast<char *>(resource_id)};
    struct berval type_bv = {strlen(type_text), type_text};
    struct berval user_bv = {strlen(sso_user), const_cast<char *>(sso_user)};
    struct berval password_bv = {strlen(sso_password), const_cast<char *>(sso_password)};
    struct berval *class_values[] = {&class_value, nullptr};
    struct berval *id_values[] = {&id_bv, nullptr};
    struct berval *type_values[] = {&type_bv, nullptr};
    struct berval *user_values[] = {&user_bv, nullptr};
    struct berval *password_values[] = {&password_bv, nullptr};
    LDAPMod mods[5] = {};
    char *names[5] = {class_name, id_name, type_name, user_name, password_name};
    struct berval **values[5] = {class_values, id_values, type_values, user_values,
                                 password_values};
    LDAPMod *list[6] = {};
    size_t used = 0;
    for (size_t i = 0; i < 5; ++i) {
        if (values[i][0]->bv_len == 0) continue; /* empty stored texts are left out */
        mods[i].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
        mods[i].mod_type = names[i];
        mods[i].mod_bvalues = values[i];
        list[used++] = &mods[i];
    }
    int rc = ldap_add_ext_s(session->ld, dn, list, nullptr, nullptr);
    free(dn);
    free(type_text);
    if (rc == LDAP_ALREADY_EXISTS) {
        return duplicate_credential(error, user, resource_id, resource_type);
    }
    return user_result(session, rc, user, "store a credential", sso_password, error);
}

int ldap_remove_credential(Storage *storage, const char *user, const char *resource_id,
                           int resource_type, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    FoundUser found;
    LDAPMessage *result = nullptr;
    int status =
        open_credentials(session, user, resource_id, resource_type, &found, &result, error);
    if (status != REGSTORE_OK) return status;
    LDAPMessage *entry = exact_credential(session->ld, result, resource_id, resource_type);
    char *dn = entry != nullptr ? ldap_get_dn(session->ld, entry) : nullptr;
    ldap_msgfree(result);
    if (entry == nullptr) return no_credential(error, user, resource_id, resource_type);
    if (dn == nullptr) return out_of_memory(error);
    int rc = ldap_delete_ext_s(session->ld, dn, nullptr, nullptr);
    ldap_memfree(dn);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_credential(error, user, resource_id, resource_type);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "remove a credential", nullptr, error);
    return REGSTORE_OK;
}

/* ------------------------------------------------------------ the seam */

const StorageOps kLdapOps = {
    session_close,          ldap_get_user,       ldap_set_user_valid,   ldap_set_user_password,
    ldap_list_memberships,  ldap_get_credential, ldap_list_credentials, ldap_create_credential,
    ldap_remove_credential, &kLdapAdminOps,
};

} /* namespace */
} /* namespace directory */

uint32_t ldap_storage_open(const char *url, const char *admin_id, const char *admin_pw,
                           const char *domain, Storage **storage, char **message) {
    return directory::session_open(url, admin_id, admin_pw, domain, &directory::kLdapOps, storage,
                                   message);
}

} /* namespace vxadmin */
