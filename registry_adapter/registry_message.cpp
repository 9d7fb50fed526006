/*
 * Copies a registry response's first message to the host and traces refused calls.
 */
#include "registry_message.h"

#include "alloc.h"
#include "trace.h"

void error_message_replace(char **error_message, znadmin_response response) {
    // Freed unconditionally, so *error_message must start as null or an adapter allocation.
    adapter_free(*error_message);
    *error_message = adapter_strdup(znadmin_response_getmessage(response, 0));
}

int32_t registry_refusal(char **error_message, znadmin_response response, const char *step,
                         int32_t rc) {
    error_message_replace(error_message, response);
    // Reads the response, not the copy, so a failed copy still leaves the text traced.
    trace_write("%s: %s (%d)", step, trace_text(znadmin_response_getmessage(response, 0)),
                static_cast<int>(znadmin_response_getcode(response, 0)));
    return rc;
}
