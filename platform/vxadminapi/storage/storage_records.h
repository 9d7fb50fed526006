/*
 * The vocabulary both storages speak: statuses, the stored credential
 * record, and the functions that release what a storage hands out.
 *
 * The SQLite store (sqlite/registry_store.h) and the directory storage
 * (ldap/) return these statuses and fill these records; the C interface
 * (api/) turns them into response codes and objects. Neither storage
 * depends on the other: both depend on this header.
 *
 * Conventions
 *  - A status is REGSTORE_OK (0) on success, one of the values below
 *    otherwise.
 *  - Records, arrays of records and arrays of texts handed out by a storage
 *    are allocated with malloc and released with the regstore_free_*
 *    function below that matches, whichever storage made them. A stored
 *    password is wiped before its memory is released.
 *  - The functions are safe to call from any thread and never throw.
 */
#ifndef VXADMINAPI_STORAGE_RECORDS_H
#define VXADMINAPI_STORAGE_RECORDS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. */
enum {
    REGSTORE_OK = 0,
    REGSTORE_INVALID = 1,       /* NULL or empty argument, bad flag */
    REGSTORE_NO_DOMAIN = 2,     /* the domain does not exist */
    REGSTORE_NO_ADMIN = 3,      /* the administrator does not exist */
    REGSTORE_BAD_PASSWORD = 4,  /* password does not match (or none is set) */
    REGSTORE_NO_USER = 5,       /* the user does not exist */
    REGSTORE_NO_GROUP = 6,      /* the group does not exist */
    REGSTORE_NO_MEMBERSHIP = 7, /* the user is not a member of the group */
    REGSTORE_NO_CREDENTIAL = 8, /* no such stored credential */
    REGSTORE_DUPLICATE = 9,     /* the object exists already */
    REGSTORE_UNAVAILABLE = 10,  /* file missing, not a registry, I/O, lock */
    REGSTORE_NOMEM = 11,        /* out of memory */
    REGSTORE_FAILED = 12,       /* any other database failure */
    REGSTORE_POLICY = 13        /* the directory's password rules refused a password */
};

/* Stored single-sign-on credentials. */
typedef struct regstore_credential {
    char *user; /* the registry user it belongs to */
    char *resource_id;
    int resource_type;
    char *sso_user;     /* stored user name */
    char *sso_password; /* stored password, as given */
} regstore_credential;

/* Releases the texts of one record (not the record itself); NULL ignored. */
void regstore_free_credential(regstore_credential *credential);
/* Releases an array of records with their texts. */
void regstore_free_credentials(regstore_credential *credentials, size_t count);
/* Releases an array of texts. */
void regstore_free_names(char **names, size_t count);

/* A short English name of a status, e.g. "unknown user". */
const char *regstore_status_name(int status);

#ifdef __cplusplus
}
#endif

#endif /* VXADMINAPI_STORAGE_RECORDS_H */
