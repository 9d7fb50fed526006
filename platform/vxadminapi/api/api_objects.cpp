/*
 * Objects handed out by libvxadminapi.so: the hidden header, znadmin_free,
 * responses and their accessors, texts, and the live counts.
 *
 * Layout of every object: [ObjectHeader][payload]; the caller sees the
 * payload. The header's magic tells live objects from released ones and
 * from pointers that never came from here; a mismatch aborts, because
 * going on would corrupt the heap of the host.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <openssl/crypto.h>

#include "api.h"
#include "sharded_counter.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace {

// object_new writes kLiveMagic, and znadmin_free replaces it with kFreedMagic before the block
// goes back to the heap. kStaticMagic appears in out_of_memory_response alone: it passes the same
// checks as a live object but is never released.
constexpr uint64_t kLiveMagic = 0x5A4E41444D4F424AULL;   /* "ZNADMOBJ" */
constexpr uint64_t kFreedMagic = 0x5A4E414446524545ULL;  /* "ZNADFREE" */
constexpr uint64_t kStaticMagic = 0x5A4E41445354434BULL; /* "ZNADSTCK": never freed */

// The alignment makes the header's size a multiple of 16, so the payload right behind it is as
// well aligned for 16-byte types as the block itself.
struct alignas(16) ObjectHeader {
    uint64_t magic;
    Kind kind;
    uint32_t spare;
    size_t size; /* payload bytes */
};

struct Response {
    uint32_t code;
    const char *message; /* points into the same block, or a literal */
};

// Lays out a static object as object_new lays out a heap block, so that header_of works on the
// address of `body`.
struct StaticResponse {
    ObjectHeader header;
    Response body;
};
// Without this, padding could come between `header` and `body`, and stepping back one header from
// the body would miss the magic.
static_assert(sizeof(ObjectHeader) % alignof(Response) == 0, "payload alignment");

// Handed out by response_new when no block can be allocated, so that reporting the failure needs
// no memory. All such callers share this one object, and it is not part of objects_live.
StaticResponse out_of_memory_response = {{kStaticMagic, Kind::kResponse, 0, sizeof(Response)},
                                         {ZNADMIN_CODE_OUT_OF_MEMORY, "out of memory"}};

// object_new adds and znadmin_free subtracts, possibly on different threads, so only the sum over
// the shards is meaningful.
ShardedCounters<1> objects_live; /* counter 0 */
// Releasing a context lowers this count as well as objects_live.
std::atomic<int64_t> contexts_live{0};

// Pure pointer arithmetic without a check: the object must not be null, which the entry points
// test first, and its magic must be checked before any other header field is believed.
ObjectHeader *header_of(const void *object) {
    return const_cast<ObjectHeader *>(static_cast<const ObjectHeader *>(object) - 1);
}

const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::kContext:
            return "context";
        case Kind::kResponse:
            return "response";
        case Kind::kUser:
            return "user";
        case Kind::kCredential:
            return "credential";
        case Kind::kText:
            return "text";
        case Kind::kTextArray:
            return "group-name array";
        case Kind::kCredentialArray:
            return "credential array";
    }
    // Reached for a value outside the enumerators, as a damaged header may hold, so that the
    // message can still be printed.
    return "object";
}

// abort() need not write out stdio buffers, so the reason is flushed first in case the host has
// buffered stderr.
[[noreturn]] void die(const char *caller, const void *object, const char *why) {
    fprintf(stderr, "%s: %p %s; aborting\n", caller, object, why);
    fflush(stderr);
    abort();
}

/* Checks the magic; returns the header of a live or static object. */
ObjectHeader *checked_header(const void *object, const char *caller) {
    ObjectHeader *header = header_of(object);
    // Tested before the general mismatch, so that a second release gets its own message instead of
    // being taken for a foreign pointer.
    if (header->magic == kFreedMagic) die(caller, object, "was released already");
    if (header->magic != kLiveMagic && header->magic != kStaticMagic) {
        die(caller, object, "is not an object of libvxadminapi");
    }
    return header;
}

// The cast is valid only because object_check aborts on any other kind. The response must not be
// null.
const Response *as_response(znadmin_response response, const char *caller) {
    object_check(response, Kind::kResponse, caller);
    return reinterpret_cast<const Response *>(response);
}

} /* namespace */

// Returns the zeroed payload of a new live object, or null when the size overflows or memory is
// short. Only a block that was really allocated is counted, and znadmin_free takes it off again.
void *object_new(Kind kind, size_t payload) {
    // Otherwise the sum could wrap: a payload of SIZE_MAX would ask calloc for
    // sizeof(ObjectHeader) - 1 bytes, less than the header written below.
    if (payload > SIZE_MAX - sizeof(ObjectHeader)) return nullptr;
    ObjectHeader *header = static_cast<ObjectHeader *>(calloc(1, sizeof(ObjectHeader) + payload));
    if (header == nullptr) return nullptr;
    header->magic = kLiveMagic;
    header->kind = kind;
    header->size = payload;
    objects_live.add(0, 1);
    return header + 1;
}

// Returns only if the object is live or static and of the given kind; otherwise the process ends.
// Callers deal with null beforehand.
void object_check(const void *object, Kind kind, const char *caller) {
    ObjectHeader *header = checked_header(object, caller);
    if (header->kind != kind) {
        fprintf(stderr, "%s: %p is a %s, not a %s; aborting\n", caller, object,
                kind_name(header->kind), kind_name(kind));
        fflush(stderr);
        abort();
    }
}

// Builds the response and a copy of its message in one block, so one znadmin_free releases both
// and the caller may free or reuse its message at once. "success" takes 8 bytes behind the
// Response, terminator included. The result is never null: without memory it is the static
// response, whatever code was asked for.
znadmin_response response_new(uint32_t code, const char *message) {
    if (message == nullptr) message = "";
    size_t length = strlen(message) + 1;
    void *block = object_new(Kind::kResponse, sizeof(Response) + length);
    if (block == nullptr) {
        return reinterpret_cast<znadmin_response>(&out_of_memory_response.body);
    }
    Response *response = static_cast<Response *>(block);
    char *text = reinterpret_cast<char *>(response + 1);
    memcpy(text, message, length);
    response->code = code;
    response->message = text;
    return reinterpret_cast<znadmin_response>(response);
}

// A null `out` means the caller wants no response, so none is allocated.
void respond(znadmin_response *out, uint32_t code, const char *message) {
    if (out != nullptr) *out = response_new(code, message);
}

int respond_ok(znadmin_response *out) {
    respond(out, ZNADMIN_CODE_OK, "success");
    return 1;
}

// Takes over `note`, which must come from malloc or be null; it is freed only after respond has
// copied it.
int respond_ok_note(znadmin_response *out, char *note) {
    respond(out, ZNADMIN_CODE_OK, note != nullptr ? note : "success");
    free(note);
    return 1;
}

// Turns a storage status into a response and returns 0, so that callers can return its result
// directly. It takes over `error`, which may be null; callers must not touch it afterwards.
int respond_store(znadmin_response *out, int status, char *error) {
    // Stays in force for a status not listed below.
    uint32_t code = ZNADMIN_CODE_DATABASE_ERROR;
    switch (status) {
        case REGSTORE_INVALID:
            code = ZNADMIN_CODE_BAD_ARGUMENT;
            break;
        case REGSTORE_NO_DOMAIN:
            code = ZNADMIN_CODE_UNKNOWN_DOMAIN;
            break;
        case REGSTORE_NO_ADMIN:
            code = ZNADMIN_CODE_UNKNOWN_ADMIN;
            break;
        case REGSTORE_BAD_PASSWORD:
            code = ZNADMIN_CODE_WRONG_PASSWORD;
            break;
        case REGSTORE_NO_USER:
            code = ZNADMIN_CODE_UNKNOWN_USER;
            break;
        case REGSTORE_NO_CREDENTIAL:
            code = ZNADMIN_CODE_UNKNOWN_CREDENTIAL;
            break;
        case REGSTORE_DUPLICATE:
            code = ZNADMIN_CODE_DUPLICATE_CREDENTIAL;
            break;
        case REGSTORE_UNAVAILABLE:
            code = ZNADMIN_CODE_SERVER_DOWN;
            break;
        case REGSTORE_NOMEM:
            code = ZNADMIN_CODE_OUT_OF_MEMORY;
            break;
        case REGSTORE_POLICY:
            code = ZNADMIN_CODE_PASSWORD_POLICY;
            break;
        default:
            break;
    }
    respond(out, code, error != nullptr ? error : regstore_status_name(status));
    free(error);
    return 0;
}

// A stack buffer is enough because response_new copies the text; snprintf cuts a longer one to 127
// characters.
int respond_bad_argument(znadmin_response *out, const char *what) {
    char message[128];
    snprintf(message, sizeof message, "%s is missing", what);
    respond(out, ZNADMIN_CODE_BAD_ARGUMENT, message);
    return 0;
}

// The return value is the one the test armed, independent of the code, so a fault can also pair an
// error code with a nonzero return.
int respond_fault(znadmin_response *out, const Fault &fault) {
    respond(out, fault.code, fault.message);
    return fault.return_value;
}

// Copies a non-null text into an object that the caller releases with znadmin_free; null when out
// of memory.
char *text_new(const char *text) {
    size_t length = strlen(text) + 1;
    char *copy = static_cast<char *>(object_new(Kind::kText, length));
    if (copy != nullptr) memcpy(copy, text, length);
    return copy;
}

// Puts the struct and its three texts in one block, so one znadmin_free releases everything. With
// id "r1" and user "bob", the lengths are 3 and 4, so the user starts at offset 3 of the texts and
// the password at 7. The record's texts must not be null.
znadmin_ssocred credential_new(const regstore_credential *record) {
    size_t id_length = strlen(record->resource_id) + 1;
    size_t user_length = strlen(record->sso_user) + 1;
    size_t password_length = strlen(record->sso_password) + 1;
    void *block = object_new(Kind::kCredential,
                             sizeof(Credential) + id_length + user_length + password_length);
    if (block == nullptr) return nullptr;
    Credential *credential = static_cast<Credential *>(block);
    char *texts = reinterpret_cast<char *>(credential + 1);
    credential->resource_type = record->resource_type;
    credential->resource_id = texts;
    credential->sso_user = texts + id_length;
    credential->sso_password = texts + id_length + user_length;
    memcpy(credential->resource_id, record->resource_id, id_length);
    memcpy(credential->sso_user, record->sso_user, user_length);
    memcpy(credential->sso_password, record->sso_password, password_length);
    return reinterpret_cast<znadmin_ssocred>(credential);
}

// Wipes the password but leaves the block to znadmin_free. A plain memset just before free could
// be optimised away; OPENSSL_cleanse is not.
void credential_release(Credential *credential) {
    OPENSSL_cleanse(credential->sso_password, strlen(credential->sso_password));
}

// Relaxed order is enough, since no other data is published through this count.
void count_context_made() { contexts_live.fetch_add(1, std::memory_order_relaxed); }
void count_context_released() { contexts_live.fetch_sub(1, std::memory_order_relaxed); }
int64_t live_objects() { return objects_live.total(0); }
int64_t live_contexts() { return contexts_live.load(std::memory_order_relaxed); }

} /* namespace vxadmin */

using namespace vxadmin;

extern "C" {

void znadmin_free(void *object) {
    // Counted before the null test, so releasing null counts as a call too. The null fault
    // requires an Op at or above kResponseOps, for which control_enter returns before writing one.
    control_enter(Op::kFree, nullptr);
    if (object == nullptr) return;
    ObjectHeader *header = checked_header(object, "znadmin_free");
    // The static response was never allocated or counted, and others may still hold it.
    if (header->magic == kStaticMagic) return;
    switch (header->kind) {
        case Kind::kContext:
            context_release(static_cast<Context *>(object));
            count_context_released();
            break;
        case Kind::kCredential:
            credential_release(static_cast<Credential *>(object));
            break;
        case Kind::kResponse:
        case Kind::kUser:
        case Kind::kText:
        case Kind::kTextArray:       /* its texts are released one by one by the caller */
        case Kind::kCredentialArray: /* likewise its credentials */
            break;
        default:
            die("znadmin_free", object, "has a damaged header");
    }
    // Must precede free(), after which the header may no longer be written.
    header->magic = kFreedMagic;
    objects_live.add(0, -1);
    free(header);
}

// A response holds one message, so any index but 0 yields 0, as does a null response.
uint32_t znadmin_response_getcode(znadmin_response response, uint32_t index) {
    control_enter(Op::kResponseGetCode, nullptr);
    if (response == nullptr || index != 0) return 0;
    return as_response(response, "znadmin_response_getcode")->code;
}

// The text belongs to the response and lasts until that is released. A null response or another
// index gives an empty literal, never null.
const char *znadmin_response_getmessage(znadmin_response response, uint32_t index) {
    control_enter(Op::kResponseGetMessage, nullptr);
    if (response == nullptr || index != 0) return "";
    return as_response(response, "znadmin_response_getmessage")->message;
}

} /* extern "C" */
