/* The directory cache (ZNADMIN_LDAP_CACHE_SECONDS) against a private slapd:
 * off by default; on, answers survive a stopped server until they expire
 * and are refused after; a change made in the directory shows once the
 * answer expires; a write made through the library shows at once, on every
 * context of the process; and many threads at once (for TSan). Then the
 * cache's own bounds and generations, on a copy of it compiled in here. */
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "directory_admin.h"
#include "ldap_api_calls.h"
#include "ldap_cache.h"
#include "vxadmin_test_util.h"

namespace {

using regtest::LdapApiTest;
using regtest::NewUser;
using regtest::Reply;
using regtest::take;

using namespace ldapcalls;
using Clock = std::chrono::steady_clock;

constexpr char kCacheVariable[] = "ZNADMIN_LDAP_CACHE_SECONDS";

/* The resource ids of the user's credentials, sorted (the server's order
 * is its own). */
Reply credential_ids(znadmin_context context, const char *user, std::vector<std::string> *ids) {
    uint32_t count = 0;
    znadmin_ssocred *list = nullptr;
    znadmin_response response = nullptr;
    Reply reply = take(znadmin_ssocred_list(context, user, &count, &list, &response), response);
    for (uint32_t i = 0; i < count; ++i) {
        ids->push_back(znadmin_ssocred_getid(list[i]));
        znadmin_free(list[i]);
    }
    znadmin_free(list);
    std::sort(ids->begin(), ids->end());
    return reply;
}

class LdapCacheTest : public LdapApiTest {
  protected:
    void SetUp() override {
        LdapApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        provision();
    }

    void provision() {
        registry_.add_user(NewUser("alice"));
        registry_.add_user(NewUser("bob").suspended());
        registry_.add_group("SiebelRole-Admin");
        registry_.add_member("SiebelRole-Admin", "alice");
        registry_.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", "secret");
    }

    void TearDown() override {
        for (znadmin_context context : contexts_) release(context);
        unsetenv(kCacheVariable);
        LdapApiTest::TearDown();
    }

    /* A context made with the cache kept for `seconds` (NULL: unset). */
    znadmin_context cached_context(const char *seconds) {
        if (seconds != nullptr) {
            setenv(kCacheVariable, seconds, 1);
        } else {
            unsetenv(kCacheVariable);
        }
        znadmin_context context = nullptr;
        Reply reply = create(&context);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        if (context != nullptr) contexts_.push_back(context);
        return context;
    }

    /* Every answer of a session for alice, as the host asks them. */
    void expect_alice_answered(znadmin_context context, const char *when) {
        SCOPED_TRACE(when);
        int valid = -1;
        Reply reply = lookup(context, "alice", &valid);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        EXPECT_EQ(valid, 1);
        std::vector<std::string> names;
        reply = groups(context, "alice", &names);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        EXPECT_EQ(names, std::vector<std::string>{"SiebelRole-Admin"});
        std::string sso_user;
        reply = credential(context, "SiebelCred-ServerDataSrc", "alice", &sso_user);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        EXPECT_EQ(sso_user, "ALICE_DB");
        std::vector<std::string> ids;
        reply = credential_ids(context, "alice", &ids);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        EXPECT_EQ(ids, std::vector<std::string>{"SiebelCred-ServerDataSrc"});
    }

    std::vector<znadmin_context> contexts_;
};

TEST_F(LdapCacheTest, OffByDefaultEveryAnswerComesFromTheServer) {
    znadmin_context context = cached_context(nullptr);
    ASSERT_NE(context, nullptr);
    expect_alice_answered(context, "server up");
    /* A change made in the directory shows at the next call. */
    registry_.set_user_valid("alice", false);
    int valid = -1;
    EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 0);
    /* "0" is off as well. */
    znadmin_context zero = cached_context("0");
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(lookup(zero, "bob", &valid).rc, 1);
    ASSERT_TRUE(registry_.server().stop());
    for (znadmin_context each : {context, zero}) {
        Reply reply = lookup(each, "bob", &valid);
        EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN) << reply.message;
    }
}

TEST_F(LdapCacheTest, SettingOutOfRangeFailsContextCreation) {
    for (const char *value : {"-1", "86401", "5s", "ten"}) {
        setenv(kCacheVariable, value, 1);
        znadmin_context context = nullptr;
        Reply reply = create(&context);
        EXPECT_EQ(reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE) << value;
        EXPECT_NE(reply.message.find(kCacheVariable), std::string::npos) << reply.message;
        EXPECT_EQ(context, nullptr);
    }
}

TEST_F(LdapCacheTest, StoppedServerIsRiddenOutUntilTheAnswersExpireThenRefused) {
    constexpr auto kLifetime = std::chrono::seconds(4);
    znadmin_context context = cached_context("4");
    ASSERT_NE(context, nullptr);
    auto cached_at = Clock::now();
    expect_alice_answered(context, "server up");
    int valid = -1;
    ASSERT_EQ(lookup(context, "bob", &valid).rc, 1);
    ASSERT_EQ(valid, 0);
    ASSERT_TRUE(registry_.server().stop());

    expect_alice_answered(context, "server stopped");
    /* What was never asked is not known: the call fails as without the
     * cache, and the session has now seen the outage. */
    Reply reply = lookup(context, "carol");
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN) << reply.message;
    /* From then on, an answer from the cache says so in message 0 (the
     * host traces it for a suspended account). */
    reply = lookup(context, "bob", &valid);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(valid, 0);
    EXPECT_NE(reply.message.find("answered from the directory cache"), std::string::npos)
        << reply.message;
    /* For an active user too, under a code of its own (a success), so that
     * the host traces it. */
    reply = lookup(context, "alice", &valid);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_NOTED);
    EXPECT_NE(reply.message.find("answered from the directory cache"), std::string::npos)
        << reply.message;
    expect_alice_answered(context, "session broken");
    /* A host rebuilds its contexts after a failed lookup: a new one opens
     * without a server, with the password a server took, and answers from
     * the cache; another password opens nothing. */
    znadmin_context rebuilt = nullptr;
    reply = create(&rebuilt);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    contexts_.push_back(rebuilt);
    expect_alice_answered(rebuilt, "context made while the server is out");
    znadmin_context wrong = nullptr;
    EXPECT_EQ(create(&wrong, kAdmin, "not-the-password").code, ZNADMIN_CODE_SERVER_DOWN);
    EXPECT_EQ(wrong, nullptr);
    /* The checks above ran inside the lifetime, or they proved nothing. */
    ASSERT_LT(Clock::now() - cached_at, kLifetime) << "the machine is too slow for this test";

    std::this_thread::sleep_until(cached_at + kLifetime + std::chrono::milliseconds(200));
    reply = lookup(context, "alice");
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN) << reply.message;
    std::vector<std::string> names;
    EXPECT_EQ(groups(context, "alice", &names).code, ZNADMIN_CODE_SERVER_DOWN);
    EXPECT_EQ(credential(context, "SiebelCred-ServerDataSrc", "alice").code,
              ZNADMIN_CODE_SERVER_DOWN);
    std::vector<std::string> ids;
    EXPECT_EQ(credential_ids(context, "alice", &ids).code, ZNADMIN_CODE_SERVER_DOWN);
    EXPECT_EQ(lookup(rebuilt, "bob").code, ZNADMIN_CODE_SERVER_DOWN);
    /* With nothing fresh left, no context opens without a server. */
    znadmin_context late = nullptr;
    EXPECT_EQ(create(&late).code, ZNADMIN_CODE_SERVER_DOWN);
    EXPECT_EQ(late, nullptr);

    /* The server back: new contexts use it again. */
    ASSERT_TRUE(registry_.server().restart()) << registry_.server().error();
    znadmin_context back = cached_context("4");
    ASSERT_NE(back, nullptr);
    expect_alice_answered(back, "server back");
}

TEST_F(LdapCacheTest, ChangesMadeInTheDirectoryShowOnceTheAnswersExpire) {
    constexpr auto kLifetime = std::chrono::seconds(2);
    znadmin_context context = cached_context("2");
    ASSERT_NE(context, nullptr);
    auto cached_at = Clock::now();
    expect_alice_answered(context, "first");
    /* Made by another tool, straight in the directory. */
    registry_.set_user_valid("alice", false);
    registry_.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_NEW", "other");
    registry_.add_group("SiebelRole-Sales");
    registry_.add_member("SiebelRole-Sales", "alice");
    if (Clock::now() - cached_at < kLifetime - std::chrono::milliseconds(500)) {
        expect_alice_answered(context, "within the lifetime");
    }
    std::this_thread::sleep_until(cached_at + kLifetime + std::chrono::milliseconds(200));
    int valid = -1;
    EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 0);
    std::string sso_user;
    EXPECT_EQ(credential(context, "SiebelCred-ServerDataSrc", "alice", &sso_user).rc, 1);
    EXPECT_EQ(sso_user, "ALICE_NEW");
    std::vector<std::string> names;
    EXPECT_EQ(groups(context, "alice", &names).rc, 1);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SiebelRole-Admin", "SiebelRole-Sales"}));
}

TEST_F(LdapCacheTest, WritesThroughTheLibraryShowAtOnceOnEveryContext) {
    znadmin_context writer = cached_context("600");
    znadmin_context reader = cached_context("600");
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    expect_alice_answered(writer, "writer");
    expect_alice_answered(reader, "reader");

    ASSERT_EQ(set_valid(writer, "alice", 0).rc, 1);
    for (znadmin_context context : {writer, reader}) {
        int valid = -1;
        EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
        EXPECT_EQ(valid, 0);
    }
    ASSERT_EQ(set_valid(reader, "alice", 1).rc, 1);
    int valid = -1;
    EXPECT_EQ(lookup(writer, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 1);

    znadmin_response response = nullptr;
    Reply reply = take(znadmin_ssocred_create(writer, "SiebelCred-Gateway", 0, "alice", "GW",
                                              "gw-secret", &response),
                       response);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    std::string sso_user;
    for (znadmin_context context : {writer, reader}) {
        std::vector<std::string> ids;
        EXPECT_EQ(credential_ids(context, "alice", &ids).rc, 1);
        EXPECT_EQ(ids,
                  (std::vector<std::string>{"SiebelCred-Gateway", "SiebelCred-ServerDataSrc"}));
        EXPECT_EQ(credential(context, "SiebelCred-Gateway", "alice", &sso_user).rc, 1);
        EXPECT_EQ(sso_user, "GW");
    }
    reply = take(znadmin_ssocred_delete(reader, "SiebelCred-ServerDataSrc", 0, "alice", &response),
                 response);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    for (znadmin_context context : {writer, reader}) {
        reply = credential(context, "SiebelCred-ServerDataSrc", "alice");
        EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_CREDENTIAL) << reply.message;
        std::vector<std::string> ids;
        EXPECT_EQ(credential_ids(context, "alice", &ids).rc, 1);
        EXPECT_EQ(ids, std::vector<std::string>{"SiebelCred-Gateway"});
    }
    /* A context without the cache wrote: the cached ones see it too. */
    ASSERT_EQ(set_valid(context_, "alice", 0).rc, 1);
    EXPECT_EQ(lookup(reader, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 0);
}

TEST_F(LdapCacheTest, ContextsOfAnotherDomainKeepAnswersApart) {
    /* Same server, same user name, another domain where alice is suspended
     * and has no groups (the rules for any number of domains). */
    release(context_);
    context_ = nullptr;
    ldaptest::SlapdOptions options;
    options.access_rules =
        regtest::read_file(std::string(TAVREL_LDAP_DIR) + "/slapd-access-any-domain.conf");
    std::string why;
    ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
    context_ = open_context();
    provision();
    ldaptest::Directory &directory = registry_.directory();
    ASSERT_TRUE(directory.add_domain("other", "admin", "Other-Adm1n")) << directory.error();
    ASSERT_TRUE(directory.add_user("other", "alice", nullptr, false)) << directory.error();
    znadmin_context corp = cached_context("600");
    ASSERT_NE(corp, nullptr);
    expect_alice_answered(corp, "corp");
    znadmin_context other = nullptr;
    ASSERT_EQ(create(&other, "admin", "Other-Adm1n", "other").rc, 1);
    contexts_.push_back(other);
    int valid = -1;
    EXPECT_EQ(lookup(other, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 0);
    std::vector<std::string> names;
    EXPECT_EQ(groups(other, "alice", &names).rc, 1);
    EXPECT_TRUE(names.empty());
}

TEST_F(LdapCacheTest, ManyThreadsReadWhileOneWrites) {
    constexpr size_t kThreads = 8;
    constexpr int kRounds = 150;
    std::vector<znadmin_context> contexts;
    for (size_t i = 0; i <= kThreads; ++i) contexts.push_back(cached_context("600"));
    for (znadmin_context context : contexts) ASSERT_NE(context, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::string> names;
                std::string sso_user;
                if (lookup(contexts[t], round % 2 == 0 ? "alice" : "bob").rc != 1 ||
                    groups(contexts[t], "alice", &names).rc != 1 ||
                    credential(contexts[t], "SiebelCred-ServerDataSrc", "alice", &sso_user).rc !=
                        1) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    /* The writer sees each of its own writes at its next call. */
    znadmin_context writer = contexts[kThreads];
    for (int round = 0; round < 40; ++round) {
        int wanted = round % 2;
        ASSERT_EQ(set_valid(writer, "bob", wanted).rc, 1);
        int valid = -1;
        ASSERT_EQ(lookup(writer, "bob", &valid).rc, 1);
        EXPECT_EQ(valid, wanted) << "round " << round;
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    int valid = -1;
    for (znadmin_context context : contexts) {
        EXPECT_EQ(lookup(context, "bob", &valid).rc, 1);
        EXPECT_EQ(valid, 1);
    }
}

/* ---------------------------------------------------------------- the cache itself */

namespace cache = vxadmin::directory;

/* A scope of its own for each test (the URL names the test). */
cache::CacheScope *test_scope(const char *url) {
    static const vxadmin::StorageOps plain = {};
    const vxadmin::StorageOps *ops = cache::cache_session_ops(&plain, url, "sadmin", "corp", 600);
    if (ops == nullptr) return nullptr;
    cache::CacheScope *scope = cache::cache_ops_scope(ops);
    cache::cache_release_ops(ops); /* the scope lives on */
    return scope;
}

TEST(DirectoryCacheTest, EntriesAndBytesStayWithinTheirBounds) {
    cache::CacheScope *scope = test_scope("ldap://bounds");
    ASSERT_NE(scope, nullptr);
    const size_t users = cache::kMaxEntries + cache::kMaxEntries / 4;
    for (size_t i = 0; i < users; ++i) {
        std::string name = "user" + std::to_string(i);
        cache::cache_put_user(scope, cache::cache_generation(), name.c_str(), 1, nullptr);
    }
    size_t entries = 0, bytes = 0;
    cache::cache_usage(&entries, &bytes);
    EXPECT_LE(entries, cache::kMaxEntries);
    EXPECT_GT(entries, cache::kMaxEntries / 2);
    int valid = -1;
    char *note = nullptr;
    /* The one stored longest ago went, the last is kept. */
    EXPECT_FALSE(cache::cache_get_user(scope, "user0", &valid, &note, nullptr));
    std::string last = "user" + std::to_string(users - 1);
    EXPECT_TRUE(cache::cache_get_user(scope, last.c_str(), &valid, &note, nullptr));
    EXPECT_EQ(valid, 1);

    /* A list past the bytes a shard holds is not kept at all. */
    std::string big(1 << 16, 'x');
    std::vector<regstore_credential> list(cache::kMaxBytes / 16 / big.size() + 1);
    for (regstore_credential &credential : list) {
        credential = {const_cast<char *>("huge"), const_cast<char *>("id"), 0,
                      const_cast<char *>("u"), const_cast<char *>(big.c_str())};
    }
    cache::cache_put_credentials(scope, cache::cache_generation(), "huge", list.data(),
                                 list.size());
    regstore_credential *got = nullptr;
    size_t count = 0;
    EXPECT_FALSE(cache::cache_get_credentials(scope, "huge", &got, &count));
    cache::cache_usage(&entries, &bytes);
    EXPECT_LE(bytes, cache::kMaxBytes);
}

TEST(DirectoryCacheTest, AnswersReadBeforeAWriteAreNotKept) {
    cache::CacheScope *scope = test_scope("ldap://generations");
    ASSERT_NE(scope, nullptr);
    int valid = -1;
    char *note = nullptr;
    /* Read before a write on any user finished: not stored. */
    uint64_t before = cache::cache_generation();
    cache::cache_drop_user("someone else");
    cache::cache_put_user(scope, before, "alice", 1, nullptr);
    EXPECT_FALSE(cache::cache_get_user(scope, "alice", &valid, &note, nullptr));

    /* Groups kept, then a membership changed: no user's groups answer, the
     * rest does. */
    uint64_t now = cache::cache_generation();
    char group[] = "SiebelRole-Admin";
    char *groups[] = {group};
    cache::cache_put_user(scope, now, "alice", 0, "locked");
    cache::cache_put_groups(scope, now, "alice", groups, 1);
    char **names = nullptr;
    size_t count = 0;
    ASSERT_TRUE(cache::cache_get_groups(scope, "alice", &names, &count));
    regstore_free_names(names, count);
    cache::cache_drop_groups();
    EXPECT_FALSE(cache::cache_get_groups(scope, "alice", &names, &count));
    ASSERT_TRUE(cache::cache_get_user(scope, "alice", &valid, &note, nullptr));
    EXPECT_EQ(valid, 0);
    EXPECT_STREQ(note, "locked");
    free(note);

    /* A kept list answers for a credential it lacks: there is none. */
    now = cache::cache_generation();
    regstore_credential one = {const_cast<char *>("alice"), const_cast<char *>("A"), 0,
                               const_cast<char *>("u"), const_cast<char *>("p")};
    cache::cache_put_credentials(scope, now, "alice", &one, 1);
    regstore_credential found = {};
    bool present = true;
    ASSERT_TRUE(cache::cache_get_credential(scope, "alice", "B", 0, &found, &present));
    EXPECT_FALSE(present);
    ASSERT_TRUE(cache::cache_get_credential(scope, "alice", "A", 0, &found, &present));
    EXPECT_TRUE(present);
    EXPECT_STREQ(found.sso_password, "p");
    regstore_free_credential(&found);
    cache::cache_drop_credentials("alice");
    EXPECT_FALSE(cache::cache_get_credential(scope, "alice", "A", 0, &found, &present));
}

} /* namespace */
