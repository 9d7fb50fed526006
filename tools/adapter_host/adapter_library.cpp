/*
 * Turns a short adapter name into a library path, then opens that library and fills a table of
 * function pointers from it. Resolution is pure path work beside the running program, and loading
 * takes whatever path it is given, so the two steps are joined by the caller. Missing exports are
 * gathered in a list while loading goes on, so that one message can name them together. The table
 * is complete only when loading returns true.
 */
#include "adapter_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace adapter_host {

namespace {

// The folder this program lives in, from /proc/self/exe; empty if unknown.
std::string program_folder() {
    char buffer[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::string();
    std::string path(buffer, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

template <typename F>
void resolve(void *handle, const char *name, F *out, std::vector<std::string> *missing) {
    // Clears any error left by an earlier call. A null symbol counts as missing, and *out then
    // keeps its old value.
    dlerror();
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        missing->push_back(name);
        return;
    }
    *out = reinterpret_cast<F>(symbol);
}

}  // namespace

std::string resolve_adapter_path(const std::string &name_or_path) {
    const char *file = nullptr;
    if (name_or_path == "tavrel") file = "libTavrel.so";
    if (name_or_path == "lite") file = "libTavrelLite.so";
    if (file == nullptr) return name_or_path;
    std::string folder = program_folder();
    // Without a folder the bare file name is returned, and dlopen then looks for it on its usual
    // search path.
    if (folder.empty()) return file;
    std::string path = folder + "/../lib/" + file;
    // Shown in reports, so without the "bin/.." detour when it exists.
    char *canonical = realpath(path.c_str(), nullptr);
    // realpath fails when the file does not exist; the unresolved path is kept so that the load
    // error can still name it.
    if (canonical == nullptr) return path;
    std::string result(canonical);
    free(canonical);
    return result;
}

bool load_adapter_library(const std::string &path, AdapterApi *api, std::string *error) {
    try {
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // dlerror clears its message when read, so the one result is kept for both the null
            // test and the text.
            const char *why = dlerror();
            *error = "cannot load " + path + ": " + (why != nullptr ? why : "dlopen failed");
            return false;
        }
        std::vector<std::string> missing;
        resolve(handle, "SecurityAdapterVersion", &api->AdapterVersion, &missing);
        resolve(handle, "SecurityLogin8", &api->Login, &missing);
        resolve(handle, "SecurityGetUsername8", &api->GetUsername, &missing);
        resolve(handle, "SecurityGetAccountStatus8", &api->GetAccountStatus, &missing);
        resolve(handle, "SecurityGetCredentials8", &api->GetCredentials, &missing);
        resolve(handle, "SecurityGetRoles8", &api->GetRoles, &missing);
        resolve(handle, "SecurityGetUserInfo8", &api->GetUserInfo, &missing);
        resolve(handle, "SecuritySetUserInfo8", &api->SetUserInfo, &missing);
        resolve(handle, "SecurityChangePassword8", &api->ChangePassword, &missing);
        resolve(handle, "SecurityFreeCredentials8", &api->FreeCredentials, &missing);
        resolve(handle, "SecurityFreeErrMessage8", &api->FreeErrMessage, &missing);
        resolve(handle, "SecurityFreeRoles8", &api->FreeRoles, &missing);
        resolve(handle, "SecurityFreeUser8", &api->FreeUser, &missing);
        resolve(handle, "SecurityFreeUserInfo8", &api->FreeUserInfo, &missing);
        if (!missing.empty()) {
            std::string names;
            // The separator depends on names being empty: two missing exports A and B become "A,
            // B".
            for (const std::string &name : missing) names += (names.empty() ? "" : ", ") + name;
            *error = path + " is not a security adapter: it lacks " +
                     (missing.size() == 1 ? "the export " : "the exports ") + names;
            // The handle stays open: a library once loaded may have run
            // constructors that expect to stay mapped.
            return false;
        }
        // Set last, after the export check. A failed load may already have written some pointers,
        // so callers must go by the return value.
        api->handle = handle;
        return true;
    } catch (...) {
        *error = "out of memory while loading " + path;
        return false;
    }
}

}  // namespace adapter_host
