/*
 * The host security-adapter interface shared by both adapters.
 *
 * Conventions
 *  - Records are plain C structures whose layout is fixed by the host.
 *  - Every block an adapter hands to the host (records, arrays, texts, error
 *    messages) comes from malloc/calloc and is a separate block; the host gives
 *    each one back through any of the five release exports, which free exactly
 *    that block and nothing it points to.
 *  - The host owns everything it passes in; the adapters copy what they keep.
 *  - An error-message output is set either to null or to a text the adapter
 *    allocated.
 *  - Every export may be called from several threads at once.
 */
#ifndef TAVREL_ADAPTER_INTERFACE_H
#define TAVREL_ADAPTER_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVREL_EXPORT __attribute__((visibility("default")))

typedef struct AdapterParam {
    const char *name;
    const char *value;
} AdapterParam;

typedef struct AdapterUser {
    char *username;
    int32_t account_status;
} AdapterUser;

typedef struct AdapterCredential {
    char *password;
    char *data_source;
    char *username;
} AdapterCredential;

typedef struct AdapterUserInfo {
    int32_t account_status;
    void *reserved1;                 /* unused word, written as zero */
    AdapterCredential **credentials; /* null-terminated array, or null */
    void *reserved2;                 /* unused word, written as zero */
    char *password;
} AdapterUserInfo;

/* Account status values. */
enum { ACCOUNT_UNKNOWN = 0, ACCOUNT_ACTIVE = 1, ACCOUNT_SUSPENDED = 2 };

/* Result codes of the exports. */
enum {
    RC_OK = 0,
    RC_NO_CONNECTION = 3,   /* login / roles: no registry connection, or no user name */
    RC_PASSWORD_FAILED = 4, /* change password: no connection, or refused */
    RC_USERINFO_FAILED = 5, /* user info cannot be read or written */
    RC_NO_CREDENTIAL = 7,   /* no credential for that user and data source */
    RC_UNKNOWN_USER = 8,    /* the user is not in the registry */
    RC_NOT_OFFERED = 9,     /* switched off by a setting, or not offered */
    RC_NO_KEY = 19          /* the key for an encrypted admin password cannot be had */
};

#define ADAPTER_VERSION 20008

TAVREL_EXPORT int32_t SecurityAdapterVersion(void);
TAVREL_EXPORT int32_t SecurityLogin8(const char *user_name, const char *second_text,
                                     const AdapterParam *params, AdapterUser **user,
                                     char **error_message);
TAVREL_EXPORT char *SecurityGetUsername8(const AdapterUser *user);
TAVREL_EXPORT int32_t SecurityGetAccountStatus8(const AdapterUser *user);
TAVREL_EXPORT int32_t SecurityGetCredentials8(const AdapterUser *user, const char *data_source,
                                              AdapterCredential **credential, char **error_message);
TAVREL_EXPORT int32_t SecurityGetRoles8(const AdapterUser *user, char ***roles,
                                        char **error_message);
TAVREL_EXPORT int32_t SecurityGetUserInfo8(const AdapterUser *user, void *unused,
                                           AdapterUserInfo **info, char **error_message);
TAVREL_EXPORT int32_t SecuritySetUserInfo8(AdapterUser *user, void *unused,
                                           const AdapterUserInfo *info, char **error_message);
TAVREL_EXPORT int32_t SecurityChangePassword8(const AdapterUser *user, const char *new_password,
                                              char **error_message);
TAVREL_EXPORT void SecurityFreeCredentials8(void *block);
TAVREL_EXPORT void SecurityFreeErrMessage8(void *block);
TAVREL_EXPORT void SecurityFreeRoles8(void *block);
TAVREL_EXPORT void SecurityFreeUser8(void *block);
TAVREL_EXPORT void SecurityFreeUserInfo8(void *block);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_ADAPTER_INTERFACE_H */
