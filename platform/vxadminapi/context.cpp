/*
 * Administration contexts. A context is an administrator's authenticated
 * session with one domain of the registry: it owns its own store handle, so
 * that distinct contexts work in parallel like distinct connections to a
 * server. The registry file is the one named by ZNADMIN_REGISTRY when the
 * context is created.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "library_internal.h"
#include "vxadminapi_codes.h"

namespace vxadmin {

// Opening a context ends with a verified store handle inside a Context object, and later calls
// reach that handle through context_store. A null store marks a deleted context: context_release
// closes the handle and clears the pointer but leaves the object itself in place. That lets a
// later call with the same handle be answered with ZNADMIN_CODE_CONTEXT_DELETED. When
// context_store returns null the response has already been given, so callers just return 0.
regstore *context_store(znadmin_context context, znadmin_response *response,
                        const char *caller) {
    if (context == nullptr) {
        respond_bad_argument(response, "context");
        return nullptr;
    }
    object_check(context, Kind::kContext, caller);
    Context *open = as_context(context);
    if (open->store == nullptr) {
        respond(response, ZNADMIN_CODE_CONTEXT_DELETED, "the context was deleted");
    }
    return open->store;
}

void context_release(Context *context) {
    regstore_close(context->store);
    context->store = nullptr;
}

}  // namespace vxadmin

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

    const char *path = getenv("ZNADMIN_REGISTRY");
    if (path == nullptr || *path == '\0') {
        respond(response, ZNADMIN_CODE_REGISTRY_UNAVAILABLE,
                "ZNADMIN_REGISTRY is not set; it must name the registry database file");
        return 0;
    }

    regstore *store = nullptr;
    char *error = nullptr;
    int status = regstore_open(path, REGSTORE_OPEN_EXISTING, &store, &error);
    if (status != REGSTORE_OK) {
        // Running out of memory says nothing about the registry file, so it keeps its own status
        // and is not reported as an unusable registry.
        if (status == REGSTORE_NOMEM) return respond_store(response, status, error);
        // The fixed text takes 51 characters and the terminator one, so 64 covers them: a path of
        // 10 and an error of 20 get 94 bytes and need 82. Without an error text the status name
        // has to fit in the remaining 12, and snprintf stops at the limit.
        size_t length = strlen(path) + (error != nullptr ? strlen(error) : 0) + 64;
        char *message = static_cast<char *>(malloc(length));
        if (message != nullptr) {
            snprintf(message, length, "registry named by ZNADMIN_REGISTRY (%s) is unusable: %s",
                     path, error != nullptr ? error : regstore_status_name(status));
        }
        respond(response, ZNADMIN_CODE_REGISTRY_UNAVAILABLE,
                message != nullptr ? message : "registry named by ZNADMIN_REGISTRY is unusable");
        free(message);
        free(error);
        return 0;
    }

    status = regstore_verify_admin(store, domain, admin_id, admin_pw, &error);
    if (status != REGSTORE_OK) {
        // The handle has no owner until a Context holds it, so each failure from here on must
        // close it. The error text is still used after the close.
        regstore_close(store);
        return respond_store(response, status, error);
    }

    // Counts the terminator, so the memcpy below brings it along: "acme" adds 5 bytes to the
    // block.
    size_t domain_length = strlen(domain) + 1;
    void *block = object_new(Kind::kContext, sizeof(Context) + domain_length);
    if (block == nullptr) {
        regstore_close(store);
        respond(response, ZNADMIN_CODE_OUT_OF_MEMORY, "out of memory");
        return 0;
    }
    Context *made = static_cast<Context *>(block);
    made->store = store;
    // The domain text sits directly behind the Context in the same block, so it lives exactly as
    // long as the object and must not be freed by itself.
    made->domain = reinterpret_cast<char *>(made + 1);
    memcpy(made->domain, domain, domain_length);
    count_context_made();
    *context = reinterpret_cast<znadmin_context>(made);
    return respond_ok(response);
}

int znadmin_context_delete(znadmin_context context, znadmin_response *response) {
    Fault fault;
    if (control_enter(Op::kContextDelete, &fault)) return respond_fault(response, fault);
    // Deleting a context a second time stops here, since its store is already null.
    if (context_store(context, response, "znadmin_context_delete") == nullptr) return 0;
    context_release(as_context(context));
    return respond_ok(response);
}

}  // extern "C"
