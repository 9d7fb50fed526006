/*
 * One stored data-source credential of a registry user.
 *
 * fetch_credential asks the registry for the credential that `user_id` keeps
 * under the resource id credential prefix + `data_source` (resource type 0),
 * on a context leased for this one call and given back before it returns.
 *
 * Results:
 *  0  *credential holds a new AdapterCredential (record and its three texts
 *     separate blocks, the caller's to release): the stored user name and
 *     password, and a copy of `data_source` (not the resource id).
 *  7  no credential. When the registry refused, *error_message holds a copy
 *     of its message (a message it held before is released first); when the
 *     fetch could not be made (null user id or data source, no pool, no memory
 *     for the resource id) nothing is stored. When the record or one of its
 *     texts cannot be allocated, the result is 7 too, nothing is stored and
 *     nothing is leaked.
 * *credential is written only on success. Writes no trace line.
 *
 * Thread-safe. `credential` and `error_message` must be valid addresses.
 */
#ifndef TAVREL_CREDENTIALS_H
#define TAVREL_CREDENTIALS_H

#include <stdint.h>

#include "adapter_interface.h"

int32_t fetch_credential(const char *user_id, const char *data_source,
                         AdapterCredential **credential, char **error_message);

#endif /* TAVREL_CREDENTIALS_H */
