// Helpers for the tests of libvxadminapi.so through its C declarations.
#pragma once

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "vxadminapi.h"
#include "vxadminapi_codes.h"
#include "vxadminapi_control.h"

namespace regtest {

// Return value and message 0 of one call; the response is released.
struct Reply {
    int rc;
    uint32_t code;
    std::string message;
};

// The response is taken by reference: it is read only after the call that
// fills it has run.
inline Reply take(int rc, znadmin_response &response) {
    Reply reply{rc, znadmin_response_getcode(response, 0),
                znadmin_response_getmessage(response, 0)};
    znadmin_free(response);
    response = nullptr;
    return reply;
}

// A registry with a context opened on it. Every test must give back what
// it took: live objects and contexts return to where they started.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        znadmin_control_reset();
        objects_at_start_ = znadmin_control_live_objects();
        contexts_at_start_ = znadmin_control_live_contexts();
        context_ = open_context();
        ASSERT_NE(context_, nullptr);
    }

    void TearDown() override {
        close_context(context_);
        znadmin_control_reset();
        EXPECT_EQ(znadmin_control_live_objects(), objects_at_start_);
        EXPECT_EQ(znadmin_control_live_contexts(), contexts_at_start_);
    }

    static znadmin_context open_context() {
        znadmin_context context = nullptr;
        znadmin_response response = nullptr;
        Reply reply = take(znadmin_context_createdefault2(kAdmin, kAdminPassword, kDomain,
                                                          &context, &response),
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

}  // namespace regtest
