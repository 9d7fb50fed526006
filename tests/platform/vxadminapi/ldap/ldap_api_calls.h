/* The znadmin_* calls the directory tests make, each returning the reply
 * with its response released (vxadmin_test_util.h). */
#pragma once

#include <string>
#include <vector>

#include "vxadmin_test_util.h"

namespace ldapcalls {

using regtest::kAdmin;
using regtest::kAdminPassword;
using regtest::kDomain;
using regtest::Reply;
using regtest::take;

/* znadmin_context_createdefault2; *context is the new context or NULL. */
inline Reply create(znadmin_context *context, const char *admin = kAdmin,
                    const char *password = kAdminPassword, const char *domain = kDomain) {
    /* Both pointers start null, so a call that fails without setting them leaves a null context,
       which the tests check for and release() accepts. */
    znadmin_response response = nullptr;
    *context = nullptr;
    return take(znadmin_context_createdefault2(admin, password, domain, context, &response),
                response);
}

/* Takes the handle by value: the caller's own variable still holds the old pointer afterwards and
   must be cleared or dropped. The reply to the delete is discarded, so a failure here does not
   show in a test. */
inline void release(znadmin_context context) {
    if (context == nullptr) return;
    znadmin_response response = nullptr;
    znadmin_context_delete(context, &response);
    znadmin_free(response);
    znadmin_free(context);
}

/* *valid becomes the account's state, or -1 when no user came back, so a failed lookup cannot pass
   for a suspended account (0). */
inline Reply lookup(znadmin_context context, const char *name, int *valid = nullptr) {
    znadmin_user user = nullptr;
    znadmin_response response = nullptr;
    Reply reply = take(znadmin_user_get(context, name, &user, &response), response);
    /* Read before the user is freed below. */
    if (valid != nullptr) *valid = user != nullptr ? znadmin_user_getaccountvalid(user) : -1;
    znadmin_free(user);
    return reply;
}

/* valid 0 suspends and 1 reactivates. */
inline Reply set_valid(znadmin_context context, const char *name, int valid) {
    znadmin_response response = nullptr;
    return take(znadmin_user_setaccountvalid(context, name, valid, &response), response);
}

inline Reply set_password(znadmin_context context, const char *name, const char *password) {
    znadmin_response response = nullptr;
    return take(znadmin_user_setpassword(context, name, password, &response), response);
}

/* *sso_user is written only when a credential was found; a reused string otherwise keeps its
   earlier value, so check the reply first. */
inline Reply credential(znadmin_context context, const char *id, const char *user,
                        std::string *sso_user = nullptr, int type = 0) {
    znadmin_ssocred found = nullptr;
    znadmin_response response = nullptr;
    Reply reply = take(znadmin_ssocred_get(context, id, type, user, &found, &response), response);
    if (found != nullptr && sso_user != nullptr) *sso_user = znadmin_ssocred_getssouser(found);
    znadmin_free(found);
    return reply;
}

/* Appends to *names without clearing it, so pass an empty vector to compare whole lists. */
inline Reply groups(znadmin_context context, const char *user, std::vector<std::string> *names) {
    uint32_t count = 0;
    char **list = nullptr;
    znadmin_response response = nullptr;
    Reply reply =
        take(znadmin_user_getmemberships(context, user, &count, &list, &response), response);
    /* Each name is its own allocation beside the array: it is copied, then freed, and the array
       goes last. */
    for (uint32_t i = 0; i < count; ++i) {
        names->push_back(list[i]);
        znadmin_free(list[i]);
    }
    znadmin_free(list);
    return reply;
}

} /* namespace ldapcalls */
