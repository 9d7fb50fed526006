/* libTavrel.so on a replicated pair of directory servers while the network
 * between the host and the first server fails as real networks do: a
 * silent cut (packets dropped, no reset), answers lost one way, a slow
 * link, lost packets, and the heal after each, when the contexts must come
 * back to the first server (failback). Each server and the host run in a
 * network namespace of their own on one bridge (fault_network.h); the
 * process first enters a private namespace, so nothing outside is touched.
 *
 * Each scenario: 16 host threads ask for users through the library loaded
 * with dlopen (a pool of 4 contexts), back to back or with a short pause
 * between calls (Scenario::pace_ms); a baseline, the fault,
 * the heal, and the wait until the pool is back on the first server. Every
 * answer is checked against the directory (alice and carol active, bob
 * suspended, a user that is not there unknown): no wrong answer, and no
 * call longer than the bound. The figures of each scenario go to a table
 * (printed, and written to $TAVREL_FAULTS_TABLE when set) that
 * doc/reliability.md quotes; with TAVREL_FAULTS_SLOW set, every call over
 * 1.5 s is listed with its times and outcome. One process for the whole
 * program, so the network and the servers are made once; the scenarios run
 * in order. */
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "directory_admin.h"
#include "fault_network.h"
#include "host_library.h"
#include "private_network.h"
#include "registry_fixture.h"
#include "registry_storage.h"
#include "slapd_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrel_registry::call_login;
using tavrel_registry::LoginResult;
using tavrel_registry::Params;

constexpr int kFirst = 0; /* nodes of the network */
constexpr int kSecond = 1;
constexpr int kHost = 2;
constexpr int kServers = 2;
constexpr int kThreads = 16;
constexpr int kPoolSize = 4;
constexpr int kTimeoutMs = 1000;      /* ZNADMIN_LDAP_TIMEOUT_MS */
constexpr int kRestMs = 2000;         /* ZNADMIN_LDAP_RETRY_MS: rest and failback */
constexpr int kRetrySeconds = 1;      /* vxmgrretrytimeout */
constexpr int kPoolSleepCapMs = 1000; /* the pool's longest sleep for a free context */
constexpr char kDomain[] = "corp";
constexpr char kAdmin[] = "siebeladmin";
constexpr char kAdminPassword[] = "Example-Adm1n";

/* The documented bound of one call: the timeout for each server tried
 * (the call's own server, or a look back at a stalled earlier one and then
 * the call), the retry timeout, the rebuild's connection attempts (the
 * timeout for each server), and one sleep of the pool's wait. */
constexpr long kBoundMs =
    kServers * kTimeoutMs + kRetrySeconds * 1000L + kServers * kTimeoutMs + kPoolSleepCapMs;

struct Expected {
    const char *name;
    int32_t rc;
    int32_t status;
};
const Expected kUsers[] = {{"alice", RC_OK, ACCOUNT_ACTIVE},
                           {"bob", RC_OK, ACCOUNT_SUSPENDED},
                           {"carol", RC_OK, ACCOUNT_ACTIVE},
                           {"nobody-here", RC_UNKNOWN_USER, ACCOUNT_UNKNOWN}};

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() > end) return false;
        sleep_ms(50);
    }
}

/* Everything the scenarios share, made once in main(). */
struct World {
    faulttest::FaultNetwork network;
    ldaptest::Slapd first;
    ldaptest::Slapd second;
    host_kit::AdapterExports api;
    std::string skip;            /* set: every scenario skips with it */
    std::string not_found_error; /* the message of an answer "no such user" */
};
World *world = nullptr;

struct Call {
    Clock::time_point start;
    Clock::time_point end;
    bool answered = false; /* the expected answer */
    bool wrong = false;    /* an answer, and not the expected one */
    std::string error;
};

/* One line of the table. */
struct Figures {
    std::string scenario;
    int calls = 0;
    int failed = 0;
    int wrong = 0;
    long longest_ms = 0;
    long baseline_longest_ms = 0; /* calls that ended before the fault */
    long p50_ms = 0;
    long p99_ms = 0;
    long outage_ms = 0;   /* longest time without an answer during the fault */
    long recover_ms = -1; /* heal until the pool is back on the first server; -2: no fault */
    std::string verdict;
};
std::vector<Figures> table;

Params host_params() {
    return Params{{"adminname", kAdmin},
                  {"adminpassword", kAdminPassword},
                  {"domain", kDomain},
                  {"contextpoolsize", std::to_string(kPoolSize)},
                  {"vxmgrretrytimeout", std::to_string(kRetrySeconds)}};
}

int host_connections(int server) {
    const ldaptest::Slapd &slapd = server == kFirst ? world->first : world->second;
    return world->network.connections(server, slapd.port(), kHost);
}

bool pool_on_first() {
    return host_connections(kFirst) == kPoolSize && host_connections(kSecond) == 0;
}

Call one_call(const Expected &user) {
    Call call;
    call.start = Clock::now();
    LoginResult result = call_login(world->api, user.name, nullptr);
    call.end = Clock::now();
    call.error = result.error.value_or("");
    bool answer = result.rc == RC_OK ||
                  (result.rc == RC_UNKNOWN_USER && call.error == world->not_found_error);
    call.answered = answer && result.rc == user.rc && result.status() == user.status &&
                    (user.rc != RC_OK || result.username().value_or("") == user.name);
    call.wrong = answer && !call.answered;
    return call;
}

long percentile(std::vector<long> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

/* The figures of the calls that started in [from, to). */
Figures summarise(const std::string &name, const std::vector<Call> &calls, Clock::time_point from,
                  Clock::time_point to, Clock::time_point baseline) {
    Figures figures;
    figures.scenario = name;
    std::vector<long> took_ms;
    std::vector<Clock::time_point> answers;
    for (const Call &call : calls) {
        long took = ms_between(call.start, call.end);
        if (call.end < baseline)
            figures.baseline_longest_ms = std::max(figures.baseline_longest_ms, took);
        if (call.start < from || call.start >= to) continue;
        ++figures.calls;
        if (!call.answered) ++figures.failed;
        if (call.wrong) ++figures.wrong;
        figures.longest_ms = std::max(figures.longest_ms, took);
        took_ms.push_back(took);
        if (call.answered) answers.push_back(call.end);
    }
    figures.p50_ms = percentile(took_ms, 0.50);
    figures.p99_ms = percentile(took_ms, 0.99);
    std::sort(answers.begin(), answers.end());
    Clock::time_point last = from;
    for (Clock::time_point at : answers) {
        figures.outage_ms = std::max(figures.outage_ms, ms_between(last, at));
        last = at;
    }
    if (answers.empty()) figures.outage_ms = ms_between(from, to);
    return figures;
}

struct Scenario {
    std::string name;
    std::function<bool(std::string *)> fault; /* null: no fault */
    long fault_ms = 8000;
    /* The host's pause between two calls of a thread. 0: back to back, as
     * adapter-host load does; with a pause the pool has room, so that what
     * the figures show is the network's doing. */
    long pace_ms = 2;
    std::string heal_name; /* set: a row of its own for the calls after the heal */
};

/* Runs the host's threads through a baseline, the fault, the heal and the
 * recovery; records and checks the figures. */
void run_scenario(const Scenario &scenario) {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    /* The pool starts on the first server, as the last scenario left it. */
    ASSERT_TRUE(eventually(pool_on_first, std::chrono::milliseconds(kRestMs * 3 + 5000)))
        << "the pool is not on the first server: " << host_connections(kFirst) << " and "
        << host_connections(kSecond);

    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<Call> calls;
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([&, i] {
            for (size_t n = static_cast<size_t>(i); !stop; ++n) {
                Call call = one_call(kUsers[n % (sizeof kUsers / sizeof kUsers[0])]);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    calls.push_back(call);
                }
                if (scenario.pace_ms > 0) sleep_ms(scenario.pace_ms);
            }
        });
    }
    Clock::time_point began = Clock::now();
    /* Where the pool is, twice a second (with TAVREL_FAULTS_SLOW). */
    std::thread sampler([&] {
        if (getenv("TAVREL_FAULTS_SLOW") == nullptr) return;
        while (!stop) {
            fprintf(stderr, "at %ld ms: %d on the first, %d on the second, %zu calls\n",
                    ms_between(began, Clock::now()), host_connections(kFirst),
                    host_connections(kSecond), [&] {
                        std::lock_guard<std::mutex> hold(lock);
                        return calls.size();
                    }());
            sleep_ms(500);
        }
    });
    sleep_ms(2000);
    std::string why;
    /* The fault counts from the moment it is in place (a delay takes a few
     * commands to wire). */
    bool made = !scenario.fault || scenario.fault(&why);
    Clock::time_point fault_start = Clock::now();
    EXPECT_TRUE(made) << why;
    sleep_ms(made ? scenario.fault_ms : 0);
    Clock::time_point healed = Clock::now();
    EXPECT_TRUE(world->network.heal(kFirst, &why)) << why;
    /* Back when the first server holds the pool again and the second none:
     * each context looks back within the rest interval and one call. */
    bool back = eventually(pool_on_first, std::chrono::milliseconds(kRestMs * 3 + 5000));
    Clock::time_point recovered = Clock::now();
    sleep_ms(500);
    stop = true;
    for (std::thread &worker : workers) worker.join();
    sampler.join();
    Clock::time_point ended = Clock::now();

    if (getenv("TAVREL_FAULTS_SLOW") != nullptr) {
        for (const Call &call : calls) {
            long took = ms_between(call.start, call.end);
            if (took > 1500)
                fprintf(stderr,
                        "slow call: from %ld to %ld ms after the fault (heal at %ld): %s%s\n",
                        ms_between(fault_start, call.start), ms_between(fault_start, call.end),
                        ms_between(fault_start, healed),
                        call.answered ? "answered" : "failed: ", call.error.c_str());
        }
    }
    /* The fault's row: every call of the run, with p50 and p99 of those
     * that started during the fault. */
    Figures all = summarise(scenario.name, calls, began, ended, fault_start);
    Figures during = summarise(scenario.name, calls, fault_start, healed, fault_start);
    all.p50_ms = during.p50_ms;
    all.p99_ms = during.p99_ms;
    all.outage_ms = during.outage_ms;
    if (back) all.recover_ms = scenario.fault ? ms_between(healed, recovered) : -2;
    all.verdict = all.wrong == 0 && all.longest_ms <= kBoundMs && back ? "pass" : "FAIL";
    table.push_back(all);
    if (!scenario.heal_name.empty()) {
        Figures after = summarise(scenario.heal_name, calls, healed, ended, fault_start);
        after.baseline_longest_ms = all.baseline_longest_ms;
        if (back) after.recover_ms = all.recover_ms;
        after.verdict = after.wrong == 0 && after.longest_ms <= kBoundMs && back ? "pass" : "FAIL";
        table.push_back(after);
    }

    std::string first_error;
    for (const Call &call : calls) {
        if (!call.answered) {
            first_error = call.error;
            break;
        }
    }
    ::testing::Test::RecordProperty("calls", all.calls);
    ::testing::Test::RecordProperty("failed", all.failed);
    ::testing::Test::RecordProperty("longest_ms", static_cast<int>(all.longest_ms));
    EXPECT_EQ(all.wrong, 0) << "wrong answers";
    EXPECT_LE(all.longest_ms, kBoundMs) << "a call waited longer than the bound";
    EXPECT_TRUE(back) << "the pool did not come back to the first server: "
                      << host_connections(kFirst) << " and " << host_connections(kSecond);
    EXPECT_GT(all.calls, all.failed) << "no answers at all; first error: " << first_error;
}

/* No fault: the host's threads back to back. Four threads that give their
 * context back and ask again at once take it again before a sleeping
 * waiter wakes, so this shows whether the pool lets every thread in. */
TEST(NetworkFaults, EveryThreadIsServedBackToBack) {
    Scenario scenario;
    scenario.name = "0. no fault, 16 threads back to back (no pause), 6 s";
    scenario.fault_ms = 6000;
    scenario.pace_ms = 0;
    run_scenario(scenario);
}

TEST(NetworkFaults, SilentPartitionOfTheServerInUseAndFailback) {
    Scenario scenario;
    scenario.name = "1. silent partition of the first server (drop both ways), 8 s";
    scenario.fault = [](std::string *why) { return world->network.cut(kFirst, kHost, why); };
    scenario.heal_name = "6. heal after 1: calls until the pool is back on the first server";
    run_scenario(scenario);
}

TEST(NetworkFaults, OneWayPartitionRequestsArriveAnswersDoNot) {
    Scenario scenario;
    scenario.name = "2. one-way partition (the first server's answers dropped), 8 s";
    scenario.fault = [](std::string *why) {
        return world->network.cut_answers(kFirst, kHost, why);
    };
    run_scenario(scenario);
}

TEST(NetworkFaults, SlowFirstServer) {
    Scenario scenario;
    scenario.name = "3. first server's link delayed 300 ms ± 100 ms each way, 8 s";
    scenario.fault = [](std::string *why) { return world->network.delay(kFirst, 300, 100, why); };
    run_scenario(scenario);
}

TEST(NetworkFaults, LossyFirstServer) {
    Scenario scenario;
    scenario.name = "4. 20 % packet loss each way on the first server's link, 8 s";
    scenario.fault = [](std::string *why) { return world->network.lose(kFirst, kHost, 20, why); };
    run_scenario(scenario);
}

/* Prints the table and writes it where the environment says. */
class TableWriter : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest &) override {
        std::ostringstream text;
        text << "| Scenario | Calls | Failed | Wrong | Longest (before the fault) | p50 / p99 "
                "during the fault | "
                "Longest outage | Recovered after the heal | Bound | Verdict |\n"
             << "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n";
        for (const Figures &f : table) {
            text << "| " << f.scenario << " | " << f.calls << " | " << f.failed << " | " << f.wrong
                 << " | " << f.longest_ms << " ms (" << f.baseline_longest_ms << " ms) | "
                 << f.p50_ms << " / " << f.p99_ms << " ms | " << f.outage_ms << " ms | "
                 << (f.recover_ms >= 0    ? std::to_string(f.recover_ms) + " ms"
                     : f.recover_ms == -2 ? std::string("-")
                                          : std::string("not"))
                 << " | " << kBoundMs << " ms | " << f.verdict << " |\n";
        }
        printf("\n%s\n", text.str().c_str());
        if (const char *path = getenv("TAVREL_FAULTS_TABLE")) std::ofstream(path) << text.str();
    }
};

/* Makes the network and the servers, and the host's first login; any
 * failure becomes the reason every scenario skips or fails. */
bool set_up(std::string *why, bool *skip) {
    *skip = true;
    if (!ldaptest::slapd_available(why)) return false;
    if (!world->network.build(3, why)) return false;
    if (!world->network.enter(kHost, why)) return false;
    *skip = false;
    ldaptest::SlapdOptions options;
    options.ldif = std::string(TAVREL_LDAP_DIR) + "/example.ldif";
    options.host = world->network.address(kFirst);
    options.netns = world->network.netns(kFirst);
    options.peer_host = world->network.address(kSecond);
    options.peer_netns = world->network.netns(kSecond);
    if (!ldaptest::start_pair(world->first, world->second, options, why)) return false;
    std::string admin_dn = ldaptest::Directory::admin_dn(kDomain, kAdmin);
    {
        ldaptest::Directory directory(world->first);
        if (!directory.ok() || !directory.set_password(admin_dn, kAdminPassword)) {
            *why = "cannot set the administrator's password: " + directory.error();
            return false;
        }
    }
    {
        ldaptest::Directory replica(world->second);
        if (!replica.ok() || !eventually([&] { return replica.can_bind(admin_dn, kAdminPassword); },
                                         std::chrono::seconds(20))) {
            *why = "the administrator's password did not reach the second server";
            return false;
        }
    }
    regtest::clear_ldap_settings();
    setenv("ZNADMIN_REGISTRY", (world->first.url() + " " + world->second.url()).c_str(), 1);
    setenv("ZNADMIN_LDAP_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
    setenv("ZNADMIN_LDAP_RETRY_MS", std::to_string(kRestMs).c_str(), 1);
    /* The servers are not on loopback here; the test's directory has no TLS. */
    setenv("ZNADMIN_LDAP_ALLOW_PLAIN", "1", 1);
    world->api = tavrel_test::load_adapter_or_die("libTavrel.so");
    if (world->api.handle == nullptr) {
        *why = "cannot load libTavrel.so";
        return false;
    }
    Params params = host_params();
    LoginResult login = call_login(world->api, "alice", params.data());
    if (login.rc != RC_OK) {
        *why = "the first login failed: " + login.error.value_or("");
        return false;
    }
    LoginResult missing = call_login(world->api, "nobody-here", nullptr);
    if (missing.rc != RC_UNKNOWN_USER) {
        *why = "a user that is not there: rc " + std::to_string(missing.rc);
        return false;
    }
    world->not_found_error = missing.error.value_or("");
    if (!pool_on_first()) {
        *why = "the pool is not on the first server after the first login: " +
               std::to_string(host_connections(kFirst)) + " and " +
               std::to_string(host_connections(kSecond));
        return false;
    }
    return true;
}

} /* namespace */

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    /* Before any thread: the private namespace refuses a process with threads. */
    std::string why;
    bool ready = false;
    bool skip = true;
    if (geteuid() != 0) {
        why = "the fault network needs root";
    } else if (!tavrel_test::enter_private_network({}, &why)) {
        why = "no private network: " + why;
    } else {
        world = new World;
        ready = set_up(&why, &skip);
    }
    if (world == nullptr) world = new World;
    if (!ready) {
        if (!skip) {
            fprintf(stderr, "fault network: %s\n", why.c_str());
            std::ifstream log(world->network.log());
            std::stringstream text;
            text << log.rdbuf();
            fprintf(stderr, "network log:\n%s\n", text.str().c_str());
            delete world;
            return 1;
        }
        world->skip = why;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new TableWriter);
    int rc = RUN_ALL_TESTS();
    world->first.stop();
    world->second.stop();
    delete world;
    return rc;
}
