/* A registry file replaced under sixteen threads, the way doc/registry.md
 * says to replace one: a complete file (no -wal or -shm of its own) renamed
 * over the path. The adapter sees the replacement, rebuilds its pool, and
 * from then on every answer must come from the new file: never from the
 * journal that the old file left under the path, and with no descriptor of
 * the old file still open in the process once the new file answers. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "first_failure.h"
#include "registry_fixture.h"
#include "registry_store.h"
#include "vxadminapi_control.h"

namespace {

using tavrel_registry::AdapterTest;
using tavrel_registry::kAdmin;
using tavrel_registry::kAdminPassword;
using tavrel_registry::kDomain;
using tavrel_registry::LoginResult;
using tavrel_registry::Params;

constexpr int kThreads = 16;
constexpr int kReplacements = 4;
constexpr char kResource[] = "SiebelCred-ServerDataSrc";

/* A complete registry file at `path` whose alice holds the credential user
 * "gen-<generation>". Closing the only connection folds its journal into
 * the file and removes the -wal and -shm files. */
void make_registry(const std::string &path, int generation) {
    regstore *store = nullptr;
    ASSERT_EQ(regstore_open(path.c_str(), REGSTORE_OPEN_CREATE | REGSTORE_OPEN_EXCLUSIVE, &store,
                            nullptr),
              REGSTORE_OK);
    std::string sso_user = "gen-" + std::to_string(generation);
    EXPECT_EQ(regstore_add_domain(store, kDomain, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_add_admin(store, kDomain, kAdmin, kAdminPassword, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_add_user(store, kDomain, "alice", "pw", 1, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_set_credential(store, kDomain, "alice", kResource, 0, sso_user.c_str(), "pw",
                                      nullptr),
              REGSTORE_OK);
    regstore_close(store);
    ASSERT_NE(access((path + "-wal").c_str(), F_OK), 0) << "the new file has a journal";
}

/* A last commit to the file in place, "stale-<generation>", which stays in
 * its journal while the adapter's connections keep the file open. */
void write_last_commit(const std::string &path, int generation) {
    regstore *store = nullptr;
    ASSERT_EQ(regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, nullptr), REGSTORE_OK);
    std::string sso_user = "stale-" + std::to_string(generation);
    EXPECT_EQ(regstore_set_credential(store, kDomain, "alice", kResource, 0, sso_user.c_str(), "pw",
                                      nullptr),
              REGSTORE_OK);
    regstore_close(store);
}

/* The process's descriptors on removed files in `folder`: the replaced
 * registry files, and the journals of those. */
std::vector<std::string> removed_files_open(const std::string &folder) {
    std::vector<std::string> found;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) return found;
    while (struct dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        std::string name(target, static_cast<size_t>(length));
        if (name.compare(0, folder.size(), folder) == 0 &&
            name.find(" (deleted)") != std::string::npos)
            found.push_back(name);
    }
    closedir(fds);
    return found;
}

/* The generation that a credential user names: "gen-3" and "stale-3" are both
 * of file 3; -1 for anything else. */
int generation_of(const std::string &sso_user) {
    size_t dash = sso_user.find('-');
    if (dash == std::string::npos) return -1;
    return std::atoi(sso_user.c_str() + dash + 1);
}

class FileReplacementTest : public AdapterTest {};

TEST_F(FileReplacementTest, AnswersComeFromTheNewFileAndTheOldOneIsClosed) {
    std::string folder = registry.dir().path();
    std::string path = registry.dir().file("replaced.db");
    make_registry(path, 0);
    ASSERT_EQ(setenv("ZNADMIN_REGISTRY", path.c_str(), 1), 0);
    Params params = default_params();
    /* A context more for this thread, which makes the rebuild. */
    params.set("contextpoolsize", std::to_string(kThreads + 1)).set("vxmgrretrytimeout", "-1");
    ASSERT_EQ(login("alice", params).rc, 0);

    std::atomic<int> published{0}; /* the file that the path names */
    std::atomic<int> newest_seen{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answers{0};
    tavrel_test::FirstFailure wrong;
    auto worker = [&] {
        while (!stop.load()) {
            int expected = published.load();
            LoginResult r = tavrel_registry::call_login(api, "alice", nullptr);
            if (r.rc != 0) continue; /* the replacement noticed, or a rebuild */
            AdapterCredential *credential = nullptr;
            char *error = nullptr;
            int32_t rc = api.GetCredentials(r.user, "ServerDataSrc", &credential, &error);
            if (rc == 0 && credential != nullptr && credential->username != nullptr) {
                std::string sso_user = credential->username;
                int generation = generation_of(sso_user);
                if (generation < expected) {
                    wrong.note("answered " + sso_user + " while file " + std::to_string(expected) +
                               " was in place");
                }
                int seen = newest_seen.load();
                while (generation > seen && !newest_seen.compare_exchange_weak(seen, generation)) {}
                answers.fetch_add(1);
            }
            if (credential != nullptr) host_kit::release_credential(api, credential);
            if (error != nullptr) api.FreeErrMessage(error);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker);
    struct Joiner {
        std::atomic<bool> &stop;
        std::vector<std::thread> &threads;
        ~Joiner() {
            stop.store(true);
            for (auto &thread : threads) thread.join();
        }
    } joiner{stop, threads};

    for (int generation = 1; generation <= kReplacements; ++generation) {
        /* Let the threads answer from the file in place, then give it a last
         * commit that only its journal holds. */
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_last_commit(path, generation - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string next = registry.dir().file("next.db");
        make_registry(next, generation);
        /* The threads' calls hold their leases of the old pool for 0.3 s
         * across the replacement, while this thread's lookup sees it at once
         * and rebuilds the pool. */
        znadmin_control_set_latency_us(300000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
        published.store(generation);
        znadmin_control_set_latency_us(0);
        EXPECT_EQ(login("alice").rc, 8);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (newest_seen.load() < generation && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(newest_seen.load(), generation)
            << "file " << generation << " never answered; " << wrong.count()
            << " answers from replaced files, first: " << wrong.first();
        /* The new file answers only after the rebuild closed the old one. */
        std::vector<std::string> left = removed_files_open(folder);
        EXPECT_TRUE(left.empty()) << "after replacement " << generation << ", " << left.size()
                                  << " descriptors of removed files, first " << left.front();
    }
    EXPECT_EQ(wrong.count(), 0) << "first: " << wrong.first();
    EXPECT_GT(answers.load(), 0u);
}

} /* namespace */
