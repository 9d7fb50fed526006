/*
 * Administration contexts. A context is an administrator's authenticated
 * session with one domain of the registry: it owns its own storage session
 * (on a registry file, a connection that joins those of the file's other
 * sessions; on a directory server, a bound connection), so that distinct
 * contexts work in parallel like distinct connections to a server. The
 * registry is the one named by ZNADMIN_REGISTRY when the context is created
 * (storage.h); a value with a blank at either end is refused.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "vxadminapi_codes.h"

namespace vxadmin {

Storage *context_storage(znadmin_context context, znadmin_response *response, const char *caller) {
    if (context == nullptr) {
        respond_bad_argument(response, "context");
        return nullptr;
    }
    object_check(context, Kind::kContext, caller);
    Context *open = as_context(context);
    if (open->storage == nullptr) {
        respond(response, ZNADMIN_CODE_CONTEXT_DELETED, "the context was deleted");
    }
    return open->storage;
}

void context_release(Context *context) {
    if (context->storage != nullptr) context->storage->ops->close(context->storage);
    context->storage = nullptr;
}

} /* namespace vxadmin */

using namespace vxadmin;

extern "C" {

int znadmin_context_createdefault2(const char *admin_id, const char *admin_pw, const char *domain,
                                   znadmin_context *context, znadmin_response *response) {
    if (context != nullptr) *context = nullptr;
    Fault fault;
    if (control_enter(Op::kContextCreate, &fault)) return respond_fault(response, fault);
    if (context == nullptr) return respond_bad_argument(response, "context output");
    if (admin_id == nullptr) return respond_bad_argument(response, "administrator id");
    if (admin_pw == nullptr) return respond_bad_argument(response, "administrator password");
    if (domain == nullptr) return respond_bad_argument(response, "domain");

    const char *location = getenv("ZNADMIN_REGISTRY");
    if (location == nullptr || *location == '\0') {
        respond(response, ZNADMIN_CODE_REGISTRY_UNAVAILABLE,
                "ZNADMIN_REGISTRY is not set; it must name the registry database file or "
                "directory URL");
        return 0;
    }

    /* A blank at either end is a slip of the hand in an environment file
     * (" ldap://..." would be taken for a file name): refused, named, and
     * never trimmed, which might open a file the operator did not mean. */
    size_t length = strlen(location);
    if (isspace(static_cast<unsigned char>(location[0])) ||
        isspace(static_cast<unsigned char>(location[length - 1]))) {
        char named[512]; /* a response's message holds no more */
        snprintf(named, sizeof named,
                 "ZNADMIN_REGISTRY '%s' begins or ends with a blank, which no registry location "
                 "has: remove it",
                 location);
        respond(response, ZNADMIN_CODE_REGISTRY_UNAVAILABLE, named);
        return 0;
    }

    Storage *storage = nullptr;
    char *message = nullptr;
    uint32_t code = storage_open(location, admin_id, admin_pw, domain, &storage, &message);
    if (code != ZNADMIN_CODE_OK) {
        respond(response, code, message != nullptr ? message : "out of memory");
        free(message);
        return 0;
    }

    Context *made = static_cast<Context *>(object_new(Kind::kContext, sizeof(Context)));
    if (made == nullptr) {
        storage->ops->close(storage);
        respond(response, ZNADMIN_CODE_OUT_OF_MEMORY, "out of memory");
        return 0;
    }
    made->storage = storage;
    count_context_made();
    *context = reinterpret_cast<znadmin_context>(made);
    return respond_ok(response);
}

int znadmin_context_delete(znadmin_context context, znadmin_response *response) {
    Fault fault;
    if (control_enter(Op::kContextDelete, &fault)) return respond_fault(response, fault);
    if (context_storage(context, response, "znadmin_context_delete") == nullptr) return 0;
    context_release(as_context(context));
    return respond_ok(response);
}

} /* extern "C" */
