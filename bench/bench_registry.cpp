/*
 * Builds a small registry in a fresh folder, points the process at it through the environment, and
 * deletes the folder on request or when the set-up fails.
 */
#include "bench_registry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "registry_store.h"
#include "vxadminapi_control.h"

namespace tavrel_bench {

const char kBenchDomain[] = "corp";
const char kBenchAdmin[] = "sadmin";
/* A throw-away administrator of a throw-away registry file. */
const char kBenchAdminPassword[] = "bench-admin-pw";
const char kBenchUser[] = "alice";

std::string make_bench_registry() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tavrel-bench-XXXXXX";
    // mkdtemp overwrites the six X's in place, so from here on `pattern` is the path of the real
    // folder.
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::perror("mkdtemp");
        return std::string();
    }
    std::string registry = pattern + "/registry.db";
    // Both variables are set before the store is opened and any password is added; the final 1
    // replaces a value already in the environment.
    setenv("ZNADMIN_HASH_COST", "1", 1);
    setenv("ZNADMIN_REGISTRY", registry.c_str(), 1);

    regstore *store = nullptr;
    char *error = nullptr;
    int rc = regstore_open(registry.c_str(), REGSTORE_OPEN_CREATE, &store, &error);
    // Keeps the first failing status: once rc is not REGSTORE_OK, later results leave it alone.
    auto step = [&](int status) {
        if (rc == REGSTORE_OK) rc = status;
    };
    if (rc == REGSTORE_OK) {
        step(regstore_add_domain(store, kBenchDomain, &error));
        step(regstore_add_admin(store, kBenchDomain, kBenchAdmin, kBenchAdminPassword, &error));
        step(regstore_add_user(store, kBenchDomain, kBenchUser, "alice-pw", 1, &error));
        // Each group is added before alice becomes its member.
        for (const char *group : {"SiebelRole-Admin", "staff", "SiebelRole-Sales"}) {
            step(regstore_add_group(store, kBenchDomain, group, &error));
            step(regstore_add_member(store, kBenchDomain, group, kBenchUser, &error));
        }
        step(regstore_set_credential(store, kBenchDomain, kBenchUser, "SiebelCred-ServerDataSrc", 0,
                                     "ALICE_DB", "alice-db-pw", &error));
    }
    // Closed on success and failure alike, before the folder can be removed below.
    regstore_close(store);
    if (rc != REGSTORE_OK) {
        std::fprintf(stderr, "bench: cannot make the registry: %s\n",
                     error != nullptr ? error : regstore_status_name(rc));
        std::free(error);
        remove_bench_registry(pattern);
        return std::string();
    }
    znadmin_control_reset();
    znadmin_control_set_latency_us(0);
    return pattern;
}

void remove_bench_registry(const std::string &folder) {
    // A failed make_bench_registry returns an empty text, so its result can be passed here
    // unchecked.
    if (folder.empty()) return;
    std::error_code ignored;
    // With an error_code, remove_all reports a file system failure there instead of throwing, and
    // the result is dropped.
    std::filesystem::remove_all(folder, ignored);
}

} /* namespace tavrel_bench */
