/* Lookups on many threads while logins replace the configuration: every
 * answer comes whole from one configuration that was in force, never a mix of
 * two. Run under the thread-sanitizer build to check the locking itself. */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lite_host.h"

namespace {

using lite_test::LiteHost;
using lite_test::Settings;

constexpr int kGenerations = 400;
constexpr int kReaders = 8;

/* Generation g configures the server login user<g>/pass<g> and the gateway
 * login gw<g>/gwpass<g>; only even generations list opsuser as administrator. */
Settings generation(int g) {
    std::string n = std::to_string(g);
    Settings settings = {{"serverdatasrcusername", "user" + n},
                         {"serverdatasrcpassword", "pass" + n},
                         {"gatewaydatasrcusername", "gw" + n},
                         {"gatewaydatasrcpassword", "gwpass" + n}};
    if (g % 2 == 0) settings.push_back({"administrators", "dbadmin,opsuser"});
    return settings;
}

/* The generation a credential belongs to when its fields are "<prefix><g>",
 * "<password prefix><g>" and the expected data source; -1 otherwise. */
int generation_of(const AdapterCredential *credential, const char *user_prefix,
                  const char *password_prefix, const char *data_source) {
    if (credential == nullptr || credential->username == nullptr ||
        credential->password == nullptr || credential->data_source == nullptr ||
        std::string(credential->data_source) != data_source) {
        return -1;
    }
    std::string user = credential->username;
    std::string user_head = user_prefix;
    if (user.compare(0, user_head.size(), user_head) != 0) return -1;
    std::string number = user.substr(user_head.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return -1;
    if (std::string(credential->password) != password_prefix + number) return -1;
    int g = std::stoi(number);
    return g < kGenerations ? g : -1;
}

class LiteConcurrency : public LiteHost {
  protected:
    void note_torn(const std::string &what) {
        torn.fetch_add(1);
        std::lock_guard<std::mutex> lock(first_torn_mutex);
        if (first_torn.empty()) first_torn = what;
    }
    std::atomic<int> torn{0};
    std::mutex first_torn_mutex;
    std::string first_torn;
};

TEST_F(LiteConcurrency, ReadersSeeWholeConfigurationsWhileLoginsReplaceThem) {
    AdapterUser *admin = login("opsuser", generation(0));
    ASSERT_NE(admin, nullptr);

    std::atomic<bool> writing_done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            /* Half the readers also ask for the user information, whose two
             * logins must come from one and the same generation. */
            bool with_info = r % 2 == 1;
            do {
                AdapterCredential *credential = nullptr;
                char *error = nullptr;
                int32_t rc = api.GetCredentials(admin, "ServerDataSrc", &credential, &error);
                if (rc != 0 || error != nullptr ||
                    generation_of(credential, "user", "pass", "ServerDataSrc") < 0) {
                    note_torn("server login: rc " + std::to_string(rc));
                }
                release_credential(credential);

                if (with_info) {
                    AdapterUserInfo *info = nullptr;
                    rc = api.GetUserInfo(admin, nullptr, &info, &error);
                    if (rc != 0 || info == nullptr || info->credentials == nullptr) {
                        note_torn("user info: rc " + std::to_string(rc));
                    } else {
                        int server =
                            generation_of(info->credentials[0], "user", "pass", "ServerDataSrc");
                        AdapterCredential *second = info->credentials[1];
                        int gateway = second != nullptr
                                          ? generation_of(second, "gw", "gwpass", "GatewayDataSrc")
                                          : -2;
                        bool whole = server >= 0 &&
                                     (server % 2 == 0 ? gateway == server : gateway == -2) &&
                                     info->credentials[2] == nullptr;
                        if (!whole) {
                            note_torn("user info: generations " + std::to_string(server) + " and " +
                                      std::to_string(gateway));
                        }
                    }
                    release_info(info);
                }
                reads.fetch_add(1);
            } while (!writing_done.load());
        });
    }

    std::thread writer([&] {
        for (int g = 1; g < kGenerations; ++g) {
            Settings settings = generation(g);
            std::vector<AdapterParam> array = lite_test::host_array(settings);
            AdapterUser *user = nullptr;
            char *error = nullptr;
            if (api.Login("writer", nullptr, array.data(), &user, &error) != 0) note_torn("login");
            release_user(user);
        }
        writing_done.store(true);
    });

    writer.join();
    for (std::thread &reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0) << first_torn;
    EXPECT_GE(reads.load(), kReaders);

    /* The last configuration is the one in force afterwards. */
    AdapterCredential *credential = nullptr;
    ASSERT_EQ(api.GetCredentials(admin, "ServerDataSrc", &credential, nullptr), 0);
    EXPECT_EQ(generation_of(credential, "user", "pass", "ServerDataSrc"), kGenerations - 1);
    release_credential(credential);
    release_user(admin);
}

} /* namespace */
