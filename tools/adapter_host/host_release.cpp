/*
 * Walks the records an adapter returned and hands each non-null block to its release function,
 * inner blocks first, because the pointers to them are lost with the outer one. The public
 * functions pass everything through give_back, which skips null and keeps the optional tally. A
 * block must not be used after its release.
 */
#include "host_release.h"

namespace adapter_host {

namespace {

// A null block is neither released nor counted. The first release under a name creates its map
// entry at zero, then raises it to 1.
void give_back(void (*release)(void *), const char *name, void *block, ReleaseCounts *counts) {
    if (block == nullptr) return;
    release(block);
    if (counts != nullptr) ++(*counts)[name];
}

}  // namespace

void release_user(const AdapterApi &api, AdapterUser *user, ReleaseCounts *counts) {
    if (user == nullptr) return;
    give_back(api.FreeUser, "SecurityFreeUser8", user->username, counts);
    give_back(api.FreeUser, "SecurityFreeUser8", user, counts);
}

// A credential with all three texts makes four releases.
void release_credential(const AdapterApi &api, AdapterCredential *credential,
                        ReleaseCounts *counts) {
    if (credential == nullptr) return;
    give_back(api.FreeCredentials, "SecurityFreeCredentials8", credential->password, counts);
    give_back(api.FreeCredentials, "SecurityFreeCredentials8", credential->data_source, counts);
    give_back(api.FreeCredentials, "SecurityFreeCredentials8", credential->username, counts);
    give_back(api.FreeCredentials, "SecurityFreeCredentials8", credential, counts);
}

void release_roles(const AdapterApi &api, char **roles, ReleaseCounts *counts) {
    if (roles == nullptr) return;
    // The texts are reachable only through the array, so it goes last; two roles make three
    // releases.
    for (char **role = roles; *role != nullptr; ++role) {
        give_back(api.FreeRoles, "SecurityFreeRoles8", *role, counts);
    }
    give_back(api.FreeRoles, "SecurityFreeRoles8", roles, counts);
}

void release_user_info(const AdapterApi &api, AdapterUserInfo *info, ReleaseCounts *counts) {
    if (info == nullptr) return;
    if (info->credentials != nullptr) {
        for (AdapterCredential **entry = info->credentials; *entry != nullptr; ++entry) {
            // The records in the array go through FreeCredentials, while the array itself goes
            // through FreeUserInfo. One full credential plus a password gives four releases of the
            // first kind and three of the second.
            release_credential(api, *entry, counts);
        }
        give_back(api.FreeUserInfo, "SecurityFreeUserInfo8", info->credentials, counts);
    }
    give_back(api.FreeUserInfo, "SecurityFreeUserInfo8", info->password, counts);
    give_back(api.FreeUserInfo, "SecurityFreeUserInfo8", info, counts);
}

// `message` itself must not be null. Clearing the pointer makes a second call do nothing.
void release_message(const AdapterApi &api, char **message, ReleaseCounts *counts) {
    give_back(api.FreeErrMessage, "SecurityFreeErrMessage8", *message, counts);
    *message = nullptr;
}

}  // namespace adapter_host
