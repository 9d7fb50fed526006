// The storage that a test of libvxadminapi.so runs against, provisioned
// from the test side: an SQLite registry file (through the store API,
// registry_fixture.h) or a private slapd (ldap/slapd_server.h, provisioned
// through ldap/directory_admin.h). Either holds domain kDomain with
// administrator kAdmin (password kAdminPassword) and is named by
// ZNADMIN_REGISTRY while it lives. Provisioning calls record a test failure
// when the storage refuses.
#pragma once

#include <stddef.h>

#include <memory>
#include <ostream>
#include <string>

#include "ldap/directory_admin.h"
#include "ldap/slapd_server.h"
#include "registry_fixture.h"

namespace regtest {

enum class StorageKind { kSqlite, kLdap };

// "sqlite" or "ldap", for test names.
const char *storage_name(StorageKind kind);
inline void PrintTo(StorageKind kind, std::ostream *out) { *out << storage_name(kind); }

class Backend {
public:
    virtual ~Backend() = default;
    virtual StorageKind kind() const = 0;
    // The value of ZNADMIN_REGISTRY.
    virtual std::string location() const = 0;

    virtual void add_user(const char *name, const char *password = "pw", bool valid = true) = 0;
    virtual void add_group(const char *group) = 0;
    virtual void add_member(const char *group, const char *user) = 0;
    virtual void set_credential(const char *user, const char *resource_id, const char *sso_user,
                                const char *sso_password, int type = 0) = 0;
    // 1 valid, 0 not valid, -1 unknown user.
    virtual int user_valid(const char *name) = 0;
    // The user's stored password is `password`.
    virtual bool password_matches(const char *name, const char *password) = 0;
    // The storage keeps the user's password only in a salted, hashed form.
    virtual bool password_hashed(const char *name, const char *password) = 0;
    virtual size_t user_count() = 0;
};

class SqliteBackend : public Backend {
public:
    StorageKind kind() const override { return StorageKind::kSqlite; }
    std::string location() const override { return registry_.path(); }
    void add_user(const char *name, const char *password, bool valid) override;
    void add_group(const char *group) override;
    void add_member(const char *group, const char *user) override;
    void set_credential(const char *user, const char *resource_id, const char *sso_user,
                        const char *sso_password, int type) override;
    int user_valid(const char *name) override;
    bool password_matches(const char *name, const char *password) override;
    bool password_hashed(const char *name, const char *password) override;
    size_t user_count() override;

    const std::string &path() const { return registry_.path(); }
    const std::string &dir() const { return registry_.dir(); }
    regstore *store() const { return registry_.store(); }

private:
    Registry registry_;
};

class LdapBackend : public Backend {
public:
    LdapBackend() = default;
    ~LdapBackend() override;
    // Starts slapd and provisions the domain; false with the reason.
    bool start(std::string *why, const ldaptest::SlapdOptions &options = {});

    StorageKind kind() const override { return StorageKind::kLdap; }
    std::string location() const override { return server_.url(); }
    void add_user(const char *name, const char *password, bool valid) override;
    void add_group(const char *group) override;
    void add_member(const char *group, const char *user) override;
    void set_credential(const char *user, const char *resource_id, const char *sso_user,
                        const char *sso_password, int type) override;
    int user_valid(const char *name) override;
    bool password_matches(const char *name, const char *password) override;
    bool password_hashed(const char *name, const char *password) override;
    size_t user_count() override;

    ldaptest::Slapd &server() { return server_; }
    ldaptest::Directory &directory() { return *directory_; }

private:
    ldaptest::Slapd server_;
    std::unique_ptr<ldaptest::Directory> directory_;
};

// The storage of `kind`, ready for use; NULL with *skip set when it cannot
// run here (slapd not installed). A storage that is installed but fails to
// start records a test failure and gives NULL with *skip empty.
std::unique_ptr<Backend> make_backend(StorageKind kind, std::string *skip);

// Clears ZNADMIN_LDAP_* settings a test may have left.
void clear_ldap_settings();

}  // namespace regtest
