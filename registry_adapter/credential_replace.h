/*
 * Replacing a user's prefixed data-source credentials as one set, for
 * SecuritySetUserInfo8.
 *
 * credentials_replace lists the user's stored credentials, deletes every one
 * whose id carries the credential prefix (resource_id.h), then creates one
 * credential per entry of `entries`, up to its first null, under prefix +
 * data_source, all on the caller's context. These are separate registry
 * calls, not a transaction: a reader running meanwhile may find the user
 * between the old set and the new one.
 *
 * Undo: before anything is deleted, the id, stored user name and stored
 * password of every prefixed credential the listing shows are copied. When an
 * entry cannot be written (the registry refuses it, or it has no data-source
 * name, or its resource id cannot be allocated) the creations stop there, the
 * credentials this call created are deleted and the ones it deleted are
 * created again from the copies, so that a failed call leaves the user with
 * the logins it had. Each undo step writes a trace line naming the resource
 * id; no stored password ever reaches the trace, and the copies are wiped
 * before release. When the copies cannot be allocated, nothing is deleted or
 * created.
 *
 * Results: 0 when the listing, every deletion and every creation went
 * through, 5 otherwise. A refused listing or deletion is reported (the
 * registry's message replaces *error_message, a trace line) and the creations
 * go on, since stale logins may then remain; a refused creation's message
 * replaces any earlier one. The undo's own failures are traced only: they
 * change neither the result nor the message.
 *
 * `context` is the caller's and stays held for the whole call; `username`
 * names the registry user; `entries` belongs to the host and is only read.
 * Thread-safe for distinct contexts.
 */
#ifndef TAVREL_CREDENTIAL_REPLACE_H
#define TAVREL_CREDENTIAL_REPLACE_H

#include <stdint.h>

#include "adapter_interface.h"
#include "vxadminapi.h"

int32_t credentials_replace(znadmin_context context, const char *username,
                            AdapterCredential *const *entries, char **error_message);

#endif /* TAVREL_CREDENTIAL_REPLACE_H */
