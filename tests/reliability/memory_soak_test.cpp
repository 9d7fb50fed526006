/* The adapters' memory over a million sessions: each adapter runs 10^6 whole
 * sessions (login, one credential, the roles, everything released) in this
 * process, and the resident set after the millionth must be within 10 % of
 * the one after the hundred-thousandth. Whatever a session leaves behind,
 * however little, adds up over the 900,000 sessions in between, while what
 * the process needs once (libraries, the registry's caches, the allocator's
 * arenas) has settled by then.
 *
 * libTavrelLite.so runs on one thread with the parameters on every login (a
 * host may send them each time, and each time they replace the copy);
 * libTavrel.so on a registry file with a pool of 4 contexts and 4 threads.
 * The trace is off: its lines go to a file, not to this process's memory.
 *
 * Under the sanitizers the sessions still run, fewer of them, for the leak
 * and race checks, but the resident sets are not compared: AddressSanitizer's
 * quarantine and ThreadSanitizer's shadow memory grow with the work done. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_library.h"
#include "registry_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMORY_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEMORY_SOAK_SANITIZED 1
#endif
#endif

namespace {

#ifdef MEMORY_SOAK_SANITIZED
constexpr bool kSanitized = true;
constexpr uint64_t kSessions = 20000;
#else
constexpr bool kSanitized = false;
constexpr uint64_t kSessions = 1000000;
#endif
/* The resident set is first taken after a tenth of the sessions. */
constexpr uint64_t kSettled = kSessions / 10;

/* Resident set size in bytes, from /proc/self/statm (its second field). */
uint64_t resident_bytes() {
    FILE *file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    if (read != 2) return 0;
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

/* Compares the two resident sets, or says why they are not compared. */
void expect_flat(uint64_t settled, uint64_t final_bytes) {
    std::printf("resident set after %llu sessions: %llu KiB, after %llu: %llu KiB\n",
                static_cast<unsigned long long>(kSettled),
                static_cast<unsigned long long>(settled / 1024),
                static_cast<unsigned long long>(kSessions),
                static_cast<unsigned long long>(final_bytes / 1024));
    if (kSanitized) {
        GTEST_SKIP() << "resident sets not compared under a sanitizer (its own memory grows "
                        "with the work done); the sessions ran for the leak and race checks";
    }
    ASSERT_GT(settled, 0u) << "/proc/self/statm cannot be read";
    EXPECT_LE(final_bytes * 10, settled * 11)
        << "the resident set grew by more than 10 % between session " << kSettled << " and "
        << kSessions;
}

/* Counts the failed answers; a session stops at its first one. */
struct Failures {
    std::atomic<uint64_t> count{0};
    std::atomic<bool> reported{false};
    void fail(const char *what) {
        count.fetch_add(1, std::memory_order_relaxed);
        if (!reported.exchange(true)) ADD_FAILURE() << "first failed answer: " << what;
    }
};

/* One whole session through `api`: login, a credential, the roles, each
 * returned block released. */
void session(const host_kit::AdapterExports &api, const char *user_name, const AdapterParam *params,
             const char *data_source, Failures *failures) {
    AdapterUser *user = nullptr;
    char *error = nullptr;
    if (api.Login(user_name, "", params, &user, &error) != 0 || user == nullptr) {
        host_kit::release_message(api, &error);
        host_kit::release_user(api, user);
        failures->fail("SecurityLogin8");
        return;
    }
    host_kit::release_message(api, &error);

    AdapterCredential *credential = nullptr;
    if (api.GetCredentials(user, data_source, &credential, &error) != 0 || credential == nullptr) {
        failures->fail("SecurityGetCredentials8");
    }
    host_kit::release_credential(api, credential);
    host_kit::release_message(api, &error);

    char **roles = nullptr;
    if (api.GetRoles(user, &roles, &error) != 0) failures->fail("SecurityGetRoles8");
    host_kit::release_roles(api, roles);
    host_kit::release_message(api, &error);

    host_kit::release_user(api, user);
}

TEST(MemorySoak, LiteAdapterOverAMillionSessions) {
    const host_kit::AdapterExports api = tavrel_test::load_adapter_or_die("libTavrelLite.so");
    ASSERT_NE(api.handle, nullptr);
    const AdapterParam params[] = {
        {const_cast<char *>("serverdatasrcusername"), const_cast<char *>("dbuser")},
        {const_cast<char *>("serverdatasrcpassword"), const_cast<char *>("db-pw")},
        {const_cast<char *>("administrators"), const_cast<char *>("alice,bob")},
        {nullptr, nullptr}};
    Failures failures;
    uint64_t settled = 0;
    for (uint64_t i = 1; i <= kSessions && failures.count == 0; ++i) {
        session(api, "alice", params, "ServerDataSrc", &failures);
        if (i == kSettled) settled = resident_bytes();
    }
    ASSERT_EQ(failures.count.load(), 0u);
    expect_flat(settled, resident_bytes());
}

class RegistryMemorySoak : public tavrel_registry::AdapterTest {};

TEST_F(RegistryMemorySoak, RegistryAdapterOverAMillionSessions) {
    constexpr int kThreads = 4;
    registry.add_group("SiebelRole-Admin");
    registry.add_group("SiebelRole-Sales");
    std::vector<std::string> names;
    for (int i = 0; i < kThreads; ++i) {
        names.push_back("user" + std::to_string(i));
        const char *name = names.back().c_str();
        registry.add_user(name);
        registry.set_credential(name, "SiebelCred-ServerDataSrc", "db", "db-pw");
        registry.add_member("SiebelRole-Admin", name);
        registry.add_member("SiebelRole-Sales", name);
    }
    tavrel_registry::Params params = default_params();
    params.remove("tracefile");
    params.set("contextpoolsize", std::to_string(kThreads));
    const AdapterParam *array = params.data();
    ASSERT_EQ(login(names[0].c_str(), params).rc, 0);

    Failures failures;
    /* Runs `count` sessions on kThreads threads, the users taking turns. */
    auto run = [&](uint64_t count) {
        std::atomic<uint64_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const char *name = names[static_cast<size_t>(t)].c_str();
                while (next.fetch_add(1, std::memory_order_relaxed) < count &&
                       failures.count.load(std::memory_order_relaxed) == 0) {
                    session(api, name, array, "ServerDataSrc", &failures);
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
    };
    run(kSettled);
    const uint64_t settled = resident_bytes();
    run(kSessions - kSettled);
    ASSERT_EQ(failures.count.load(), 0u);
    expect_flat(settled, resident_bytes());
    EXPECT_EQ(tavrel_registry::live_objects(), tavrel_registry::live_contexts())
        << "registry objects left beyond the pool's contexts";
}

} /* namespace */
