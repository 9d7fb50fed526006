// Loading an adapter for the benchmarks the way the host does (dlopen, the
// exports by name), and giving its blocks back.
#pragma once

#include <string>

#include "adapter_interface.h"

namespace tavrel_bench {

struct BenchAdapter {
    decltype(&SecurityLogin8) Login = nullptr;
    decltype(&SecurityGetCredentials8) GetCredentials = nullptr;
    decltype(&SecurityGetRoles8) GetRoles = nullptr;
    decltype(&SecurityFreeUser8) Free = nullptr;  // any release export frees one block
};

// dlopen(TAVREL_LIB_DIR/file); prints why and returns false on failure.
bool load_bench_adapter(const std::string &file, BenchAdapter *adapter);

void free_user(const BenchAdapter &adapter, AdapterUser *user);
void free_credential(const BenchAdapter &adapter, AdapterCredential *credential);
void free_roles(const BenchAdapter &adapter, char **roles);

}  // namespace tavrel_bench
