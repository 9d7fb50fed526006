/*
 * Handing a registry refusal to the host as an error message, and the frame
 * of an export that takes the host's record and its error-message address.
 *
 * The host gets a copy of the text of message 0 of the registry's response,
 * allocated by the adapter (so the host can release it with a release export).
 * The response itself stays the caller's to free with znadmin_free.
 */
#ifndef TAVREL_REGISTRY_MESSAGE_H
#define TAVREL_REGISTRY_MESSAGE_H

#include <stdint.h>

#include "adapter_interface.h"
#include "vxadminapi.h"

/* Releases the text *error_message holds, if any, and stores there a copy of
 * message 0 of `response`. The output holds null afterwards when the response
 * has no text or the copy cannot be allocated. */
void error_message_replace(char **error_message, znadmin_response response);

/* A refused registry call, reported the way every export reports one: the
 * message is replaced as by error_message_replace, the trace gets the line
 * "<step>: <message 0> (<code 0>)", and the result is `rc`, the export's code
 * for the failed step, for the caller to return or keep. `step` names the
 * export and what it was doing, e.g. "SecurityGetRoles8(): Cannot get group
 * memberships"; it is a literal of the caller. */
int32_t registry_refusal(char **error_message, znadmin_response response, const char *step,
                         int32_t rc);

/* An export's frame, on its stack: the user name of the host's record (null
 * without a record, or for the record of a failed login), and where the
 * export's messages go. A host may pass no address for the message: the
 * messages then go to `discarded` and are dropped at the exit, so that no
 * step tests for the address. Never copied once begun (`message` may point
 * into it). */
struct ExportCall {
    const char *username;
    char **message; /* the host's address, or &discarded */
    char *discarded;
};

/* Begins `call` for the host's `user` and `error_message` (either may be
 * null); what the host's address holds is left alone. */
void export_begin(ExportCall *call, const AdapterUser *user, char **error_message);

/* The export's exit: the trace line "<name>(): exit. rc = <result>", then a
 * message that had no address dropped. Returns `result`. */
int32_t export_exit(ExportCall *call, const char *name, int32_t result);

#endif /* TAVREL_REGISTRY_MESSAGE_H */
