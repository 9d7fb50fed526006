/*
 * Handing a registry refusal to the host as an error message.
 *
 * The host gets a copy of the text of message 0 of the registry's response,
 * allocated by the adapter (so the host can release it with a release export).
 * The response itself stays the caller's to free with znadmin_free.
 */
#ifndef TAVREL_REGISTRY_MESSAGE_H
#define TAVREL_REGISTRY_MESSAGE_H

#include "vxadminapi.h"

/* Releases the text *error_message holds, if any, and stores there a copy of
 * message 0 of `response`. The output holds null afterwards when the response
 * has no text or the copy cannot be allocated. */
void error_message_replace(char **error_message, znadmin_response response);

#endif /* TAVREL_REGISTRY_MESSAGE_H */
