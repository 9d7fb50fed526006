/* The storage seam's administration calls (StorageAdminOps) on both
 * storages, as registry-admin makes them: users, groups, memberships and
 * stored credentials written and read back through the seam, with names
 * that are special in filters and DNs, and the errors each call gives. */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_storage.h"
#include "storage.h"
#include "vxadminapi_codes.h"

namespace {

using regtest::Registry;
using regtest::StorageKind;
using vxadmin::Storage;

// Fixture that opens a registry of the parameter's storage kind and then a Storage on the same
// location, so each test can write through admin_ and check through the seam or through registry_.
// The helpers hand back sorted copies and free what the storage allocated, which leaves a test
// body no list to release.
class StorageAdminTest : public ::testing::TestWithParam<StorageKind> {
  protected:
    void SetUp() override {
        std::string skip;
        // A non-empty reason skips the test. GTEST_SKIP returns from SetUp but TearDown still
        // runs, so storage_ has to be null at that point.
        if (!registry_.open(GetParam(), &skip)) {
            if (!skip.empty()) GTEST_SKIP() << skip;
            return;
        }
        char *message = nullptr;
        uint32_t code =
            vxadmin::storage_open(registry_.location().c_str(), regtest::kAdmin,
                                  regtest::kAdminPassword, regtest::kDomain, &storage_, &message);
        ASSERT_EQ(code, ZNADMIN_CODE_OK) << (message != nullptr ? message : "");
        free(message);
        ASSERT_NE(storage_->ops->admin, nullptr);
        // Borrowed from the storage's own table, so it is usable only until TearDown closes
        // storage_.
        admin_ = storage_->ops->admin;
    }
    void TearDown() override {
        if (storage_ != nullptr) storage_->ops->close(storage_);
    }

    /* Runs call(&error) and returns its status; the message is dropped. */
    template <typename Call>
    int status(Call call) {
        // Starts null so that a call which sets no message leaves free() a null pointer, which it
        // accepts.
        char *error = nullptr;
        int result = call(&error);
        free(error);
        return result;
    }

    // Turns each user into one line of text: name, validity, then " password" if one is set.
    // "plain" added suspended without a password gives "plain suspended"; "trail " gives "trail
    // active password" with two spaces, one of them the name's own.
    std::vector<std::string> users() {
        vxadmin::StorageUser *list = nullptr;
        size_t count = 0;
        EXPECT_EQ(status([&](char **e) { return admin_->list_users(storage_, &list, &count, e); }),
                  REGSTORE_OK);
        std::vector<std::string> names;
        for (size_t i = 0; i < count; ++i) {
            // The name is copied into a std::string here, because the list is freed before the
            // names are returned.
            names.push_back(std::string(list[i].name) + (list[i].valid ? " active" : " suspended") +
                            (list[i].has_password ? " password" : ""));
        }
        vxadmin::storage_free_users(list, count);
        // Sorted so that the comparison does not depend on the order a storage lists in.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Takes the listing as a function pointer from the admin table, such as list_groups, and
    // supplies the storage and the out parameters itself.
    std::vector<std::string> names(int (*list)(Storage *, char ***, size_t *, char **)) {
        char **found = nullptr;
        size_t count = 0;
        EXPECT_EQ(status([&](char **e) { return list(storage_, &found, &count, e); }), REGSTORE_OK);
        std::vector<std::string> result(found, found + count);
        regstore_free_names(found, count);
        std::sort(result.begin(), result.end());
        return result;
    }

    // Separate from names() because this listing takes a user and sits in the storage's main
    // table, not in the admin one.
    std::vector<std::string> groups_of(const char *user) {
        char **found = nullptr;
        size_t count = 0;
        EXPECT_EQ(status([&](char **e) {
                      return storage_->ops->list_memberships(storage_, user, &found, &count, e);
                  }),
                  REGSTORE_OK);
        std::vector<std::string> result(found, found + count);
        regstore_free_names(found, count);
        std::sort(result.begin(), result.end());
        return result;
    }

    Registry registry_;
    Storage *storage_ = nullptr;
    const vxadmin::StorageAdminOps *admin_ = nullptr;
};

/* Names that would change a filter or a DN if they reached one unescaped. */
const char *const kOddNames[] = {"a*b)(uid=*", "x,y+z=\"<>;\\", " lead#", "#hash", "trail "};

// The steps build on each other: the odd names become users and groups, "plain" joins all five
// groups, then memberships, a group and the user are taken away, with the remaining state compared
// after each stage.
TEST_P(StorageAdminTest, UsersGroupsAndMembersRoundTrip) {
    for (const char *name : kOddNames) {
        ASSERT_EQ(status([&](char **e) { return admin_->add_user(storage_, name, "Pw-1", 1, e); }),
                  REGSTORE_OK)
            << name;
        ASSERT_EQ(status([&](char **e) { return admin_->add_group(storage_, name, e); }),
                  REGSTORE_OK)
            << name;
    }
    ASSERT_EQ(status([&](char **e) { return admin_->add_user(storage_, "plain", nullptr, 0, e); }),
              REGSTORE_OK);
    // The refused call asks for an active user, while the listing below still expects "plain
    // suspended": a duplicate must not alter the existing entry.
    EXPECT_EQ(status([&](char **e) { return admin_->add_user(storage_, "plain", nullptr, 1, e); }),
              REGSTORE_DUPLICATE);
    EXPECT_EQ(status([&](char **e) { return admin_->add_group(storage_, "#hash", e); }),
              REGSTORE_DUPLICATE);
    /* A wildcard name matches nobody else. */
    EXPECT_EQ(status([&](char **e) { return admin_->remove_user(storage_, "*", e); }),
              REGSTORE_NO_USER);
    EXPECT_EQ(status([&](char **e) { return admin_->remove_group(storage_, "*", e); }),
              REGSTORE_NO_GROUP);

    std::vector<std::string> expected_users = {
        " lead# active password", "#hash active password",  "a*b)(uid=* active password",
        "plain suspended",        "trail  active password", "x,y+z=\"<>;\\ active password"};
    std::sort(expected_users.begin(), expected_users.end());
    EXPECT_EQ(users(), expected_users);
    std::vector<std::string> expected_groups(std::begin(kOddNames), std::end(kOddNames));
    // kOddNames starts with "a*b)(uid=*", but in byte order " lead#" and "#hash" come first, so
    // the copy needs sorting.
    std::sort(expected_groups.begin(), expected_groups.end());
    EXPECT_EQ(names(admin_->list_groups), expected_groups);
    EXPECT_TRUE(registry_.password_matches("x,y+z=\"<>;\\", "Pw-1"));

    for (const char *group : kOddNames) {
        ASSERT_EQ(status([&](char **e) { return admin_->add_member(storage_, group, "plain", e); }),
                  REGSTORE_OK)
            << group;
    }
    // Three refusals told apart by status: membership already there, no such group, no such user.
    // The comparison after them also shows that none of them added a membership.
    EXPECT_EQ(status([&](char **e) { return admin_->add_member(storage_, "#hash", "plain", e); }),
              REGSTORE_DUPLICATE);
    EXPECT_EQ(status([&](char **e) { return admin_->add_member(storage_, "none", "plain", e); }),
              REGSTORE_NO_GROUP);
    EXPECT_EQ(status([&](char **e) { return admin_->add_member(storage_, "#hash", "none", e); }),
              REGSTORE_NO_USER);
    EXPECT_EQ(groups_of("plain"), expected_groups);

    EXPECT_EQ(
        status([&](char **e) { return admin_->remove_member(storage_, "#hash", "plain", e); }),
        REGSTORE_OK);
    // User and group both still exist, so this status can only speak of the missing membership.
    EXPECT_EQ(
        status([&](char **e) { return admin_->remove_member(storage_, "#hash", "plain", e); }),
        REGSTORE_NO_MEMBERSHIP);
    EXPECT_EQ(status([&](char **e) { return admin_->remove_group(storage_, "trail ", e); }),
              REGSTORE_OK);
    // Five groups less "#hash", which the user left, and "trail ", which was removed, leaves
    // three. The outer parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(groups_of("plain"),
              (std::vector<std::string>{" lead#", "a*b)(uid=*", "x,y+z=\"<>;\\"}));

    /* A removed user takes its memberships and credentials along. */
    ASSERT_EQ(status([&](char **e) {
                  return admin_->set_credential(storage_, "plain", "SiebelCred-X", 0, "P", "p", e);
              }),
              REGSTORE_OK);
    EXPECT_EQ(status([&](char **e) { return admin_->remove_user(storage_, "plain", e); }),
              REGSTORE_OK);
    // Adding the same name again would bring to light any membership or credential still tied to
    // it: before the removal it had three groups and one credential.
    ASSERT_EQ(status([&](char **e) { return admin_->add_user(storage_, "plain", nullptr, 1, e); }),
              REGSTORE_OK);
    EXPECT_TRUE(groups_of("plain").empty());
    EXPECT_TRUE(registry_.credentials("plain").empty());
}

/* set_credential creates, then replaces in place; empty stored texts come
 * back empty. */
TEST_P(StorageAdminTest, SetCredentialCreatesThenReplaces) {
    ASSERT_EQ(status([&](char **e) { return admin_->add_user(storage_, "u", nullptr, 1, e); }),
              REGSTORE_OK);
    auto set = [&](const char *id, int type, const char *user, const char *password) {
        return status([&](char **e) {
            return admin_->set_credential(storage_, "u", id, type, user, password, e);
        });
    };
    // The type is part of a credential's key: type 0 and type 2 under the same id are two records,
    // and replacing one must leave the other alone.
    EXPECT_EQ(set("SiebelCred-A,B", 0, "first", "one"), REGSTORE_OK);
    EXPECT_EQ(set("SiebelCred-A,B", 2, "typed", "two"), REGSTORE_OK);
    // Type 0 goes from "first"/"one" through an empty password and an empty user to
    // "fourth"/"four", so a replacement has to work both into and out of an empty text.
    EXPECT_EQ(set("SiebelCred-A,B", 0, "second", ""), REGSTORE_OK);
    EXPECT_EQ(set("SiebelCred-A,B", 0, "", "three"), REGSTORE_OK);
    EXPECT_EQ(set("SiebelCred-A,B", 0, "fourth", "four"), REGSTORE_OK);
    EXPECT_EQ(set("SiebelCred-Z", 0, "nobody", "x"), REGSTORE_OK);
    EXPECT_EQ(status([&](char **e) {
                  return admin_->set_credential(storage_, "none", "X", 0, "a", "b", e);
              }),
              REGSTORE_NO_USER);
    Registry::Credentials stored = registry_.credentials("u");
    std::sort(stored.begin(), stored.end());
    // Six successful calls leave three records: four of them wrote the same type 0 entry, and one
    // each wrote type 2 and "SiebelCred-Z".
    EXPECT_EQ(stored, (Registry::Credentials{{"SiebelCred-A,B", "fourth", "four"},
                                             {"SiebelCred-A,B", "typed", "two"},
                                             {"SiebelCred-Z", "nobody", "x"}}));
    regstore_credential credential{};
    ASSERT_EQ(set("SiebelCred-Z", 0, "", ""), REGSTORE_OK);
    ASSERT_EQ(status([&](char **e) {
                  return storage_->ops->get_credential(storage_, "u", "SiebelCred-Z", 0,
                                                       &credential, e);
              }),
              REGSTORE_OK);
    // EXPECT_STREQ tells a null pointer from "", so this asks for an empty string and not for an
    // absent one.
    EXPECT_STREQ(credential.sso_user, "");
    EXPECT_STREQ(credential.sso_password, "");
    regstore_free_credential(&credential);
}

INSTANTIATE_STORAGES(StorageAdminTest);

} /* namespace */
