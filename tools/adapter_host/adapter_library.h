// Loading a security adapter the way the host does: dlopen with RTLD_NOW,
// then the fourteen exports resolved by their plain C names.
//
// The library is never unloaded (the host never unloads its adapter either,
// and an adapter keeps process-wide state until the process ends).
#pragma once

#include <string>

#include "adapter_interface.h"

namespace adapter_host {

struct AdapterApi {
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

// Turns the short names "tavrel" and "lite" into the built adapters next to
// this program (../lib/libTavrel.so, ../lib/libTavrelLite.so); any other text
// is returned unchanged as a path.
std::string resolve_adapter_path(const std::string &name_or_path);

// Opens `path` and resolves every export. On failure returns false and sets
// *error to a message that names the library and, when exports are missing,
// every missing one. Does not throw.
bool load_adapter_library(const std::string &path, AdapterApi *api, std::string *error);

}  // namespace adapter_host
