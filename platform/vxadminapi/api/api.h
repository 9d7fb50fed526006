/*
 * The C interface of libvxadminapi.so (vxadminapi.h, vxadminapi_control.h):
 * what its source files (api_*.cpp) share. It reaches the registry only
 * through the storage seam (storage.h), never a storage directly.
 *
 * Conventions
 *  - Objects. Every block handed to a caller (context, response, user,
 *    credential, text, text array, credential array) starts with a hidden
 *    ObjectHeader placed just before the pointer the caller sees.
 *    znadmin_free and the accessors check its magic and kind and abort with
 *    a message on a foreign or released pointer, instead of corrupting the
 *    heap. The live object and live context counts are kept here for the
 *    test control.
 *  - Results. A function with a response stores a new response in it (or the
 *    shared static "out of memory" one) and returns 1 on success, 0 on
 *    failure; a storage status becomes a response code in respond_store.
 *  - Control. Every exported function first calls control_enter with its
 *    operation; for an operation that produces a response this applies the
 *    test-injected latency and faults (api_control.cpp).
 *  - Threads: every export may be called from several threads at once; one
 *    context's storage session serialises its own calls.
 *  - Nothing throws; memory comes from malloc and every result is checked.
 */
#ifndef VXADMINAPI_API_H
#define VXADMINAPI_API_H

#include <stddef.h>
#include <stdint.h>

#include "storage.h"

/* The C API is declared with default visibility so that its functions are
 * exported (everything else of the library is hidden). */
#pragma GCC visibility push(default)
#include "vxadminapi.h"
#pragma GCC visibility pop

namespace vxadmin {

enum class Kind : uint32_t {
    kContext = 1,
    kResponse,
    kUser,
    kCredential,
    kText,
    kTextArray,
    kCredentialArray
};

/* A new zeroed object of `payload` bytes, or NULL when out of memory. */
void *object_new(Kind kind, size_t payload);
/* Aborts with a message naming `caller` unless `object` is a live object of
 * `kind`. */
void object_check(const void *object, Kind kind, const char *caller);

/* Responses. A response that cannot be allocated is replaced by a shared
 * static "out of memory" response, which znadmin_free accepts and ignores. */
znadmin_response response_new(uint32_t code, const char *message);
/* Stores a response in *out when out is not NULL. */
void respond(znadmin_response *out, uint32_t code, const char *message);
/* Success response; returns 1. */
int respond_ok(znadmin_response *out);
/* Success whose message 0 is `note` (from malloc, taken; NULL: "success"). */
int respond_ok_note(znadmin_response *out, char *note);
/* Failure from a store status; frees `error` and returns 0. */
int respond_store(znadmin_response *out, int status, char *error);
/* Failure with a bad-argument code; returns 0. */
int respond_bad_argument(znadmin_response *out, const char *what);

struct Context {
    Storage *storage; /* NULL once znadmin_context_delete ran */
};
inline Context *as_context(znadmin_context context) { return reinterpret_cast<Context *>(context); }
/* Finds the open storage of a context, or stores a failure response and
 * returns NULL. */
Storage *context_storage(znadmin_context context, znadmin_response *response, const char *caller);
/* Called by znadmin_free for a context: closes it if still open. */
void context_release(Context *context);

struct Credential {
    int resource_type;
    char *resource_id; /* the three texts point into the same block */
    char *sso_user;
    char *sso_password; /* wiped when the object is released */
};
/* A new credential object with copies of the texts, or NULL. */
znadmin_ssocred credential_new(const regstore_credential *record);
void credential_release(Credential *credential);

/* A new text object holding a copy of `text`, or NULL. */
char *text_new(const char *text);

/* The caller's array of `found` objects with a terminating NULL, itself an
 * object of `kind`; make(i) makes entry i. The caller releases each entry
 * and then the array. When memory runs out, releases what it made and
 * returns NULL. */
template <typename Entry, typename Make>
Entry *object_array_new(Kind kind, size_t found, Make make) {
    Entry *array = static_cast<Entry *>(object_new(kind, (found + 1) * sizeof(Entry)));
    if (array == nullptr) return nullptr;
    for (size_t made = 0; made < found; ++made) {
        array[made] = make(made);
        if (array[made] == nullptr) {
            for (size_t i = 0; i < made; ++i) znadmin_free(array[i]);
            znadmin_free(array);
            return nullptr;
        }
    }
    return array;
}

enum class Op : uint32_t {
    kContextCreate,
    kContextDelete,
    kUserGet,
    kUserSetAccountValid,
    kUserSetPassword,
    kUserGetMemberships,
    kSsocredGet,
    kSsocredList,
    kSsocredDelete,
    kSsocredCreate,
    /* operations without a response from here on */
    kFree,
    kResponseGetCode,
    kResponseGetMessage,
    kUserGetAccountValid,
    kSsocredGetSsoUser,
    kSsocredGetSsoPassword,
    kSsocredGetId,
    kCount
};
constexpr uint32_t kResponseOps = static_cast<uint32_t>(Op::kFree);

struct Fault {
    int return_value;
    uint32_t code;
    char message[512];
};

/* Counts the call. For an operation with a response it then sleeps for the
 * injected latency and returns true, with *fault filled, when the call must
 * fail; the operation then stores the fault's response and does nothing
 * else. */
bool control_enter(Op op, Fault *fault);
/* Stores the fault's response and returns its return value. */
int respond_fault(znadmin_response *out, const Fault &fault);

void count_context_made();
void count_context_released();
int64_t live_objects();
int64_t live_contexts();

} /* namespace vxadmin */

#endif /* VXADMINAPI_API_H */
