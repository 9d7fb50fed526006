// Loads an adapter the way the host does (dlopen with RTLD_NOW, the fourteen
// exports resolved by name) for end-to-end tests.
#pragma once

#include <string>

#include "adapter_interface.h"

namespace tavrel_test {

struct HostApi {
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

// The names of the fourteen exports, in the order of the interface.
extern const char *const kExportNames[14];

// Full path of a built library in the build's library folder, e.g.
// library_path("libTavrelLite.so").
std::string library_path(const std::string &file_name);

// dlopen(path, RTLD_NOW) and dlsym of every export. On failure returns false
// and sets *error; the handle stays open (adapters are never unloaded).
bool load_adapter(const std::string &path, HostApi *api, std::string *error);

// Loads the adapter or fails the current test fatally.
HostApi load_adapter_or_die(const std::string &file_name);

}  // namespace tavrel_test
