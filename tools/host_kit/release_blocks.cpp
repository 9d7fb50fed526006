/* Giving an adapter's blocks back as the host does (see host_kit.h). */
#include "host_kit.h"

namespace host_kit {

// give_back's switch takes the exports in this same order. The array's size is fixed by
// kReleaseExportCount, so a name left out would leave a null pointer at the end, while one too
// many would not compile.
const char *const kReleaseExportNames[kReleaseExportCount] = {
    "SecurityFreeCredentials8", "SecurityFreeErrMessage8", "SecurityFreeRoles8",
    "SecurityFreeUser8", "SecurityFreeUserInfo8"};

// Since give_back passes over null blocks without counting, a user with a name adds 2 to this sum
// and one with a null name adds 1.
unsigned ReleaseCounts::total() const {
    unsigned sum = 0;
    for (unsigned count : by_export) sum += count;
    return sum;
}

namespace {

/* The one place a block goes back: null is skipped and not counted. */
void give_back(const AdapterExports &exports, ReleaseExport which, void *block,
               ReleaseCounts *counts) {
    // This lets the callers pass optional fields without testing them first.
    if (block == nullptr) return;
    switch (which) {
        case kFreeCredentials:
            exports.FreeCredentials(block);
            break;
        case kFreeErrMessage:
            exports.FreeErrMessage(block);
            break;
        case kFreeRoles:
            exports.FreeRoles(block);
            break;
        case kFreeUser:
            exports.FreeUser(block);
            break;
        case kFreeUserInfo:
            exports.FreeUserInfo(block);
            break;
        // The enumerator that holds the count stands for no export, so nothing is freed and it
        // must not reach the index into by_export.
        case kReleaseExportCount:
            return;
    }
    // A caller that wants no tally passes null for counts.
    if (counts != nullptr) ++counts->by_export[which];
}

} /* namespace */

// The name goes first because it is read out of the block that the second call frees.
void release_user(const AdapterExports &exports, AdapterUser *user, ReleaseCounts *counts) {
    if (user == nullptr) return;
    give_back(exports, kFreeUser, user->username, counts);
    give_back(exports, kFreeUser, user, counts);
}

// The struct goes last, after its three strings; with a null password and the other two set, three
// calls are counted.
void release_credential(const AdapterExports &exports, AdapterCredential *credential,
                        ReleaseCounts *counts) {
    if (credential == nullptr) return;
    give_back(exports, kFreeCredentials, credential->password, counts);
    give_back(exports, kFreeCredentials, credential->data_source, counts);
    give_back(exports, kFreeCredentials, credential->username, counts);
    give_back(exports, kFreeCredentials, credential, counts);
}

// The array ends at its first null entry. Two roles make three calls, and an empty list still
// makes one, for the array itself.
void release_roles(const AdapterExports &exports, char **roles, ReleaseCounts *counts) {
    if (roles == nullptr) return;
    for (char **role = roles; *role != nullptr; ++role)
        give_back(exports, kFreeRoles, *role, counts);
    give_back(exports, kFreeRoles, roles, counts);
}

// Two exports share the work: the credentials and their strings go through FreeCredentials, while
// the array that lists them goes through FreeUserInfo with the rest.
void release_user_info(const AdapterExports &exports, AdapterUserInfo *info,
                       ReleaseCounts *counts) {
    if (info == nullptr) return;
    // The loop reads through this pointer, so give_back's own null test would come too late.
    if (info->credentials != nullptr) {
        for (AdapterCredential **entry = info->credentials; *entry != nullptr; ++entry) {
            release_credential(exports, *entry, counts);
        }
        give_back(exports, kFreeUserInfo, info->credentials, counts);
    }
    give_back(exports, kFreeUserInfo, info->password, counts);
    give_back(exports, kFreeUserInfo, info, counts);
}

// The pointer to the message must not be null, but the message may be. It is cleared afterwards,
// so a second call frees nothing.
void release_message(const AdapterExports &exports, char **message, ReleaseCounts *counts) {
    give_back(exports, kFreeErrMessage, *message, counts);
    *message = nullptr;
}

} /* namespace host_kit */
