/* libTavrel.so on a replicated pair of directory servers while the network
 * between the host and the servers fails as real networks do: a silent cut
 * (packets dropped, no reset), answers lost one way, a slow link, lost
 * packets, a link that flaps, every server out at once, and the heal after
 * each, when the contexts must come back to the first server (failback);
 * and a suspension written while the two servers are cut off from each
 * other, then a failover to the one that missed it (how long the old answer
 * is given). Each server and the host run in a network namespace of their
 * own on one bridge (fault_network.h); the process first enters a private
 * namespace, so nothing outside is touched.
 *
 * Each scenario: 16 host threads (the slow link also with 4, one per
 * context) ask for users through the library loaded
 * with dlopen (a pool of 4 contexts), back to back or with a short pause
 * between calls (Scenario::pace_ms); a baseline, the fault, the heal, and
 * the wait until the pool is back on the first server. Every answer is
 * checked against the directory (alice and carol active, bob suspended, a
 * user that is not there unknown): no wrong answer, and no call longer than
 * the bound. The host passes the settings on its first login only, as
 * adapter-host load does, or on every login (TAVREL_FAULTS_EACH_LOGIN=1, as
 * --params-each-login does); the scenario with every server out runs both
 * ways whatever it says. TAVREL_FAULTS_SHORT=1 shortens the phases (the
 * form for CI). The figures of each scenario go to a table (printed, and
 * written to $TAVREL_FAULTS_TABLE when set) that doc/reliability.md quotes;
 * with TAVREL_FAULTS_SLOW set, every call over 1.5 s is listed with its
 * times and outcome, and TAVREL_FAULTS_TRACE=PATH has the adapter write its
 * trace there. One process for the whole program, so the network and
 * the servers are made once; the scenarios run in order. */
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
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
constexpr int kTimeoutMs = 1000;     /* ZNADMIN_LDAP_TIMEOUT_MS */
constexpr int kRestMs = 2000;        /* ZNADMIN_LDAP_RETRY_MS: rest and failback */
constexpr int kRetrySeconds = 1;     /* vxmgrretrytimeout */
constexpr int kPoolSleepCapMs = 400; /* the pool's longest sleep for a free context */
constexpr char kDomain[] = "corp";
constexpr char kAdmin[] = "siebeladmin";
constexpr char kAdminPassword[] = "Example-Adm1n";

/* The documented bound of one call: the timeout for each server tried
 * (the call's own server, or a look back at a stalled earlier one and then
 * the call), the retry timeout, the rebuild's connection attempts (the
 * timeout for each server), and one sleep of the pool's wait. */
constexpr long kBoundMs =
    kServers * kTimeoutMs + kRetrySeconds * 1000L + kServers * kTimeoutMs + kPoolSleepCapMs;

bool env_on(const char *name) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' && strcmp(value, "0") != 0;
}

/* The lengths of the phases: the in the whole run, shorter in the
 * form CI runs (TAVREL_FAULTS_SHORT). */
struct Phases {
    long baseline_ms;
    long fault_ms;
    long flap_total_ms; /* the flapping link: how long it flaps */
    long flap_ms;       /* and how long each half of a flap lasts */
    long all_out_ms;    /* every server out */
    long stale_ms;      /* the failover to the stale server, before it rejoins */
};
const Phases &phases() {
    static const Phases whole = {2000, 8000, 30000, 2000, 5000, 5000};
    static const Phases brief = {1000, 4000, 10000, 2000, 5000, 3000};
    return env_on("TAVREL_FAULTS_SHORT") ? brief : whole;
}

struct Expected {
    const char *name;
    int32_t rc;
    int32_t status;
};
const Expected kUsers[] = {{"alice", RC_OK, ACCOUNT_ACTIVE},
                           {"bob", RC_OK, ACCOUNT_SUSPENDED},
                           {"carol", RC_OK, ACCOUNT_ACTIVE},
                           {"nobody-here", RC_UNKNOWN_USER, ACCOUNT_UNKNOWN}};
constexpr size_t kUserCount = sizeof kUsers / sizeof kUsers[0];
constexpr size_t kAlice = 0;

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
    Params params;                       /* the host's settings */
    const AdapterParam *array = nullptr; /* params.data(), made once */
    bool each_login = false;             /* TAVREL_FAULTS_EACH_LOGIN */
    std::string skip;                    /* set: every scenario skips with it */
    std::string not_found_error;         /* the message of an answer "no such user" */
};
World *world = nullptr;

struct Call {
    Clock::time_point start;
    Clock::time_point end;
    size_t user = 0; /* index in kUsers */
    int32_t rc = -1;
    int32_t status = -1;
    bool answer = false;   /* a success, or "no such user" from the directory */
    bool answered = false; /* the expected answer */
    bool wrong = false;    /* an answer, and not the expected one */
    bool stale = false;    /* the answer of before a change (scenario 7) */
    std::string error;
};

/* One line of the table. */
struct Figures {
    std::string scenario;
    bool each_login = false;
    int calls = 0;
    int failed = 0;
    int wrong = 0;
    int stale = 0;
    long longest_ms = 0;
    long baseline_longest_ms = 0; /* calls that ended before the fault */
    long p50_ms = 0;
    long p99_ms = 0;
    long outage_ms = 0;   /* longest time without an answer during the fault */
    long recover_ms = -1; /* heal until the pool is back on the first server; -2: no fault */
    std::string verdict;
};
std::vector<Figures> table;

/* TAVREL_FAULTS_TRACE=PATH: the adapter's trace, to see what a slow call
 * waited for. */
Params host_params() {
    Params params{{"adminname", kAdmin},
                  {"adminpassword", kAdminPassword},
                  {"domain", kDomain},
                  {"contextpoolsize", std::to_string(kPoolSize)},
                  {"vxmgrretrytimeout", std::to_string(kRetrySeconds)}};
    const char *trace = getenv("TAVREL_FAULTS_TRACE");
    if (trace != nullptr && *trace != '\0') params.add("tracefile", trace);
    return params;
}

/* The host's connections to a server, counted on the host's side: a
 * connection the adapter closed while the server was cut off is gone here
 * at once, where the server may count it as established for seconds. */
int host_connections(int server) {
    const ldaptest::Slapd &slapd = server == kFirst ? world->first : world->second;
    return world->network.connections_to(kHost, server, slapd.port());
}

bool pool_on_first() {
    return host_connections(kFirst) == kPoolSize && host_connections(kSecond) == 0;
}

bool heal_all(std::string *why) {
    return world->network.heal(kFirst, why) && world->network.heal(kSecond, why);
}

Call one_call(size_t user, bool each_login) {
    Call call;
    call.user = user;
    call.start = Clock::now();
    LoginResult result =
        call_login(world->api, kUsers[user].name, each_login ? world->array : nullptr);
    call.end = Clock::now();
    call.rc = result.rc;
    call.status = result.status();
    call.error = result.error.value_or("");
    call.answer = (result.rc == RC_OK && result.username().value_or("") == kUsers[user].name) ||
                  (result.rc == RC_UNKNOWN_USER && call.error == world->not_found_error);
    /* A success naming someone else is an answer, and a wrong one. */
    if (result.rc == RC_OK && !call.answer) call.wrong = true;
    return call;
}

/* Against the directory as it stands through the whole run. */
void judge_fixed(Call *call) {
    const Expected &user = kUsers[call->user];
    call->answered = call->answer && call->rc == user.rc && call->status == user.status;
    call->wrong = call->wrong || (call->answer && !call->answered);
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
        if (!call.answered && !call.stale) ++figures.failed;
        if (call.wrong) ++figures.wrong;
        if (call.stale) ++figures.stale;
        figures.longest_ms = std::max(figures.longest_ms, took);
        took_ms.push_back(took);
        if (call.answered || call.stale) answers.push_back(call.end);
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

/* Host threads looking users up until told to stop, every call kept. */
class Host {
  public:
    Host(long pace_ms, bool each_login, int threads) {
        for (int i = 0; i < threads; ++i) {
            workers_.emplace_back([this, i, pace_ms, each_login] {
                for (size_t n = static_cast<size_t>(i); !stop_; ++n) {
                    Call call = one_call(n % kUserCount, each_login);
                    if (call.answer) note_answer(call.end);
                    {
                        std::lock_guard<std::mutex> hold(lock_);
                        calls_.push_back(call);
                    }
                    if (pace_ms > 0) sleep_ms(pace_ms);
                }
            });
        }
    }
    ~Host() { stop(); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    /* Whether a call that ended after `at` was answered. */
    bool answered_after(Clock::time_point at) const {
        return last_answer_.load(std::memory_order_relaxed) > at.time_since_epoch().count();
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_.size();
    }
    /* Ends the threads; the calls are then the caller's. */
    std::vector<Call> &stop() {
        stop_ = true;
        for (std::thread &worker : workers_) worker.join();
        workers_.clear();
        return calls_;
    }

  private:
    /* Keeps the latest end of an answered call. */
    void note_answer(Clock::time_point end) {
        Clock::rep at = end.time_since_epoch().count();
        Clock::rep seen = last_answer_.load(std::memory_order_relaxed);
        while (seen < at && !last_answer_.compare_exchange_weak(seen, at)) {}
    }

    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> last_answer_{0};
    std::mutex lock_;
    std::vector<Call> calls_;
    std::vector<std::thread> workers_;
};

/* Brings the pool back to the first server before a scenario: the host
 * starts again when the last scenario left it without a pool, and paced
 * calls let each context look back at the first server (failback happens
 * only on a call). */
bool settle(std::string *why) {
    if (pool_on_first()) return true;
    bool back;
    {
        Host host(20, true, kThreads);
        back = eventually(pool_on_first, std::chrono::milliseconds(kRestMs * 3 + 5000));
    }
    if (!back) {
        *why = "the pool is not on the first server: " + std::to_string(host_connections(kFirst)) +
               " and " + std::to_string(host_connections(kSecond));
    }
    return back;
}

struct Scenario {
    std::string name;
    std::function<bool(std::string *)> fault; /* null: no fault */
    long fault_ms = phases().fault_ms;
    /* The host's pause between two calls of a thread. 0: back to back, as
     * adapter-host load does; with a pause the pool has room, so that what
     * the figures show is the network's doing. */
    long pace_ms = 2;
    /* Above 0: the fault is in place and healed by turns, this long each,
     * for fault_ms. */
    long flap_ms = 0;
    /* Set: runs the whole fault phase instead of fault (scenario 7). */
    std::function<bool(std::string *)> drive;
    /* Set: judges each call instead of the fixed directory. */
    std::function<void(Call *)> judge;
    std::string heal_name; /* set: a row of its own for the calls after the heal */
    bool each_login = world->each_login;
    /* False: the host is not expected to come back by itself (every server
     * out, the settings on the first login only); the run then only
     * watches for a while after the heal, and the next scenario's settle()
     * starts the host again. */
    bool recovers = true;
    int threads = kThreads; /* the host's threads */
};

/* Runs the host's threads through a baseline, the fault, the heal and the
 * recovery; records and checks the figures. */
void run_scenario(const Scenario &scenario) {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    /* The pool starts on the first server. */
    std::string why;
    ASSERT_TRUE(settle(&why)) << why;

    Host host(scenario.pace_ms, scenario.each_login, scenario.threads);
    Clock::time_point began = Clock::now();
    std::atomic<bool> sampling{true};
    /* Where the pool is, twice a second (with TAVREL_FAULTS_SLOW). */
    std::thread sampler([&] {
        if (getenv("TAVREL_FAULTS_SLOW") == nullptr) return;
        while (sampling) {
            fprintf(stderr, "at %ld ms: %d on the first, %d on the second, %zu calls\n",
                    ms_between(began, Clock::now()), host_connections(kFirst),
                    host_connections(kSecond), host.count());
            sleep_ms(500);
        }
    });
    sleep_ms(phases().baseline_ms);
    /* The fault counts from the moment it is in place (a delay takes a few
     * commands to wire). */
    bool made = true;
    Clock::time_point fault_start = Clock::now();
    if (scenario.drive) {
        made = scenario.drive(&why);
    } else if (scenario.fault) {
        made = scenario.fault(&why);
        fault_start = Clock::now();
        if (made && scenario.flap_ms > 0) {
            Clock::time_point end = fault_start + std::chrono::milliseconds(scenario.fault_ms);
            bool cut = true;
            while (made && Clock::now() + std::chrono::milliseconds(scenario.flap_ms) <= end) {
                sleep_ms(scenario.flap_ms);
                cut = !cut;
                made = cut ? scenario.fault(&why) : heal_all(&why);
            }
            if (made) sleep_ms(std::max(0L, ms_between(Clock::now(), end)));
        } else if (made) {
            sleep_ms(scenario.fault_ms);
        }
    } else {
        sleep_ms(scenario.fault_ms);
    }
    EXPECT_TRUE(made) << why;
    Clock::time_point healed = Clock::now();
    EXPECT_TRUE(heal_all(&why)) << why;
    /* Back when the first server holds the pool again, the second none, and
     * the host has answers: each context looks back within the rest
     * interval and one call. A host that is not expected back is watched
     * for a while. */
    auto recovered_now = [&] { return pool_on_first() && host.answered_after(healed); };
    bool back = eventually(
        recovered_now,
        std::chrono::milliseconds(scenario.recovers ? kRestMs * 3 + 5000 : kRestMs * 2 + 1000));
    Clock::time_point recovered = Clock::now();
    sleep_ms(500);
    std::vector<Call> &calls = host.stop();
    sampling = false;
    sampler.join();
    Clock::time_point ended = Clock::now();
    for (Call &call : calls) {
        if (scenario.judge) {
            scenario.judge(&call);
        } else {
            judge_fixed(&call);
        }
    }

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
    all.each_login = scenario.each_login;
    all.p50_ms = during.p50_ms;
    all.p99_ms = during.p99_ms;
    all.outage_ms = during.outage_ms;
    if (back)
        all.recover_ms = scenario.fault || scenario.drive ? ms_between(healed, recovered) : -2;
    bool bounded = all.wrong == 0 && all.longest_ms <= kBoundMs;
    all.verdict = bounded && (back || !scenario.recovers) ? "pass" : "FAIL";
    if (!scenario.recovers && !back) all.verdict += " (no pool: rc 3 until a login with settings)";
    table.push_back(all);
    if (!scenario.heal_name.empty()) {
        Figures after = summarise(scenario.heal_name, calls, healed, ended, fault_start);
        after.each_login = scenario.each_login;
        after.baseline_longest_ms = all.baseline_longest_ms;
        if (back) after.recover_ms = all.recover_ms;
        after.verdict = after.wrong == 0 && after.longest_ms <= kBoundMs && back ? "pass" : "FAIL";
        table.push_back(after);
    }

    /* What the failures were, for the log: result code and message, before
     * and after the heal. */
    std::map<std::string, int> failures;
    for (const Call &call : calls) {
        if (call.answered || call.stale) continue;
        ++failures[std::string(call.start < healed ? "before" : "after") + " the heal: rc " +
                   std::to_string(call.rc) + " \"" + call.error + "\""];
    }
    for (const auto &failure : failures)
        printf("  %d × %s\n", failure.second, failure.first.c_str());

    std::string first_error;
    for (const Call &call : calls) {
        if (!call.answered && !call.stale) {
            first_error = call.error;
            break;
        }
    }
    ::testing::Test::RecordProperty("calls", all.calls);
    ::testing::Test::RecordProperty("failed", all.failed);
    ::testing::Test::RecordProperty("longest_ms", static_cast<int>(all.longest_ms));
    EXPECT_EQ(all.wrong, 0) << "wrong answers";
    EXPECT_LE(all.longest_ms, kBoundMs) << "a call waited longer than the bound";
    if (scenario.recovers) {
        EXPECT_TRUE(back) << "the pool did not come back to the first server: "
                          << host_connections(kFirst) << " and " << host_connections(kSecond);
    }
    EXPECT_GT(all.calls, all.failed) << "no answers at all; first error: " << first_error;
}

/* No fault: the host's threads back to back. Four threads that give their
 * context back and ask again at once take it again before a sleeping
 * waiter wakes, so this shows whether the pool lets every thread in. */
TEST(NetworkFaults, EveryThreadIsServedBackToBack) {
    Scenario scenario;
    scenario.name = "0. no fault, 16 threads back to back (no pause), " +
                    std::to_string(phases().fault_ms * 3 / 4000) + " s";
    scenario.fault_ms = phases().fault_ms * 3 / 4;
    scenario.pace_ms = 0;
    run_scenario(scenario);
}

std::string seconds(long ms) { return std::to_string(ms / 1000) + " s"; }

TEST(NetworkFaults, SilentPartitionOfTheServerInUseAndFailback) {
    Scenario scenario;
    scenario.name =
        "1. silent partition of the first server (drop both ways), " + seconds(phases().fault_ms);
    scenario.fault = [](std::string *why) { return world->network.cut(kFirst, kHost, why); };
    scenario.heal_name = "6. heal after 1: calls until the pool is back on the first server";
    run_scenario(scenario);
}

TEST(NetworkFaults, OneWayPartitionRequestsArriveAnswersDoNot) {
    Scenario scenario;
    scenario.name =
        "2. one-way partition (the first server's answers dropped), " + seconds(phases().fault_ms);
    scenario.fault = [](std::string *why) {
        return world->network.cut_answers(kFirst, kHost, why);
    };
    run_scenario(scenario);
}

TEST(NetworkFaults, SlowFirstServer) {
    Scenario scenario;
    scenario.name =
        "3. first server's link delayed 300 ms ± 100 ms each way, " + seconds(phases().fault_ms);
    scenario.fault = [](std::string *why) { return world->network.delay(kFirst, 300, 100, why); };
    run_scenario(scenario);
}

/* The slow link again with one thread per context, so that no call queues
 * for a context: what is left is the network's share of a call, which the
 * bound is about. With 16 threads a call there also waits its turn behind
 * the calls ahead of it in the pool. */
TEST(NetworkFaults, SlowFirstServerOneThreadPerContext) {
    Scenario scenario;
    scenario.name = "3b. as 3 with 4 host threads (one per context), " + seconds(phases().fault_ms);
    scenario.fault = [](std::string *why) { return world->network.delay(kFirst, 300, 100, why); };
    scenario.threads = kPoolSize;
    run_scenario(scenario);
}

TEST(NetworkFaults, LossyFirstServer) {
    Scenario scenario;
    scenario.name =
        "4. 20 % packet loss each way on the first server's link, " + seconds(phases().fault_ms);
    scenario.fault = [](std::string *why) { return world->network.lose(kFirst, kHost, 20, why); };
    run_scenario(scenario);
}

/* The link drops everything for a flap, then carries everything for one:
 * each cut strands the calls in flight, each return is a failback. */
TEST(NetworkFaults, FlappingLinkToTheFirstServer) {
    Scenario scenario;
    scenario.name = "5. the first server's link flapping (cut " + seconds(phases().flap_ms) +
                    ", up " + seconds(phases().flap_ms) + ") for " +
                    seconds(phases().flap_total_ms);
    scenario.fault = [](std::string *why) { return world->network.cut(kFirst, kHost, why); };
    scenario.fault_ms = phases().flap_total_ms;
    scenario.flap_ms = phases().flap_ms;
    run_scenario(scenario);
}

/* Every server silent at once: the rebuild fails and leaves no pool. A
 * host that passes the settings on every login starts the adapter again
 * once the servers are back; one that passed them on its first login only
 * gets 3 from then on, as the adapter's contract says. */
void every_server_out(bool each_login) {
    Scenario scenario;
    scenario.name = "8. every server cut off (drop both ways) for " + seconds(phases().all_out_ms) +
                    ", then back";
    scenario.fault = [](std::string *why) {
        return world->network.cut(kFirst, kHost, why) && world->network.cut(kSecond, kHost, why);
    };
    scenario.fault_ms = phases().all_out_ms;
    scenario.each_login = each_login;
    scenario.recovers = each_login;
    run_scenario(scenario);
}

TEST(NetworkFaults, EveryServerOutSettingsOnTheFirstLoginOnly) { every_server_out(false); }

TEST(NetworkFaults, EveryServerOutSettingsOnEveryLogin) { every_server_out(true); }

/* A suspension written on the first server while the second is cut off
 * from it, then the host's failover to the second, which has not heard of
 * it: the old answer until the servers meet again and the change arrives.
 * The window is measured, not bounded: it is how replication works. */
TEST(NetworkFaults, StaleAnswersAfterFailoverToACutOffReplica) {
    struct Change {
        bool written = false;
        bool caught_up = false;
        Clock::time_point begun, acked, failover, rejoined, replicated;
        Clock::time_point first_stale, last_stale; /* the first and last old answers */
        int stale = 0;
    } change;
    Scenario scenario;
    scenario.name =
        "7. alice suspended on the first server while the second is cut off from it, then "
        "failover to the second (first cut off from the host too)";
    scenario.drive = [&change](std::string *why) {
        if (!world->network.cut_off(kFirst, {kSecond}, why)) return false;
        sleep_ms(1000);
        {
            ldaptest::Directory directory(world->first);
            change.begun = Clock::now();
            change.written = directory.ok() && directory.set_user_valid(kDomain, "alice", false);
            change.acked = Clock::now();
            if (!change.written) {
                *why = "cannot suspend alice on the first server: " + directory.error();
                return false;
            }
        }
        /* The host, still on the first server, sees the change; then the
         * first server goes silent and the pool moves to the second. */
        sleep_ms(phases().stale_ms / 2);
        if (!world->network.cut_off(kFirst, {kSecond, kHost}, why)) return false;
        change.failover = Clock::now();
        sleep_ms(phases().stale_ms);
        /* The servers meet again; the host stays on the second. */
        if (!world->network.cut_off(kFirst, {kHost}, why)) return false;
        change.rejoined = Clock::now();
        ldaptest::Directory replica(world->second);
        std::string dn = replica.ok() ? replica.user_dn(kDomain, "alice") : "";
        change.caught_up = !dn.empty() && eventually(
                                              [&] {
                                                  return replica.values(dn, "tavrelAccountValid") ==
                                                         std::vector<std::string>{"FALSE"};
                                              },
                                              std::chrono::seconds(60));
        change.replicated = Clock::now();
        if (!change.caught_up) {
            *why = "the suspension did not reach the second server within 60 s";
            return false;
        }
        sleep_ms(1500); /* the host's answers from the second, now current */
        return true;
    };
    scenario.judge = [&change](Call *call) {
        if (call->user != kAlice || !change.written || call->end < change.begun) {
            judge_fixed(call);
            return;
        }
        bool suspended = call->answer && call->rc == RC_OK && call->status == ACCOUNT_SUSPENDED;
        bool active = call->answer && call->rc == RC_OK && call->status == ACCOUNT_ACTIVE;
        if (call->start < change.acked) {
            call->answered = active || suspended; /* during the write: either */
        } else if (active && call->end > change.failover &&
                   !(change.caught_up && call->start > change.replicated)) {
            /* From the second server, after the failover and before the
             * change reached it; an old answer at any other time is wrong. */
            call->stale = true;
            if (change.stale++ == 0 || call->end < change.first_stale)
                change.first_stale = call->end;
            change.last_stale = std::max(change.last_stale, call->end);
        } else {
            call->answered = suspended;
        }
        call->wrong = call->wrong || (call->answer && !call->answered && !call->stale);
    };
    run_scenario(scenario);

    /* alice active again on both servers, for the scenarios after this. */
    {
        ldaptest::Directory directory(world->first);
        ldaptest::Directory replica(world->second);
        std::string dn = replica.ok() ? replica.user_dn(kDomain, "alice") : "";
        EXPECT_TRUE(directory.ok() && directory.set_user_valid(kDomain, "alice", true))
            << directory.error();
        EXPECT_TRUE(!dn.empty() && eventually(
                                       [&] {
                                           return replica.values(dn, "tavrelAccountValid") ==
                                                  std::vector<std::string>{"TRUE"};
                                       },
                                       std::chrono::seconds(60)))
            << "alice is not active again on the second server";
    }
    if (!change.written || table.empty() || table.back().scenario != scenario.name) return;
    EXPECT_GT(change.stale, 0) << "the second server never gave the old answer: was it cut off?";
    EXPECT_TRUE(change.caught_up);
    if (change.stale > 0) {
        std::ostringstream note;
        note << "; the old answer from " << ms_between(change.acked, change.first_stale) << " to "
             << ms_between(change.acked, change.last_stale) << " ms after the write (failover at "
             << ms_between(change.acked, change.failover) << " ms; the servers met again at "
             << ms_between(change.acked, change.rejoined) << " ms, the change reached the second "
             << ms_between(change.rejoined, change.replicated) << " ms later)";
        table.back().verdict += note.str();
    }
}

/* Prints the table and writes it where the environment says. */
class TableWriter : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest &) override {
        std::ostringstream text;
        text << "| Scenario | Settings on | Calls | Failed | Wrong | Longest (before the fault) "
                "| p50 / p99 during the fault | "
                "Longest outage | Recovered after the heal | Bound | Verdict |\n"
             << "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n";
        for (const Figures &f : table) {
            text << "| " << f.scenario << " | " << (f.each_login ? "every login" : "first login")
                 << " | " << f.calls << " | " << f.failed << " | " << f.wrong
                 << (f.stale > 0 ? " (" + std::to_string(f.stale) + " old)" : std::string())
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
    world->params = host_params();
    world->array = world->params.data();
    LoginResult login = call_login(world->api, "alice", world->array);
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

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

/* A process that outlives this one only to remove the folders it is told
 * of (one path a line on its pipe) once every holder of the pipe's other
 * end is gone: what a crash or a timeout's signal, which skip the
 * destructors, would leave on disk. The namespaces, their nftables rules,
 * vde and the servers end with this process by themselves. Started before
 * any thread; its own session, so that a signal to this process group
 * (timeout's) spares it. Returns the pipe's end to write to, or -1. */
int start_janitor() {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return -1;
    }
    if (pid == 0) {
        close(pipe_ends[1]);
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::string paths;
        char buffer[512];
        ssize_t got;
        while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0 ||
               (got < 0 && errno == EINTR)) {
            if (got > 0) paths.append(buffer, static_cast<size_t>(got));
        }
        std::istringstream lines(paths);
        std::string path;
        while (std::getline(lines, path)) {
            if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
        _exit(0);
    }
    close(pipe_ends[0]);
    return pipe_ends[1];
}

void tell_janitor(int janitor, const std::string &path) {
    if (janitor < 0 || path.empty()) return;
    std::string line = path + "\n";
    if (write(janitor, line.data(), line.size()) < 0) {
        /* Nothing more to do: the folder is still removed on a normal end. */
    }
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
        int janitor = start_janitor();
        world = new World;
        world->each_login = env_on("TAVREL_FAULTS_EACH_LOGIN");
        ready = set_up(&why, &skip);
        for (const std::string &folder :
             {world->network.folder(), world->first.folder(), world->second.folder()})
            tell_janitor(janitor, folder);
        /* Kept open until this process ends: its end of file is the signal. */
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
