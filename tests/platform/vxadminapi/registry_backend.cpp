/*
 * Gives tests one interface for filling and inspecting either an SQLite registry or a private
 * slapd. make_backend picks the kind and returns it ready for use. The SQLite side is complete
 * once constructed, since its Registry member opens and fills the file, while the LDAP side needs
 * a successful start() before any call that goes through directory_. Both publish their location
 * in ZNADMIN_REGISTRY, which is shared by the whole process, so two backends alive at once would
 * overwrite each other's value.
 */
#include "registry_backend.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace regtest {

const char *storage_name(StorageKind kind) {
    return kind == StorageKind::kSqlite ? "sqlite" : "ldap";
}

void clear_ldap_settings() {
    for (const char *name : {"ZNADMIN_LDAP_TIMEOUT_MS", "ZNADMIN_LDAP_CA", "ZNADMIN_LDAP_STARTTLS",
                             "ZNADMIN_LDAP_ALLOW_PLAIN"}) {
        unsetenv(name);
    }
}

// ---------------------------------------------------------------- sqlite

void SqliteBackend::add_user(const char *name, const char *password, bool valid) {
    registry_.add_user(name, password, valid);
}

void SqliteBackend::add_group(const char *group) { registry_.add_group(group); }

void SqliteBackend::add_member(const char *group, const char *user) {
    registry_.add_member(group, user);
}

void SqliteBackend::set_credential(const char *user, const char *resource_id,
                                   const char *sso_user, const char *sso_password, int type) {
    registry_.set_credential(user, resource_id, sso_user, sso_password, type);
}

int SqliteBackend::user_valid(const char *name) {
    // Any status but REGSTORE_OK gives -1, so a store error looks the same as an unknown user
    // here.
    int valid = -1;
    return regstore_get_user(store(), kDomain, name, &valid, nullptr) == REGSTORE_OK ? valid : -1;
}

bool SqliteBackend::password_matches(const char *name, const char *password) {
    return regstore_check_user_password(store(), kDomain, name, password, nullptr) == REGSTORE_OK;
}

// The user name is unused because the search covers the whole registry: a plain copy of the
// password in any row or in the journal gives false. An empty password also gives false, since
// find("") matches at once.
bool SqliteBackend::password_hashed(const char *, const char *password) {
    std::string bytes = read_registry_bytes(path());
    return bytes.find(password) == std::string::npos &&
           bytes.find("pbkdf2-sha256$") != std::string::npos;
}

size_t SqliteBackend::user_count() {
    regstore_user *users = nullptr;
    size_t count = 0;
    // The check is non-fatal, so the free below still runs after a failed listing; users and count
    // start as null and zero to give it defined arguments.
    EXPECT_EQ(regstore_list_users(store(), kDomain, &users, &count, nullptr), REGSTORE_OK);
    regstore_free_users(users, count);
    return count;
}

// ---------------------------------------------------------------- ldap

LdapBackend::~LdapBackend() {
    // The directory goes first, while the server it was built on still exists; server_ is
    // destroyed after this body and stops slapd then.
    directory_.reset();
    unsetenv("ZNADMIN_REGISTRY");
}

bool LdapBackend::start(std::string *why, const ldaptest::SlapdOptions &options) {
    if (!server_.start(options)) {
        *why = server_.error();
        return false;
    }
    directory_ = std::make_unique<ldaptest::Directory>(server_);
    // An LDIF replaces the built-in provisioning: when one is given, neither the base nor the
    // domain is added, so the file itself has to supply kDomain for the later calls. Without one,
    // the base entry must exist before the domain, and the short circuit stops at the first
    // failure.
    bool ok = directory_->ok() && (!options.ldif.empty() || directory_->add_base()) &&
              (!options.ldif.empty() || directory_->add_domain(kDomain, kAdmin, kAdminPassword));
    if (!ok) {
        *why = directory_->error();
        return false;
    }
    // Set only after provisioning succeeded, so the variable never names a half-filled directory.
    setenv("ZNADMIN_REGISTRY", server_.url().c_str(), 1);
    return true;
}

void LdapBackend::add_user(const char *name, const char *password, bool valid) {
    EXPECT_TRUE(directory_->add_user(kDomain, name, password, valid)) << directory_->error();
}

void LdapBackend::add_group(const char *group) {
    EXPECT_TRUE(directory_->add_group(kDomain, group)) << directory_->error();
}

void LdapBackend::add_member(const char *group, const char *user) {
    EXPECT_TRUE(directory_->add_member(kDomain, group, user)) << directory_->error();
}

void LdapBackend::set_credential(const char *user, const char *resource_id, const char *sso_user,
                                 const char *sso_password, int type) {
    EXPECT_TRUE(directory_->set_credential(kDomain, user, resource_id, type, sso_user,
                                           sso_password))
        << directory_->error();
}

int LdapBackend::user_valid(const char *name) { return directory_->user_valid(kDomain, name); }

bool LdapBackend::password_matches(const char *name, const char *password) {
    std::string dn = directory_->user_dn(kDomain, name);
    // An unknown user has no DN and is rejected before the bind, because an LDAP bind with an
    // empty name is anonymous and proves nothing about the password.
    return !dn.empty() && directory_->can_bind(dn, password);
}

bool LdapBackend::password_hashed(const char *name, const char *password) {
    std::string dn = directory_->user_dn(kDomain, name);
    std::vector<std::string> stored = directory_->values(dn, "userPassword");
    // No stored value counts as not hashed; otherwise the loop would pass without having checked
    // anything.
    if (stored.empty()) return false;
    for (const std::string &value : stored) {
        // {SSHA} and the like: a salted hash named by its scheme.
        if (value.find(password) != std::string::npos || value.rfind("{SSHA", 0) != 0) return false;
    }
    return true;
}

size_t LdapBackend::user_count() { return directory_->user_count(kDomain); }

// ---------------------------------------------------------------- factory

std::unique_ptr<Backend> make_backend(StorageKind kind, std::string *skip) {
    skip->clear();
    // Done for both kinds, so a setting left by an earlier test cannot reach this one.
    clear_ldap_settings();
    if (kind == StorageKind::kSqlite) return std::make_unique<SqliteBackend>();
    if (!ldaptest::slapd_available(skip)) return nullptr;
    auto backend = std::make_unique<LdapBackend>();
    // Kept apart from *skip, so that a server that fails to start is a test failure and not
    // mistaken for a reason to skip.
    std::string why;
    if (!backend->start(&why)) {
        ADD_FAILURE() << "cannot start the test directory: " << why;
        return nullptr;
    }
    return backend;
}

}  // namespace regtest
