#include "adapter_bench.h"

#include <dlfcn.h>

#include <cstdio>

namespace tavrel_bench {

template <typename F>
static bool resolve(void *handle, const char *name, F *out) {
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (*out == nullptr) std::fprintf(stderr, "bench: the adapter lacks %s\n", name);
    return *out != nullptr;
}

bool load_bench_adapter(const std::string &file, BenchAdapter *adapter) {
    std::string path = std::string(TAVREL_LIB_DIR) + "/" + file;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "bench: cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    return resolve(handle, "SecurityLogin8", &adapter->Login) &&
           resolve(handle, "SecurityGetCredentials8", &adapter->GetCredentials) &&
           resolve(handle, "SecurityGetRoles8", &adapter->GetRoles) &&
           resolve(handle, "SecurityFreeUser8", &adapter->Free);
}

void free_user(const BenchAdapter &adapter, AdapterUser *user) {
    if (user == nullptr) return;
    adapter.Free(user->username);
    adapter.Free(user);
}

void free_credential(const BenchAdapter &adapter, AdapterCredential *credential) {
    if (credential == nullptr) return;
    adapter.Free(credential->password);
    adapter.Free(credential->data_source);
    adapter.Free(credential->username);
    adapter.Free(credential);
}

void free_roles(const BenchAdapter &adapter, char **roles) {
    if (roles == nullptr) return;
    for (char **role = roles; *role != nullptr; ++role) adapter.Free(*role);
    adapter.Free(roles);
}

}  // namespace tavrel_bench
