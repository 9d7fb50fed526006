#include "registry_message.h"

#include "alloc.h"

void error_message_replace(char **error_message, znadmin_response response) {
    adapter_free(*error_message);
    *error_message = adapter_strdup(znadmin_response_getmessage(response, 0));
}
