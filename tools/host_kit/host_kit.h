/*
 * The host's side of the security-adapter interface, for every program of
 * this project that plays the host: adapter-host, the tests, the reliability
 * children, the fuzz targets and the benchmarks.
 *
 * Conventions
 *  - An adapter is loaded as the host loads it: dlopen with RTLD_NOW, then
 *    the fourteen exports resolved by their plain C names. A library once
 *    opened is never closed (an adapter keeps process-wide state until the
 *    process ends, and the host never unloads it either).
 *  - Every block an adapter hands out is a separate block and goes back
 *    through a release export on its own, texts before the record or array
 *    that points to them. Each block goes back through the release export of
 *    its kind (the credential export for a credential and its texts, ...);
 *    the interface lets any of the five release any block.
 *  - Arrays are read up to their first null entry, as the host reads them; a
 *    block beyond such a gap is out of any host's reach and is not released.
 *  - A null record, array or text is ignored, and counts as no release.
 *  - Nothing here throws or allocates, except load_adapter's error text.
 *  - An AdapterExports table is written once by load_adapter and read only
 *    afterwards, so any number of threads may share it. A ReleaseCounts is
 *    plain counters: one thread at a time.
 */
#pragma once

#include <string>

#include "adapter_interface.h"

namespace host_kit {

/* The fourteen exports of one adapter, by their host-side names; `handle` is
 * the library's dlopen handle (null for a table of linked functions). */
struct AdapterExports {
    void *handle = nullptr;
    decltype(&SecurityAdapterVersion) AdapterVersion = nullptr;
    decltype(&SecurityLogin8) Login = nullptr;
    decltype(&SecurityGetUsername8) GetUsername = nullptr;
    decltype(&SecurityGetAccountStatus8) GetAccountStatus = nullptr;
    decltype(&SecurityGetCredentials8) GetCredentials = nullptr;
    decltype(&SecurityGetRoles8) GetRoles = nullptr;
    decltype(&SecurityGetUserInfo8) GetUserInfo = nullptr;
    decltype(&SecuritySetUserInfo8) SetUserInfo = nullptr;
    decltype(&SecurityChangePassword8) ChangePassword = nullptr;
    decltype(&SecurityFreeCredentials8) FreeCredentials = nullptr;
    decltype(&SecurityFreeErrMessage8) FreeErrMessage = nullptr;
    decltype(&SecurityFreeRoles8) FreeRoles = nullptr;
    decltype(&SecurityFreeUser8) FreeUser = nullptr;
    decltype(&SecurityFreeUserInfo8) FreeUserInfo = nullptr;
};

/* The exports' names in the order of the interface (and of the table). */
constexpr int kExportCount = 14;
extern const char *const kExportNames[kExportCount];

/* Opens `path` (dlopen, RTLD_NOW | RTLD_LOCAL) and resolves every export.
 * True: *exports is complete. False: *exports is left as it was and *error
 * says "cannot load <path>: <why>", or "<path> is not a security adapter: it
 * lacks the export(s) <every missing name>"; the library, if it was opened,
 * stays open. */
bool load_adapter(const std::string &path, AdapterExports *exports, std::string *error);

/* How many blocks went back through each release export. */
enum ReleaseExport {
    kFreeCredentials, /* SecurityFreeCredentials8 */
    kFreeErrMessage,  /* SecurityFreeErrMessage8 */
    kFreeRoles,       /* SecurityFreeRoles8 */
    kFreeUser,        /* SecurityFreeUser8 */
    kFreeUserInfo,    /* SecurityFreeUserInfo8 */
    kReleaseExportCount
};
extern const char *const kReleaseExportNames[kReleaseExportCount];

struct ReleaseCounts {
    unsigned by_export[kReleaseExportCount] = {};
    unsigned total() const;
};

/* Each helper gives back the block and everything the adapter handed out
 * with it; `counts`, when not null, is told of every block released.
 *
 * The name text, then the record (SecurityFreeUser8). */
void release_user(const AdapterExports &exports, AdapterUser *user,
                  ReleaseCounts *counts = nullptr);
/* The password, data-source and user-name texts, then the record
 * (SecurityFreeCredentials8). */
void release_credential(const AdapterExports &exports, AdapterCredential *credential,
                        ReleaseCounts *counts = nullptr);
/* Each role text, then the array (SecurityFreeRoles8). */
void release_roles(const AdapterExports &exports, char **roles, ReleaseCounts *counts = nullptr);
/* Each credential of the array as release_credential does, then the array,
 * the password text and the record (SecurityFreeUserInfo8). */
void release_user_info(const AdapterExports &exports, AdapterUserInfo *info,
                       ReleaseCounts *counts = nullptr);
/* The message (SecurityFreeErrMessage8); *message is set to null. */
void release_message(const AdapterExports &exports, char **message,
                     ReleaseCounts *counts = nullptr);

} /* namespace host_kit */
