/*
 * Users of a context's domain: lookup, account validity, password and group
 * memberships. Each call is one operation on the context's storage session.
 */
#include <stdint.h>
#include <stdlib.h>

#include "api.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace {

// The payload behind a znadmin_user: a snapshot taken by znadmin_user_get. A later
// znadmin_user_setaccountvalid does not change it.
struct User {
    int valid;
};

} /* namespace */
} /* namespace vxadmin */

using namespace vxadmin;

extern "C" {

// A suspended user is still a successful lookup: the call returns 1 and the object carries valid
// 0. The caller releases the user and the response separately with znadmin_free.
int znadmin_user_get(znadmin_context context, const char *user_name, znadmin_user *user,
                     znadmin_response *response) {
    // Cleared before the fault check, so that the output is null after every failure, injected
    // ones included.
    if (user != nullptr) *user = nullptr;
    Fault fault;
    if (control_enter(Op::kUserGet, &fault)) return respond_fault(response, fault);
    if (user == nullptr) return respond_bad_argument(response, "user output");
    Storage *storage = context_storage(context, response, "znadmin_user_get");
    if (storage == nullptr) return 0;
    if (user_name == nullptr) return respond_bad_argument(response, "user name");

    int valid = 0;
    // May be filled on success too, as a note, so each path below has to free it or hand it on.
    char *error = nullptr;
    int status = storage->ops->get_user(storage, user_name, &valid, &error);
    if (status != REGSTORE_OK) return respond_store(response, status, error);
    /* A note on an active user (an answer from the directory cache while
     * the directory is out) gets a code of its own, so that a caller that
     * knows it can trace it and other callers see a success. */
    bool noted = valid != 0 && error != nullptr;
    User *made = static_cast<User *>(object_new(Kind::kUser, sizeof(User)));
    // The note is freed here, so respond_store gets null and falls back to the status name.
    if (made == nullptr) {
        free(error);
        return respond_store(response, REGSTORE_NOMEM, nullptr);
    }
    made->valid = valid;
    *user = reinterpret_cast<znadmin_user>(made);
    if (noted) {
        // respond copies the text, so the note can be freed right after.
        respond(response, ZNADMIN_CODE_NOTED, error);
        free(error);
        return 1;
    }
    /* A storage may say why an account is suspended: message 0 of the
     * response carries it. */
    return respond_ok_note(response, error);
}

// Reads the stored snapshot without asking the storage. Null yields 0, the same answer as for a
// suspended user; an object of another kind aborts.
int znadmin_user_getaccountvalid(znadmin_user user) {
    control_enter(Op::kUserGetAccountValid, nullptr);
    if (user == nullptr) return 0;
    object_check(user, Kind::kUser, "znadmin_user_getaccountvalid");
    return reinterpret_cast<const User *>(user)->valid;
}

// `valid` goes to the storage unchanged: nonzero reinstates and 0 suspends, as the directory
// storage reads it. An armed fault returns before the storage is reached, so the account stays as
// it was.
int znadmin_user_setaccountvalid(znadmin_context context, const char *user_name, int valid,
                                 znadmin_response *response) {
    Fault fault;
    if (control_enter(Op::kUserSetAccountValid, &fault)) return respond_fault(response, fault);
    Storage *storage = context_storage(context, response, "znadmin_user_setaccountvalid");
    if (storage == nullptr) return 0;
    if (user_name == nullptr) return respond_bad_argument(response, "user name");
    char *error = nullptr;
    int status = storage->ops->set_user_valid(storage, user_name, valid, &error);
    if (status != REGSTORE_OK) return respond_store(response, status, error);
    return respond_ok(response);
}

// An injected fault is answered before the arguments are checked, so it shows even when the name
// or password is null. Only null is refused here; an empty password is passed on to the storage.
int znadmin_user_setpassword(znadmin_context context, const char *user_name, const char *password,
                             znadmin_response *response) {
    Fault fault;
    if (control_enter(Op::kUserSetPassword, &fault)) return respond_fault(response, fault);
    Storage *storage = context_storage(context, response, "znadmin_user_setpassword");
    if (storage == nullptr) return 0;
    if (user_name == nullptr) return respond_bad_argument(response, "user name");
    if (password == nullptr) return respond_bad_argument(response, "password");
    char *error = nullptr;
    int status = storage->ops->set_user_password(storage, user_name, password, &error);
    if (status != REGSTORE_OK) return respond_store(response, status, error);
    return respond_ok(response);
}

// On success the caller owns the array and each text in it: it releases the texts one by one, then
// the array, all with znadmin_free. A user without groups is a success with count 0 and a null
// array.
int znadmin_user_getmemberships(znadmin_context context, const char *user_name, uint32_t *count,
                                char ***group_names, znadmin_response *response) {
    // Both outputs are reset first, so a caller that ignores the return value finds an empty list
    // after a failure.
    if (count != nullptr) *count = 0;
    if (group_names != nullptr) *group_names = nullptr;
    Fault fault;
    if (control_enter(Op::kUserGetMemberships, &fault)) return respond_fault(response, fault);
    if (count == nullptr) return respond_bad_argument(response, "count output");
    if (group_names == nullptr) return respond_bad_argument(response, "group-name output");
    Storage *storage = context_storage(context, response, "znadmin_user_getmemberships");
    if (storage == nullptr) return 0;
    if (user_name == nullptr) return respond_bad_argument(response, "user name");

    char **names = nullptr;
    size_t found = 0;
    char *error = nullptr;
    int status = storage->ops->list_memberships(storage, user_name, &names, &found, &error);
    if (status != REGSTORE_OK) return respond_store(response, status, error);
    if (found == 0) return respond_ok(response);
    // The count is handed out as 32 bits; a larger number would be cut by the cast below.
    // 4294967294 names still pass, one more is reported as out of memory.
    if (found > UINT32_MAX - 1) {
        regstore_free_names(names, found);
        return respond_store(response, REGSTORE_NOMEM, nullptr);
    }

    // The names are copied because znadmin_free accepts only objects with this library's header,
    // which the storage's own strings are not given here.
    char **array = object_array_new<char *>(Kind::kTextArray, found,
                                            [names](size_t i) { return text_new(names[i]); });
    // Freed before the null test, so that the storage's list is released whether or not the copy
    // succeeded. The outputs are set only once the array is complete.
    regstore_free_names(names, found);
    if (array == nullptr) return respond_store(response, REGSTORE_NOMEM, nullptr);
    *count = static_cast<uint32_t>(found);
    *group_names = array;
    return respond_ok(response);
}

} /* extern "C" */
