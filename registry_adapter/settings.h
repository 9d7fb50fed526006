/*
 * AdapterSettings: the registry adapter's process-wide settings.
 *
 * Written only by the initialisation inside SecurityLogin8, which runs on one
 * thread at a time while no pool exists; every request reads them without a
 * lock afterwards. Every text is the adapter's own copy (adapter_malloc) and
 * lives until a later initialisation replaces it. The role and credential
 * prefixes keep their first values for the life of the process.
 */
#ifndef TAVREL_SETTINGS_H
#define TAVREL_SETTINGS_H

#include <stdint.h>

#include "param_list.h"

#define DEFAULT_ROLE_PREFIX "SiebelRole-"
#define DEFAULT_CREDENTIAL_PREFIX "SiebelCred-"
#define DEFAULT_POOL_SIZE 5
#define DEFAULT_RETRY_TIMEOUT 5

typedef struct AdapterSettings {
    char *vxadmin_id;                /* "adminname" */
    char *vxadmin_pw;                /* "adminpassword", possibly decrypted */
    int32_t decrypt_flag;            /* "decryptadminpassword" */
    char *key_path;                  /* "keylocation" */
    char *domain_id;                 /* "domain" */
    int32_t pool_size;               /* "contextpoolsize"; 0 becomes 5 */
    int32_t retry_timeout;           /* "vxmgrretrytimeout", seconds; 0 becomes 5 */
    char *role_prefix;               /* "rolegroupprefix", default "SiebelRole-" */
    char *credential_prefix;         /* "credentialtypeprefix", default "SiebelCred-" */
    int32_t strip_role_prefix;       /* "striproleprefix" */
    int32_t disable_change_password; /* "disablechangepassword" */
    int32_t disable_set_user_info;   /* "disablesetuserinfo" */
    char *default_credential_user;   /* "defaultcredentialuserid" */
} AdapterSettings;

/* The one instance. Before any initialisation: every text null, pool size 0,
 * retry timeout 5, strip flag 1, the other integers 0. */
extern AdapterSettings adapter_settings;

/* Reads every setting from `params` into adapter_settings, by the rules of
 * each, writing its trace line, in this order: "tracefile", "adminname",
 * "adminpassword" (with "decryptadminpassword", and "keylocation" and
 * "placeholderpassword" for the decryption step, which gets them from here),
 * "domain", "contextpoolsize", "vxmgrretrytimeout", the role and credential
 * prefixes (kept once set), "striproleprefix", "disablechangepassword",
 * "disablesetuserinfo", "defaultcredentialuserid". Returns 0, or RC_NO_KEY
 * (19) when the decryption step ends the call, or RC_NO_CONNECTION (3) when a
 * text setting cannot be copied (no memory); the later settings are then not
 * read, and the initialisation must not go on.
 *
 * Called by the initialisation only, under the install lock. A setting whose
 * value does not change is not written, and a text that requests may be
 * reading (the default credential user) is not released when replaced but
 * kept for the life of the process, so that a request running during a second
 * initialisation never reads freed memory. The administrator password is
 * wiped before it is released.
 */
int32_t settings_read(const ParamList *params);

/* Requests read the settings that a later initialisation may change while
 * they run (after a failed rebuild) through these, and the initialisation
 * writes them with matching atomic stores: a request sees the old value or
 * the new one, never a torn one. */
static inline int32_t setting_int(const int32_t *field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}
static inline const char *setting_text(char *const *field) {
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

/* Reads an integer setting like atoi: optional leading white space and sign,
 * then decimal digits up to the first other character; no digits give 0.
 * Values outside the 32-bit range saturate. */
int32_t settings_read_int(const char *text);

#endif /* TAVREL_SETTINGS_H */
