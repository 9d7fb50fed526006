/*
 * Releasing what a storage hands out, and the names of the statuses.
 */
#include "storage_records.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

extern "C" {

const char *regstore_status_name(int status) {
    switch (status) {
        case REGSTORE_OK:
            return "ok";
        case REGSTORE_INVALID:
            return "invalid argument";
        case REGSTORE_NO_DOMAIN:
            return "unknown domain";
        case REGSTORE_NO_ADMIN:
            return "unknown administrator";
        case REGSTORE_BAD_PASSWORD:
            return "wrong password";
        case REGSTORE_NO_USER:
            return "unknown user";
        case REGSTORE_NO_GROUP:
            return "unknown group";
        case REGSTORE_NO_MEMBERSHIP:
            return "no such membership";
        case REGSTORE_NO_CREDENTIAL:
            return "unknown credential";
        case REGSTORE_DUPLICATE:
            return "exists already";
        case REGSTORE_UNAVAILABLE:
            return "registry unavailable";
        case REGSTORE_NOMEM:
            return "out of memory";
        case REGSTORE_POLICY:
            return "refused by the password rules";
        case REGSTORE_FAILED:
            return "database error";
        default:
            return "unknown status";
    }
}

void regstore_free_names(char **names, size_t count) {
    if (names == nullptr) return;
    for (size_t i = 0; i < count; ++i) free(names[i]);
    free(names);
}

// The record itself may be an element of an array, as in regstore_free_credentials, so it is left
// to its owner.
void regstore_free_credential(regstore_credential *credential) {
    if (credential == nullptr) return;
    free(credential->user);
    free(credential->resource_id);
    free(credential->sso_user);
    if (credential->sso_password != nullptr) {
        // A plain memset before free may be dropped by the compiler as a dead store;
        // OPENSSL_cleanse is not.
        OPENSSL_cleanse(credential->sso_password, strlen(credential->sso_password));
        free(credential->sso_password);
    }
    // With the pointers back at NULL, a second call on the same record frees nothing twice.
    memset(credential, 0, sizeof *credential);
}

void regstore_free_credentials(regstore_credential *credentials, size_t count) {
    if (credentials == nullptr) return;
    for (size_t i = 0; i < count; ++i) regstore_free_credential(&credentials[i]);
    free(credentials);
}

} /* extern "C" */
