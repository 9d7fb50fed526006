/*
 * Builds a registry file in a folder of its own and fills it through the store API. Each store
 * call goes through store_call, which turns the C error string into a StoreResult, and then
 * through expect_ok, which reports it. The two read functions return raw bytes, so a test can look
 * for text on disk without going through the store.
 */
#include "registry_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace regtest {

namespace {

// Non-fatal: the caller carries on after a failure, and `what` tells which step or name it was.
void expect_ok(const StoreResult &result, const char *what) {
    EXPECT_EQ(result.status, REGSTORE_OK) << what << ": " << result.message;
}

}  // namespace

// path_ is built from dir_, which works because dir_ is declared first and members are initialised
// in that order.
Registry::Registry() : path_(dir_.file("registry.db")) {
    expect_ok(store_call([&](char **e) {
                  return regstore_open(path_.c_str(), REGSTORE_OPEN_CREATE, &store_, e);
              }),
              "open");
    expect_ok(store_call([&](char **e) { return regstore_add_domain(store_, kDomain, e); }),
              "add domain");
    expect_ok(store_call([&](char **e) {
                  return regstore_add_admin(store_, kDomain, kAdmin, kAdminPassword, e);
              }),
              "add admin");
    setenv("ZNADMIN_REGISTRY", path_.c_str(), 1);
}

Registry::~Registry() {
    // Closed here because dir_, which holds the file, is destroyed only after this body.
    regstore_close(store_);
    unsetenv("ZNADMIN_REGISTRY");
}

void Registry::add_user(const char *name, const char *password, bool valid) {
    expect_ok(store_call([&](char **e) {
                  return regstore_add_user(store_, kDomain, name, password, valid ? 1 : 0, e);
              }),
              name);
}

void Registry::add_group(const char *group) {
    expect_ok(store_call([&](char **e) { return regstore_add_group(store_, kDomain, group, e); }),
              group);
}

void Registry::add_member(const char *group, const char *user) {
    expect_ok(store_call([&](char **e) {
                  return regstore_add_member(store_, kDomain, group, user, e);
              }),
              group);
}

void Registry::set_credential(const char *user, const char *resource_id, const char *sso_user,
                              const char *sso_password, int type) {
    expect_ok(store_call([&](char **e) {
                  // The store takes the type before the SSO name and password, unlike this method,
                  // where it comes last.
                  return regstore_set_credential(store_, kDomain, user, resource_id, type,
                                                 sso_user, sso_password, e);
              }),
              resource_id);
}

std::string read_file(const std::string &path) {
    // Binary mode keeps the bytes unchanged. A file that cannot be opened yields the same empty
    // string as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_registry_bytes(const std::string &path) {
    // In SQLite's WAL mode, recent commits may exist only in the journal until a checkpoint, so
    // the main file alone could miss them. For registry.db the second file is registry.db-wal;
    // when absent it adds nothing.
    return read_file(path) + read_file(path + "-wal");
}

}  // namespace regtest
