/* The host's calls of libTavrel.so that the end-to-end tests on a real
 * directory (Active Directory, 389 Directory Server) share: roles,
 * stored credentials and SecuritySetUserInfo8 through the loaded exports,
 * each block given back as the host gives it. A test fixture derives from
 * DirectoryRoad, loads the adapter into api_ and says how it logs a user
 * in. */
#pragma once

#include <stdint.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_library.h"
#include "registry_fixture.h"

namespace tavrel_test {

class DirectoryRoad : public ::testing::Test {
  protected:
    using Strings = std::vector<std::string>;

    /* SecurityLogin8 with the fixture's parameters. */
    virtual tavrel_registry::LoginResult login(const std::string &name) = 0;

    Strings roles(const AdapterUser *user, int32_t *rc) {
        Strings out;
        char **list = nullptr;
        char *error = nullptr;
        *rc = api_.GetRoles(user, &list, &error);
        for (char **role = list; role != nullptr && *role != nullptr; ++role) {
            out.emplace_back(*role);
        }
        host_kit::release_roles(api_, list);
        api_.FreeErrMessage(error);
        std::sort(out.begin(), out.end());
        return out;
    }

    /* The roles of `name` after a login, sorted. */
    Strings roles_of(const std::string &name) {
        tavrel_registry::LoginResult login_result = login(name);
        EXPECT_EQ(login_result.rc, RC_OK) << name << ": " << login_result.error.value_or("");
        if (login_result.user == nullptr) return {"<no user>"};
        int32_t rc = -1;
        Strings out = roles(login_result.user, &rc);
        EXPECT_EQ(rc, RC_OK) << name;
        return out;
    }

    struct Stored {
        int32_t rc = -1;
        std::optional<std::string> username;
        std::optional<std::string> password;
    };

    Stored credentials(const AdapterUser *user, const char *data_source) {
        Stored out;
        AdapterCredential *credential = nullptr;
        char *error = nullptr;
        out.rc = api_.GetCredentials(user, data_source, &credential, &error);
        if (credential != nullptr) {
            if (credential->username != nullptr) out.username = credential->username;
            if (credential->password != nullptr) out.password = credential->password;
        }
        host_kit::release_credential(api_, credential);
        api_.FreeErrMessage(error);
        return out;
    }

    /* SecuritySetUserInfo8 with a status and, when given, one credential. */
    int32_t set_user_info(AdapterUser *user, int32_t status, const char *data_source = nullptr,
                          const char *stored_user = nullptr, const char *stored_password = nullptr,
                          std::string *message = nullptr) {
        AdapterCredential entry = {const_cast<char *>(stored_password),
                                   const_cast<char *>(data_source),
                                   const_cast<char *>(stored_user)};
        AdapterCredential *entries[] = {&entry, nullptr};
        AdapterUserInfo info = {};
        info.account_status = status;
        info.credentials = data_source != nullptr ? entries : nullptr;
        char *error = nullptr;
        int32_t rc = api_.SetUserInfo(user, nullptr, &info, &error);
        if (message != nullptr) *message = error != nullptr ? error : "";
        api_.FreeErrMessage(error);
        return rc;
    }

    host_kit::AdapterExports api_;
};

} /* namespace tavrel_test */
