/* Both adapters loaded globally in one host process (RTLD_GLOBAL, the
 * configuration-backed one first), as a host may load them. A call from one
 * export of libTavrel.so to another must stay inside libTavrel.so: its user
 * info carries its own stored credential, not the other adapter's answer.
 * Each test case runs in a process of its own, so the load order is fresh. */
#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "adapter_interface.h"
#include "host_library.h"
#include "registry_store.h"
#include "temp_dir.h"

namespace {

constexpr char kDomain[] = "corp";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "Adm1n-S3cret!";

struct Exports {
    decltype(&SecurityLogin8) login = nullptr;
    decltype(&SecurityGetUserInfo8) get_user_info = nullptr;
    decltype(&SecurityFreeUser8) free_user = nullptr;
    decltype(&SecurityFreeUserInfo8) free_user_info = nullptr;
    decltype(&SecurityFreeCredentials8) free_credentials = nullptr;
};

/* dlopen(RTLD_NOW | RTLD_GLOBAL) and the exports this test calls, looked up
 * in that library's own handle. */
Exports load_global(const char *file_name) {
    Exports exports;
    std::string path = tavrel_test::library_path(file_name);
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr) return exports;
    exports.login = reinterpret_cast<decltype(exports.login)>(dlsym(handle, "SecurityLogin8"));
    exports.get_user_info =
        reinterpret_cast<decltype(exports.get_user_info)>(dlsym(handle, "SecurityGetUserInfo8"));
    exports.free_user =
        reinterpret_cast<decltype(exports.free_user)>(dlsym(handle, "SecurityFreeUser8"));
    exports.free_user_info =
        reinterpret_cast<decltype(exports.free_user_info)>(dlsym(handle, "SecurityFreeUserInfo8"));
    exports.free_credentials = reinterpret_cast<decltype(exports.free_credentials)>(
        dlsym(handle, "SecurityFreeCredentials8"));
    return exports;
}

/* The first credential of the user's info as "data source/user/password",
 * or the return code when there is none. Releases every block. */
std::string first_credential(const Exports &adapter, const char *user_name,
                             const AdapterParam *params) {
    AdapterUser *user = nullptr;
    char *error = nullptr;
    int32_t rc = adapter.login(user_name, "", params, &user, &error);
    free(error);
    if (rc != RC_OK || user == nullptr) return "login rc " + std::to_string(rc);
    AdapterUserInfo *info = nullptr;
    error = nullptr;
    rc = adapter.get_user_info(user, nullptr, &info, &error);
    free(error);
    std::string answer = "user info rc " + std::to_string(rc);
    if (rc == RC_OK && info != nullptr) {
        if (info->credentials != nullptr && info->credentials[0] != nullptr) {
            const AdapterCredential *c = info->credentials[0];
            answer = std::string(c->data_source ? c->data_source : "(null)") + "/" +
                     (c->username ? c->username : "(null)") + "/" +
                     (c->password ? c->password : "(null)");
        } else {
            answer = "no credentials";
        }
        for (size_t i = 0; info->credentials != nullptr && info->credentials[i] != nullptr; ++i) {
            AdapterCredential *c = info->credentials[i];
            adapter.free_credentials(c->password);
            adapter.free_credentials(c->data_source);
            adapter.free_credentials(c->username);
            adapter.free_credentials(c);
        }
        adapter.free_user_info(info->credentials);
        adapter.free_user_info(info->password);
        adapter.free_user_info(info);
    }
    adapter.free_user(user->username);
    adapter.free_user(user);
    return answer;
}

TEST(GlobalLoadTest, EachAdapterAnswersFromItsOwnExports) {
    tavrel_test::TempDir dir;
    std::string registry = dir.file("registry.db");
    regstore *store = nullptr;
    ASSERT_EQ(regstore_open(registry.c_str(), REGSTORE_OPEN_CREATE, &store, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_add_domain(store, kDomain, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_add_admin(store, kDomain, kAdmin, kAdminPassword, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_add_user(store, kDomain, "alice", "pw", 1, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_set_credential(store, kDomain, "alice", "SiebelCred-ServerDataSrc", 0,
                                      "ALICE_DB", "registry-pw", nullptr),
              REGSTORE_OK);
    regstore_close(store);
    setenv("ZNADMIN_REGISTRY", registry.c_str(), 1);

    Exports lite = load_global("libTavrelLite.so");
    Exports tavrel = load_global("libTavrel.so");
    ASSERT_TRUE(lite.login && lite.get_user_info && tavrel.login && tavrel.get_user_info);

    const AdapterParam lite_params[] = {{"serverdatasrcusername", "LITE_DB"},
                                        {"serverdatasrcpassword", "lite-pw"},
                                        {nullptr, nullptr}};
    const AdapterParam tavrel_params[] = {{"adminname", kAdmin},
                                          {"adminpassword", kAdminPassword},
                                          {"domain", kDomain},
                                          {nullptr, nullptr}};
    EXPECT_EQ(first_credential(lite, "alice", lite_params), "ServerDataSrc/LITE_DB/lite-pw");
    EXPECT_EQ(first_credential(tavrel, "alice", tavrel_params),
              "ServerDataSrc/ALICE_DB/registry-pw");
    /* The other adapter's configuration is untouched by the calls above. */
    EXPECT_EQ(first_credential(lite, "bob", lite_params), "ServerDataSrc/LITE_DB/lite-pw");
}

} /* namespace */
