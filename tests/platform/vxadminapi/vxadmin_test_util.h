/* Helpers for the tests of libvxadminapi.so through its C declarations. */
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "registry_storage.h"
#include "vxadminapi.h"
#include "vxadminapi_codes.h"
#include "vxadminapi_control.h"

namespace regtest {

/* Return value and message 0 of one call; the response is released. */
struct Reply {
    int rc;
    uint32_t code;
    std::string message;
};

/* The response is taken by reference: it is read only after the call that
 * fills it has run. */
inline Reply take(int rc, znadmin_response &response) {
    Reply reply{rc, znadmin_response_getcode(response, 0),
                znadmin_response_getmessage(response, 0)};
    znadmin_free(response);
    response = nullptr;
    return reply;
}

/* znadmin_user_get of `name`; *valid is the user's validity, or -1 when
 * there is no user. */
inline Reply get_user(znadmin_context context, const char *name, int *valid) {
    znadmin_user user = nullptr;
    znadmin_response response = nullptr;
    Reply reply = take(znadmin_user_get(context, name, &user, &response), response);
    *valid = user != nullptr ? znadmin_user_getaccountvalid(user) : -1;
    znadmin_free(user);
    return reply;
}

/* A storage with a context opened on it. Every test must give back what it
 * took: live objects and contexts return to where they started. */
class ApiTestBase : public ::testing::Test {
  protected:
    virtual StorageKind storage() const = 0;

    void SetUp() override {
        znadmin_control_reset();
        objects_at_start_ = znadmin_control_live_objects();
        contexts_at_start_ = znadmin_control_live_contexts();
        std::string skip;
        if (!registry_.open(storage(), &skip)) {
            if (!skip.empty()) GTEST_SKIP() << skip;
            FAIL() << "no " << storage_name(storage()) << " storage";
        }
        context_ = open_context();
        ASSERT_NE(context_, nullptr);
    }

    void TearDown() override {
        close_context(context_);
        context_ = nullptr;
        znadmin_control_reset();
        EXPECT_EQ(znadmin_control_live_objects(), objects_at_start_);
        EXPECT_EQ(znadmin_control_live_contexts(), contexts_at_start_);
        clear_ldap_settings();
    }

    static znadmin_context open_context() {
        znadmin_context context = nullptr;
        znadmin_response response = nullptr;
        Reply reply = take(
            znadmin_context_createdefault2(kAdmin, kAdminPassword, kDomain, &context, &response),
            response);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        return context;
    }

    static void close_context(znadmin_context context) {
        if (context == nullptr) return;
        znadmin_response response = nullptr;
        znadmin_context_delete(context, &response);
        znadmin_free(response);
        znadmin_free(context);
    }

    Registry registry_;
    znadmin_context context_ = nullptr;
    int64_t objects_at_start_ = 0;
    int64_t contexts_at_start_ = 0;
};

/* The suite that runs against every storage (TEST_P, instantiated with
 * INSTANTIATE_STORAGES in each file that uses it). */
class ApiTest : public ApiTestBase, public ::testing::WithParamInterface<StorageKind> {
  protected:
    StorageKind storage() const override { return GetParam(); }
};

/* Tests of the SQLite storage alone (its file, its locks). */
class SqliteApiTest : public ApiTestBase {
  protected:
    StorageKind storage() const override { return StorageKind::kSqlite; }
};

/* Tests of the directory storage alone (its server, TLS, escaping). */
class LdapApiTest : public ApiTestBase {
  protected:
    StorageKind storage() const override { return StorageKind::kLdap; }
};

} /* namespace regtest */
