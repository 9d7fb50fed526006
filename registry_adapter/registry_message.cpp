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

void export_begin(ExportCall *call, const AdapterUser *user, char **error_message) {
    call->username = user != nullptr ? user->username : nullptr;
    call->discarded = nullptr;
    call->message = error_message != nullptr ? error_message : &call->discarded;
}

int32_t export_exit(ExportCall *call, const char *name, int32_t result) {
    trace_write("%s(): exit. rc = %d", name, result);
    adapter_free(call->discarded);
    call->discarded = nullptr;
    return result;
}
