#include "host_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace tavrel_test {

const char *const kExportNames[14] = {
    "SecurityAdapterVersion",   "SecurityLogin8",          "SecurityGetUsername8",
    "SecurityGetAccountStatus8", "SecurityGetCredentials8", "SecurityGetRoles8",
    "SecurityGetUserInfo8",     "SecuritySetUserInfo8",    "SecurityChangePassword8",
    "SecurityFreeCredentials8", "SecurityFreeErrMessage8", "SecurityFreeRoles8",
    "SecurityFreeUser8",        "SecurityFreeUserInfo8"};

std::string library_path(const std::string &file_name) {
    return std::string(TAVREL_LIB_DIR) + "/" + file_name;
}

template <typename F>
static bool resolve(void *handle, const char *name, F *out, std::string *error) {
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        *error = std::string("missing export ") + name;
        return false;
    }
    *out = reinterpret_cast<F>(symbol);
    return true;
}

bool load_adapter(const std::string &path, HostApi *api, std::string *error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        *error = why != nullptr ? why : "dlopen failed";
        return false;
    }
    api->handle = handle;
    const char *const *n = kExportNames;
    return resolve(handle, n[0], &api->AdapterVersion, error) &&
           resolve(handle, n[1], &api->Login, error) &&
           resolve(handle, n[2], &api->GetUsername, error) &&
           resolve(handle, n[3], &api->GetAccountStatus, error) &&
           resolve(handle, n[4], &api->GetCredentials, error) &&
           resolve(handle, n[5], &api->GetRoles, error) &&
           resolve(handle, n[6], &api->GetUserInfo, error) &&
           resolve(handle, n[7], &api->SetUserInfo, error) &&
           resolve(handle, n[8], &api->ChangePassword, error) &&
           resolve(handle, n[9], &api->FreeCredentials, error) &&
           resolve(handle, n[10], &api->FreeErrMessage, error) &&
           resolve(handle, n[11], &api->FreeRoles, error) &&
           resolve(handle, n[12], &api->FreeUser, error) &&
           resolve(handle, n[13], &api->FreeUserInfo, error);
}

HostApi load_adapter_or_die(const std::string &file_name) {
    HostApi api;
    std::string error;
    bool loaded = load_adapter(library_path(file_name), &api, &error);
    if (!loaded) ADD_FAILURE() << "cannot load " << file_name << ": " << error;
    return api;
}

}  // namespace tavrel_test
