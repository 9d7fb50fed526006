/* The configuration-backed adapter as a host sees it: loaded with dlopen, fed
 * parameter arrays, asked for logins, every returned block released again
 * (the record and each text inside it separately), and its trace read back. */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host_library.h"
#include "temp_dir.h"

namespace lite_test {

/* Every password a test configures contains this, so that the fixture can
 * check at the end that none ever reached the trace. */
constexpr const char *kSecretMark = "secret";

using Settings = std::vector<std::pair<std::string, std::string>>;

/* Non-null values that an output holds before a call, so that a test sees
 * whether the adapter overwrote it. They point to static storage. */
char *preset_text();
AdapterUser *preset_user();
AdapterCredential *preset_credential();
AdapterUserInfo *preset_info();
char **preset_roles();

/* A host array for `settings`, pointing into it, with the terminating pair. */
std::vector<AdapterParam> host_array(const Settings &settings);

/* What SecurityGetCredentials8 answered, with the credential's texts copied
 * out (nullopt for a null field). */
struct Answer {
    int32_t rc = -1;
    bool has_credential = false;
    std::optional<std::string> password;
    std::optional<std::string> data_source;
    std::optional<std::string> username;

    static Answer none() { return Answer{7, false, std::nullopt, std::nullopt, std::nullopt}; }
    static Answer login(std::optional<std::string> password_text,
                        std::optional<std::string> data_source_text,
                        std::optional<std::string> username_text) {
        return Answer{0, true, std::move(password_text), std::move(data_source_text),
                      std::move(username_text)};
    }
    bool operator==(const Answer &other) const {
        return rc == other.rc && has_credential == other.has_credential &&
               password == other.password && data_source == other.data_source &&
               username == other.username;
    }
};
void PrintTo(const Answer &answer, std::ostream *out);

/* Copies a credential's texts into an Answer with the given rc. */
Answer describe(int32_t rc, const AdapterCredential *credential);

class LiteHost : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /* SecurityLogin8 with `settings` (null: no parameter array). Expects 0 and
     * a null error message; returns the record (null when none was made). */
    AdapterUser *login(const char *user_name, const Settings *settings);
    AdapterUser *login(const char *user_name, const Settings &settings) {
        return login(user_name, &settings);
    }

    /* SecurityGetCredentials8; the credential is released before returning. */
    Answer ask(const AdapterUser *user, const char *data_source);

    /* The host kit's release helpers on this fixture's adapter. */
    void release_user(AdapterUser *user) { host_kit::release_user(api, user); }
    void release_credential(AdapterCredential *credential) {
        host_kit::release_credential(api, credential);
    }
    void release_info(AdapterUserInfo *info) { host_kit::release_user_info(api, info); }

    /* The trace lines after their time stamps. */
    std::vector<std::string> trace() const;
    /* The lines written since the trace held `count` lines. */
    std::vector<std::string> trace_from(size_t count) const;

    /* Settings that name the fixture's trace file, followed by `more`. */
    Settings traced(const Settings &more) const;

    host_kit::AdapterExports api;
    tavrel_test::TempDir dir;
    std::string trace_path;
};

} /* namespace lite_test */
