/* Names with control bytes through both adapters, loaded as the host loads
 * them: whatever a user, a data source or the registry brings, one traced
 * call stays one line. Each test runs in a process of its own. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_kit.h"
#include "host_library.h"
#include "registry_fixture.h"
#include "temp_dir.h"
#include "trace_file.h"

namespace {

using Lines = std::vector<std::string>;

/* A name that would otherwise write a line of its own. */
const char kForged[] = "x\n2026-12-25:10:00:00: admin: user is active.";
const char kForgedEscaped[] = "x\\n2026-12-25:10:00:00: admin: user is active.";

TEST(TraceThroughTheLiteAdapter, ForgedNamesStayOnTheirLine) {
    host_kit::AdapterExports api = tavrel_test::load_adapter_or_die("libTavrelLite.so");
    tavrel_test::TempDir dir;
    std::string trace_path = dir.file("lite.trace");
    AdapterParam params[] = {{"tracefile", trace_path.c_str()},
                             {"gatewaydatasrcusername", "gw\r\nuser"},
                             {"administrators", "ops,\tdba"},
                             {nullptr, nullptr}};
    AdapterUser *user = nullptr;
    char *error = nullptr;
    ASSERT_EQ(api.Login(kForged, nullptr, params, &user, &error), 0);
    ASSERT_NE(user, nullptr);
    AdapterCredential *credential = nullptr;
    EXPECT_EQ(api.GetCredentials(user,
                                 "Server\x1b"
                                 "DataSrc",
                                 &credential, &error),
              7);
    host_kit::release_credential(api, credential);
    host_kit::release_message(api, &error);
    host_kit::release_user(api, user);

    EXPECT_EQ(tavrel_test::trace_messages(trace_path),
              (Lines{"SecurityLogin8(): trace initialized.",
                     "SecurityLogin8(): GatewayDataSrc Username = gw\\r\\nuser",
                     "SecurityLogin8(): Administrator list = ops,\\tdba", "createNewUser(): entry",
                     "createNewUser(): exit.", "Exit SecurityLogin8(): rc = 0",
                     std::string("SecurityGetCredentials8(): entry (") + kForgedEscaped +
                         ",Server\\x1b"
                         "DataSrc)",
                     "SecurityGetCredentials8(): exit. rc = 7"}));
}

class TraceThroughTheRegistryAdapter : public tavrel_registry::AdapterTest {};

TEST_F(TraceThroughTheRegistryAdapter, ForgedNamesAndRegistryMessagesStayOnTheirLine) {
    tavrel_registry::Params params = default_params();
    EXPECT_EQ(login("alice", params).rc, 8); /* initialises; the trace is open from here */
    size_t before = trace().size();
    tavrel_registry::LoginResult r = login(kForged);
    EXPECT_EQ(r.rc, 8);
    ASSERT_TRUE(r.error.has_value());
    /* The registry's message names the user too: its line feed is escaped as well. */
    std::string message = *r.error;
    ASSERT_NE(message.find('\n'), std::string::npos);
    message.replace(message.find('\n'), 1, "\\n");
    EXPECT_EQ(trace_from(before),
              (Lines{"createNewUser(): entry.", std::string("Username: ") + kForgedEscaped,
                     "createNewUser(): error building user object: " + message + " (" +
                         std::to_string(static_cast<int32_t>(0x1354A406u)) + ")",
                     "createNewUser(): exit.",
                     std::string("SecurityLogin8(): ") + kForgedEscaped + ": user is unknown.",
                     "Exit SecurityLogin8(): rc = 8"}));
}

} /* namespace */
