// A private registry file for one test: domain "corp" with administrator
// "admin" (password kAdminPassword), named by ZNADMIN_REGISTRY. The
// provisioning helpers record a test failure when the store refuses.
#pragma once

#include <stdint.h>

#include <string>

#include "registry_store.h"
#include "temp_dir.h"

namespace regtest {

constexpr char kDomain[] = "corp";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "Adm1n-S3cret!";

// The outcome of a store call, its message copied and freed.
struct StoreResult {
    int status;
    std::string message;
};

// Calls f(&error) and collects status and message.
template <typename F>
StoreResult store_call(F f) {
    char *error = nullptr;
    int status = f(&error);
    StoreResult result{status, error != nullptr ? error : ""};
    free(error);
    return result;
}

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_.path(); }
    regstore *store() const { return store_; }

    void add_user(const char *name, const char *password = "pw", bool valid = true);
    void add_group(const char *group);
    void add_member(const char *group, const char *user);
    void set_credential(const char *user, const char *resource_id, const char *sso_user,
                        const char *sso_password, int type = 0);

private:
    tavrel_test::TempDir dir_;
    std::string path_;
    regstore *store_ = nullptr;
};

// Every byte of a file (empty when it cannot be read).
std::string read_file(const std::string &path);

// The file's bytes together with those of its -wal journal.
std::string read_registry_bytes(const std::string &path);

}  // namespace regtest
