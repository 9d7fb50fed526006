/* libTavrel.so on a replicated pair of directory servers: two private slapd
 * that replicate each other (multi-provider), loaded with the example
 * directory, and ZNADMIN_REGISTRY listing both. The host's road from 16
 * threads: the first server is killed, the failed requests are at most those
 * in flight, and answers resume on the second within the retry timeout and
 * one rebuild; writes made through the adapter on the second reach the first
 * once it is back; nothing is left behind (registry objects, contexts, the
 * process's connections). Every wait is bounded. */
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "directory_admin.h"
#include "host_library.h"
#include "registry_fixture.h"
#include "registry_storage.h"
#include "slapd_server.h"
#include "temp_dir.h"
#include "vxadminapi_control.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrel_registry::call_login;
using tavrel_registry::LoginResult;
using tavrel_registry::Params;

constexpr int kThreads = 16;
constexpr int kPoolSize = 4;
constexpr int kRetrySeconds = 1;
constexpr char kDomain[] = "corp"; /* the example directory's */
constexpr char kAdmin[] = "siebeladmin";
constexpr char kAdminPassword[] = "Example-Adm1n";
constexpr char kNewPassword[] = "Alice-After-Failover-1";

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/* Polls `done` every 50 ms for at most `limit`; true once it holds. */
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() > end) return false;
        sleep_ms(50);
    }
}

/* This process's established TCP connections to 127.0.0.1:`port`. */
int connections_to(int port) {
    std::set<std::string> mine;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (struct dirent *entry = readdir(dir)) {
            char target[64] = {};
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t got = readlink(link.c_str(), target, sizeof target - 1);
            std::string text(target, got > 0 ? static_cast<size_t>(got) : 0);
            if (text.rfind("socket:[", 0) == 0) mine.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    char remote[32];
    snprintf(remote, sizeof remote, "0100007F:%04X", port);
    int count = 0;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); /* the header */
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (peer == remote && state == "01" && mine.count(inode) != 0) ++count;
    }
    return count;
}

/* One request of a worker thread. */
struct Request {
    Clock::time_point start;
    Clock::time_point end;
    bool answered; /* rc 0, alice active */
};

class FailoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        znadmin_control_reset();
        std::string skip;
        if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
        regtest::clear_ldap_settings();
        ldaptest::SlapdOptions options;
        options.ldif = std::string(TAVREL_LDAP_DIR) + "/example.ldif";
        std::string why;
        ASSERT_TRUE(ldaptest::start_pair(first_, second_, options, &why)) << why;
        {
            ldaptest::Directory directory(first_);
            ASSERT_TRUE(directory.ok()) << directory.error();
            ASSERT_TRUE(directory.set_password(admin_dn(), kAdminPassword)) << directory.error();
        }
        ldaptest::Directory replica(second_);
        ASSERT_TRUE(replica.ok()) << replica.error();
        ASSERT_TRUE(eventually([&] { return replica.can_bind(admin_dn(), kAdminPassword); },
                               std::chrono::seconds(20)))
            << "the administrator's password did not reach the second server";
        setenv("ZNADMIN_REGISTRY", (first_.url() + " " + second_.url()).c_str(), 1);
        setenv("ZNADMIN_LDAP_TIMEOUT_MS", "1000", 1);
        api_ = tavrel_test::load_adapter_or_die("libTavrel.so");
    }

    void TearDown() override {
        unsetenv("ZNADMIN_REGISTRY");
        regtest::clear_ldap_settings();
        znadmin_control_reset();
    }

    static std::string admin_dn() { return ldaptest::Directory::admin_dn(kDomain, kAdmin); }

    Params params() const {
        return Params{{"adminname", kAdmin},
                      {"adminpassword", kAdminPassword},
                      {"domain", kDomain},
                      {"contextpoolsize", std::to_string(kPoolSize)},
                      {"vxmgrretrytimeout", std::to_string(kRetrySeconds)}};
    }

    ldaptest::Slapd first_;
    ldaptest::Slapd second_;
    host_kit::AdapterExports api_;
};

TEST_F(FailoverTest, AnswersMoveToTheSecondServerAndItsWritesReachTheFirst) {
    {
        Params given = params();
        LoginResult first_login = call_login(api_, "alice", given.data());
        ASSERT_EQ(first_login.rc, RC_OK) << first_login.error.value_or("");
    }
    EXPECT_EQ(connections_to(first_.port()), kPoolSize);
    EXPECT_EQ(connections_to(second_.port()), 0);

    /* The host's threads, each asking again as soon as it has its answer,
     * for at most 60 s. */
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<Request> requests;
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([&] {
            auto end = Clock::now() + std::chrono::seconds(60);
            while (!stop && Clock::now() < end) {
                Request request;
                request.start = Clock::now();
                LoginResult result = call_login(api_, "alice", nullptr);
                request.end = Clock::now();
                request.answered = result.rc == RC_OK && result.status() == ACCOUNT_ACTIVE;
                std::lock_guard<std::mutex> hold(lock);
                requests.push_back(request);
            }
        });
    }
    auto answered_since = [&](Clock::time_point since) {
        std::lock_guard<std::mutex> hold(lock);
        return std::count_if(requests.begin(), requests.end(),
                             [&](const Request &r) { return r.answered && r.start >= since; });
    };
    Clock::time_point began = Clock::now();
    EXPECT_TRUE(eventually([&] { return answered_since(began) >= 200; }, std::chrono::seconds(20)));

    ASSERT_TRUE(first_.crash());
    Clock::time_point killed = Clock::now();
    bool resumed = eventually([&] { return answered_since(killed) >= 200; },
                              std::chrono::seconds(kRetrySeconds + 20));
    stop = true;
    for (std::thread &worker : workers) worker.join();
    ASSERT_TRUE(resumed) << "no answers from the second server";

    /* Answers resume within the retry timeout and one rebuild (generous:
     * this is a hang check, not a measurement); only requests in flight
     * when the server went, at most one per thread, failed. */
    Clock::time_point first_answer = Clock::time_point::max();
    int failed = 0;
    for (const Request &r : requests) {
        if (r.answered && r.start >= killed) first_answer = std::min(first_answer, r.end);
        if (!r.answered) ++failed;
    }
    auto resumed_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(first_answer - killed).count();
    RecordProperty("failed_requests", failed);
    RecordProperty("resumed_after_ms", static_cast<int>(resumed_after));
    RecordProperty("requests", static_cast<int>(requests.size()));
    EXPECT_LT(first_answer - killed, std::chrono::seconds(kRetrySeconds + 4));
    EXPECT_LE(failed, kThreads);
    for (const Request &r : requests) {
        EXPECT_FALSE(!r.answered && r.start > first_answer) << "a failure after the recovery";
    }

    /* Nothing left of the old pool: its contexts, objects and connections. */
    EXPECT_EQ(znadmin_control_live_contexts(), kPoolSize);
    EXPECT_EQ(znadmin_control_live_objects(), kPoolSize);
    EXPECT_EQ(connections_to(first_.port()), 0);
    EXPECT_EQ(connections_to(second_.port()), kPoolSize);

    /* A password change and a stored credential, made on the second. */
    {
        LoginResult alice = call_login(api_, "alice", nullptr);
        ASSERT_EQ(alice.rc, RC_OK) << alice.error.value_or("");
        char *error = nullptr;
        EXPECT_EQ(api_.ChangePassword(alice.user, kNewPassword, &error), RC_OK) << error;
        api_.FreeErrMessage(error);
        AdapterCredential entry = {const_cast<char *>("failover-db-pw"),
                                   const_cast<char *>("ServerDataSrc"),
                                   const_cast<char *>("FAILOVER_DB")};
        AdapterCredential *entries[] = {&entry, nullptr};
        AdapterUserInfo info = {};
        info.account_status = ACCOUNT_UNKNOWN;
        info.credentials = entries;
        error = nullptr;
        EXPECT_EQ(api_.SetUserInfo(alice.user, nullptr, &info, &error), RC_OK) << error;
        api_.FreeErrMessage(error);
    }
    const std::vector<std::string> stored = {"SiebelCred-ServerDataSrc", "FAILOVER_DB",
                                             "failover-db-pw"};
    {
        ldaptest::Directory replica(second_);
        ASSERT_TRUE(replica.ok()) << replica.error();
        EXPECT_TRUE(replica.can_bind(replica.user_dn(kDomain, "alice"), kNewPassword));
        auto credentials = replica.credentials(kDomain, "alice");
        EXPECT_NE(std::find(credentials.begin(), credentials.end(), stored), credentials.end());
    }

    /* The first, back, catches up with what it missed. */
    ASSERT_TRUE(first_.restart()) << first_.error();
    {
        ldaptest::Directory back(first_);
        ASSERT_TRUE(back.ok()) << back.error();
        std::string alice_dn = back.user_dn(kDomain, "alice");
        ASSERT_FALSE(alice_dn.empty());
        EXPECT_TRUE(eventually(
            [&] {
                auto credentials = back.credentials(kDomain, "alice");
                return back.can_bind(alice_dn, kNewPassword) &&
                       std::find(credentials.begin(), credentials.end(), stored) !=
                           credentials.end();
            },
            std::chrono::seconds(20)))
            << "the second server's writes did not reach the first";
    }
    /* The pool stays on the second until a rebuild. */
    EXPECT_EQ(connections_to(first_.port()), 0);
    EXPECT_EQ(connections_to(second_.port()), kPoolSize);
    EXPECT_EQ(znadmin_control_live_contexts(), kPoolSize);
    EXPECT_EQ(znadmin_control_live_objects(), kPoolSize);
}

} /* namespace */
