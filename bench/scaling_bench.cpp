/* How the host's road through libTavrel.so on a registry file grows with
 * the host's threads, beside what SQLite itself allows on the same file.
 *
 *  - Scaling/Adapter: one session per iteration, as a host worker makes it:
 *    SecurityLogin8, one SecurityGetCredentials8, SecurityGetRoles8 and
 *    SecurityGetUserInfo8, every block given back. The pool has as many
 *    contexts as the largest thread count, so no thread waits for one.
 *  - Scaling/Sqlite: the registry reads of one such session straight on
 *    SQLite, on a connection of the thread's own to the same file: five read
 *    transactions (the registry makes one per call: the user; its groups;
 *    its credential, twice; its credentials), each looking the user up by
 *    domain and name, with statements prepared once per thread. They run in
 *    a process of their own, forked first thing in main (floor_process.h),
 *    each run of kSeparateMs reported as the time of one session.
 *
 *  - Scaling/Library: the same five registry calls made on libvxadminapi.so
 *    directly, on a context of the thread's own (no pool): what the adapter
 *    adds shows between this curve and the first.
 *
 * Each runs at T = 1, 2, 4, 8, 16 threads. After the runs the program prints
 * both curves as rate(T) / rate(1), and the adapter's curve divided by
 * SQLite's (the goal, held by the in-turn runs below: at least 0.9 at every
 * T). Rates come from the medians when --benchmark_repetitions asks for
 * several runs.
 *
 * The registry keeps a read lock on the file while it has sessions on it
 * (doc/registry.md), and the floor's process holds a read of its own:
 * SQLite takes and drops the WAL index's read lock with fcntl(2) only when
 * no other connection of the process holds it, so no run above makes that
 * call. With
 * TAVREL_BENCH_NO_READ_LOCK=1 the program runs with
 * ZNADMIN_SQLITE_READ_LOCK=0 and names its runs ScalingNoReadLock/...: what
 * the lock saves, and how the curves look when one thread pays those calls
 * and several overlapping threads mostly do not (no in-turn runs). The goal
 * is held by the runs with the lock, as the library ships.
 *
 * The trace stays with a process once opened, so the trace gets a run of its
 * own: with TAVREL_BENCH_TRACE=1 the adapter writes a trace file in the
 * registry's folder and only Scaling/AdapterTraceOn runs (the adapter's
 * session as above), reporting trace_lines, the lines one session writes;
 * the program then prints its curve (the goal, held by the in-turn runs
 * below: at least 2.5x at 8 threads).
 *
 * InTurn/SecurityGetUserInfo8_1000/bare_credential_reads_1000: the user
 * with 1,000 credentials (SecurityGetUserInfo8: a listing, then one
 * SecurityGetCredentials8 per credential) against 1,000 bare credential
 * reads in the floor's process, one call of each in turn (counters ratio,
 * us_export, us_call). With TAVREL_BENCH_NO_SNAPSHOT=1 only that and the
 * in-turn runs below run, with ZNADMIN_SNAPSHOT_MS unset, named
 * ...NoSnapshot.
 *
 * The runs above meet the one-thread and the T-thread rates seconds apart,
 * on a machine whose speed drifts meanwhile. ScalingInTurn/T:N
 * measures the same curves in turn (in_turn.h): one crew of threads kept
 * for the whole run makes the adapter's sessions at 1 and at N threads and
 * the bare reads at 1 and at N threads in phases of 20 ms, 31 rounds, and
 * reports the median of the rounds' ratios (counters: ratio, its quartiles
 * ratio_low and ratio_high, curve and floor_curve, the rates; over_1 and
 * over_t, the adapter's rate over the floor's at 1 and at N threads, with
 * their quartiles). The goals are held by these; with the trace on, ScalingInTurnTraceOn/T:N
 * measures the traced session's own curve the same way.
 * --benchmark_out keeps the runs as JSON for scripts/bench_table.py. */
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bench.h"
#include "bench_registry.h"
#include "floor_process.h"
#include "in_turn.h"
#include "registry_store.h"
#include "vxadminapi.h"
#include "vxadminapi_control.h"

namespace {

using host_kit::AdapterExports;
using tavrel_bench::count_lines;

constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};

AdapterExports g_adapter;
bool g_no_read_lock = false; /* TAVREL_BENCH_NO_READ_LOCK=1: runs named ScalingNoReadLock/... */
/* TAVREL_BENCH_NO_SNAPSHOT=1: ZNADMIN_SNAPSHOT_MS unset, only the in-turn
 * runs, named ...NoSnapshot/... */
bool g_no_snapshot = false;
std::string g_registry;
std::string g_trace_path;    /* the trace file, when the trace is on */
double g_session_lines = -1; /* trace lines of one session, once counted */

/* One session; false when a call failed. */
bool run_one_session() { return tavrel_bench::run_session(g_adapter, tavrel_bench::kBenchUser); }

void Adapter_Session(benchmark::State &state) {
    /* Emptied before every run, so that a run writes a few hundred
     * megabytes at most. */
    if (!g_trace_path.empty() && state.thread_index() == 0 &&
        truncate(g_trace_path.c_str(), 0) != 0) {
        state.SkipWithError("cannot empty the trace file");
    }
    for (auto _ : state) {
        if (!run_one_session()) {
            state.SkipWithError("the session failed");
            break;
        }
    }
    if (g_session_lines >= 0 && state.thread_index() == 0) {
        state.counters["trace_lines"] = g_session_lines;
    }
}

/* The registry calls of one session on a context of the thread's own. */
bool library_session(znadmin_context context) {
    znadmin_response response = nullptr;
    znadmin_user user = nullptr;
    bool ok = znadmin_user_get(context, tavrel_bench::kBenchUser, &user, &response) == 1;
    benchmark::DoNotOptimize(ok && znadmin_user_getaccountvalid(user) == 1);
    znadmin_free(user);
    znadmin_free(response);
    uint32_t count = 0;
    char **names = nullptr;
    response = nullptr;
    ok = znadmin_user_getmemberships(context, tavrel_bench::kBenchUser, &count, &names,
                                     &response) == 1 &&
         ok;
    for (uint32_t i = 0; i < count; ++i) znadmin_free(names[i]);
    znadmin_free(names);
    znadmin_free(response);
    for (int i = 0; i < 2; ++i) {
        znadmin_ssocred credential = nullptr;
        response = nullptr;
        ok = znadmin_ssocred_get(context, "SiebelCred-ServerDataSrc", 0, tavrel_bench::kBenchUser,
                                 &credential, &response) == 1 &&
             ok;
        znadmin_free(credential);
        znadmin_free(response);
    }
    znadmin_ssocred *list = nullptr;
    response = nullptr;
    ok = znadmin_ssocred_list(context, tavrel_bench::kBenchUser, &count, &list, &response) == 1 &&
         ok;
    for (uint32_t i = 0; i < count; ++i) znadmin_free(list[i]);
    znadmin_free(list);
    znadmin_free(response);
    return ok;
}

void Library_Session(benchmark::State &state) {
    znadmin_context context = nullptr;
    znadmin_response response = nullptr;
    int made =
        znadmin_context_createdefault2(tavrel_bench::kBenchAdmin, tavrel_bench::kBenchAdminPassword,
                                       tavrel_bench::kBenchDomain, &context, &response);
    znadmin_free(response);
    if (made != 1) {
        state.SkipWithError("cannot create a context");
        return;
    }
    for (auto _ : state) {
        if (!library_session(context)) {
            state.SkipWithError("a registry call failed");
            break;
        }
    }
    znadmin_free(context);
}

/* The floor, in a process of its own (floor_process.h), forked first. */
tavrel_bench::FloorProcess g_floor;
/* The user with 1,000 stored credentials, and their resource ids' prefix. */
constexpr char kBulkUser[] = "bulk";
constexpr char kBulkPrefix[] = "SiebelCred-DataSrc";
constexpr int kBulkCredentials = 1000;

/* Gives the registry the user with kBulkCredentials credentials; false
 * after printing why. */
bool add_bulk_user(const std::string &path) {
    regstore *store = nullptr;
    char *error = nullptr;
    int rc = regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, &error);
    if (rc == REGSTORE_OK) {
        rc = regstore_add_user(store, tavrel_bench::kBenchDomain, kBulkUser, "bulk-pw", 1, &error);
    }
    for (int i = 0; rc == REGSTORE_OK && i < kBulkCredentials; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "%s%04d", kBulkPrefix, i);
        rc = regstore_set_credential(store, tavrel_bench::kBenchDomain, kBulkUser, id, 0, "BULK_DB",
                                     "bulk-db-pw", &error);
    }
    regstore_close(store);
    if (rc != REGSTORE_OK) {
        std::fprintf(stderr, "bench_scaling: cannot add the bulk user: %s\n",
                     error != nullptr ? error : regstore_status_name(rc));
    }
    std::free(error);
    return rc == REGSTORE_OK;
}

/* The floor's separate runs: one run of kSeparateMs in the floor's process
 * at T threads, reported as the time of one session. */
constexpr int kSeparateMs = 300;

void Sqlite_Floor(benchmark::State &state, int threads) {
    for (auto _ : state) {
        double rate = g_floor.run(tavrel_bench::FloorWork::kSession, threads, kSeparateMs);
        if (rate <= 0) {
            state.SkipWithError("the floor's reads failed");
            break;
        }
        state.SetIterationTime(1.0 / rate);
    }
}

/* SecurityGetUserInfo8 of the user with 1,000 credentials (one listing,
 * then one SecurityGetCredentials8 per credential, as the host's contract
 * orders them) and, in turn, 1,000 bare credential reads in the floor's
 * process, each a read transaction that looks the user up and reads one
 * credential. Counters: ratio, us_export and us_call (the time of each). */
bool bulk_user_info(AdapterUser *user) {
    AdapterUserInfo *info = nullptr;
    char *error = nullptr;
    int32_t rc = g_adapter.GetUserInfo(user, nullptr, &info, &error);
    host_kit::release_user_info(g_adapter, info);
    host_kit::release_message(g_adapter, &error);
    return rc == RC_OK;
}

void InTurn_BulkUserInfo(benchmark::State &state) {
    AdapterUser *user = nullptr;
    char *error = nullptr;
    int32_t rc = g_adapter.Login(kBulkUser, nullptr, nullptr, &user, &error);
    host_kit::release_message(g_adapter, &error);
    if (rc != RC_OK) {
        host_kit::release_user(g_adapter, user);
        state.SkipWithError("cannot log the bulk user in");
        return;
    }
    auto exported = [user] {
        auto begin = std::chrono::steady_clock::now();
        if (!bulk_user_info(user)) return -1.0;
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin)
            .count();
    };
    auto bare = [] {
        return g_floor.batch_ns(tavrel_bench::FloorWork::kCredential, kBulkCredentials);
    };
    double export_ns = 0, bare_ns = 0;
    bool ok =
        tavrel_bench::batches_in_turn(state, exported, bare, "a call failed", &export_ns, &bare_ns);
    host_kit::release_user(g_adapter, user);
    double calls = static_cast<double>(state.iterations());
    if (!ok || calls == 0 || bare_ns <= 0) return;
    state.counters["ratio"] = export_ns / bare_ns;
    state.counters["us_export"] = export_ns / calls / 1e3;
    state.counters["us_call"] = bare_ns / calls / 1e3;
}

/* In-turn runs: 31 rounds of 20 ms phases (about 2.5 s at each T with the
 * bare reads beside the adapter). */
constexpr int kInTurnRounds = 31;
constexpr int kInTurnPhaseMs = 20;

std::map<int, tavrel_bench::InTurnResult> g_in_turn; /* by thread count */

void InTurn_Curves(benchmark::State &state, int threads) {
    tavrel_bench::Work adapter = [](int) { return run_one_session(); };
    tavrel_bench::Phase sqlite = [](int active, int phase_ms) {
        return g_floor.run(tavrel_bench::FloorWork::kSession, active, phase_ms);
    };
    /* With the trace on, the file is emptied before every round, so that a
     * run writes some tens of megabytes at most. */
    std::function<void()> between;
    if (!g_trace_path.empty()) between = [] { (void)truncate(g_trace_path.c_str(), 0); };
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        tavrel_bench::InTurnResult result;
        std::string why;
        bool ok = tavrel_bench::measure_in_turn(
            adapter, g_trace_path.empty() ? sqlite : tavrel_bench::Phase(), threads, kInTurnRounds,
            kInTurnPhaseMs, between, &result, &why);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (!ok) {
            state.SkipWithError(why.c_str());
            break;
        }
        g_in_turn[threads] = result;
        state.counters["ratio"] = result.ratio;
        state.counters["ratio_low"] = result.ratio_low;
        state.counters["ratio_high"] = result.ratio_high;
        state.counters["curve"] = result.curve;
        state.counters["floor_curve"] = result.floor_curve;
        state.counters["rate_1"] = result.rate_1;
        state.counters["rate_t"] = result.rate_t;
        state.counters["floor_rate_1"] = result.floor_rate_1;
        state.counters["floor_rate_t"] = result.floor_rate_t;
        state.counters["rounds"] = result.rounds;
        if (g_trace_path.empty()) {
            state.counters["over_t"] = result.over_t;
            state.counters["over_t_low"] = result.over_t_low;
            state.counters["over_t_high"] = result.over_t_high;
            state.counters["over_1"] = result.over_1;
            state.counters["over_1_low"] = result.over_1_low;
            state.counters["over_1_high"] = result.over_1_high;
        }
    }
}

/* Passes every run on to the console and keeps the rate (sessions or
 * transactions per second, all threads together) of each by name: the
 * median when there are repetitions, else the single run. */
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (seconds > 0) rates[run.run_name.str()] = 1.0 / seconds;
        }
    }
    std::map<std::string, double> rates;
};

std::string run_family(const char *family) {
    return std::string(g_no_read_lock ? "ScalingNoReadLock/" : "Scaling/") + family;
}

std::string run_name(const char *family, int threads) {
    if (std::string(family) == "Sqlite") {
        return run_family(family) + "/threads:" + std::to_string(threads) +
               "/iterations:1/manual_time";
    }
    return run_family(family) + "/real_time/threads:" + std::to_string(threads);
}

/* The curves of the separate runs and the adapter's ratio to SQLite's; 1
 * when a figure is missing. */
int print_curves(const std::map<std::string, double> &rates) {
    auto rate = [&](const char *family, int threads) {
        auto found = rates.find(run_name(family, threads));
        return found != rates.end() ? found->second : 0.0;
    };
    double adapter_1 = rate("Adapter", 1);
    double library_1 = rate("Library", 1);
    double sqlite_1 = rate("Sqlite", 1);
    if (adapter_1 <= 0 || library_1 <= 0 || sqlite_1 <= 0) {
        std::fprintf(stderr, "bench_scaling: the one-thread runs are missing\n");
        return 1;
    }
    std::printf(
        "\nseparate runs: sessions/s and rate(T)/rate(1); ratio = adapter curve / sqlite "
        "curve\n");
    std::printf("%-7s %10s %7s %10s %7s %10s %7s %7s\n", "threads", "adapter", "curve", "library",
                "curve", "sqlite", "curve", "ratio");
    for (int threads : kThreadCounts) {
        double adapter = rate("Adapter", threads);
        double library = rate("Library", threads);
        double sqlite = rate("Sqlite", threads);
        if (adapter <= 0 || library <= 0 || sqlite <= 0) continue;
        double ratio = (adapter / adapter_1) / (sqlite / sqlite_1);
        std::printf("%-7d %10.0f %6.2fx %10.0f %6.2fx %10.0f %6.2fx %7.2f\n", threads, adapter,
                    adapter / adapter_1, library, library / library_1, sqlite, sqlite / sqlite_1,
                    ratio);
    }
    return 0;
}

/* The traced adapter's curve of the separate runs; 1 when the one-thread
 * figure is missing. */
int print_trace_curve(const std::map<std::string, double> &rates) {
    auto rate = [&](int threads) {
        auto found = rates.find(run_name("AdapterTraceOn", threads));
        return found != rates.end() ? found->second : 0.0;
    };
    double rate_1 = rate(1);
    if (rate_1 <= 0) {
        std::fprintf(stderr, "bench_scaling: the one-thread run is missing\n");
        return 1;
    }
    std::printf("\ntrace on, separate runs: sessions/s and rate(T)/rate(1)\n");
    std::printf("%-7s %10s %7s\n", "threads", "adapter", "curve");
    for (int threads : kThreadCounts) {
        double at = rate(threads);
        if (at <= 0) continue;
        std::printf("%-7d %10.0f %6.2fx\n", threads, at, at / rate_1);
    }
    return 0;
}

/* The in-turn runs: the curves, and the adapter's over SQLite's (or, with
 * the trace on, the traced session's own curve) with the goal. */
void print_in_turn(bool trace_on) {
    if (g_in_turn.empty()) return;
    if (trace_on) {
        std::printf("\ntrace on, in turn (%d rounds of %d ms phases): medians of the rounds\n",
                    kInTurnRounds, kInTurnPhaseMs);
        std::printf("%-7s %10s %10s %7s %15s  %s\n", "threads", "rate(1)", "rate(T)", "curve",
                    "quartiles", "goal");
    } else {
        std::printf(
            "\nin turn (%d rounds of %d ms phases): medians of the rounds; ratio = adapter "
            "curve / sqlite curve\n",
            kInTurnRounds, kInTurnPhaseMs);
        std::printf("%-7s %10s %10s %7s %10s %10s %7s %7s %13s  %s\n", "threads", "adapter(1)",
                    "adapter(T)", "curve", "sqlite(1)", "sqlite(T)", "curve", "ratio", "quartiles",
                    "goal");
    }
    for (const auto &[threads, r] : g_in_turn) {
        if (trace_on) {
            const char *goal =
                threads != 8 ? "" : (r.curve >= 2.5 ? ">= 2.5x ok" : ">= 2.5x MISSED");
            std::printf("%-7d %10.0f %10.0f %6.2fx %7.2f-%-7.2f  %s\n", threads, r.rate_1, r.rate_t,
                        r.curve, r.ratio_low, r.ratio_high, goal);
        } else {
            std::printf("%-7d %10.0f %10.0f %6.2fx %10.0f %10.0f %6.2fx %7.2f %6.2f-%-6.2f  %s\n",
                        threads, r.rate_1, r.rate_t, r.curve, r.floor_rate_1, r.floor_rate_t,
                        r.floor_curve, r.ratio, r.ratio_low, r.ratio_high,
                        r.ratio >= 0.9 ? ">= 0.9 ok" : ">= 0.9 MISSED");
        }
    }
    if (trace_on) return;
    /* The adapter's sessions over the floor's at the same T (the goals:
     * at least 0.9 up to 4 threads, at least 1.0 from 8 on). */
    std::printf(
        "\nadapter sessions over the floor's (its own process), in turn: medians of the "
        "rounds\n%-7s %10s %10s %7s %13s  %s\n",
        "threads", "adapter", "floor", "ratio", "quartiles", "goal");
    auto row = [](int threads, double rate, double floor, double over, double low, double high) {
        double goal = threads <= 4 ? 0.9 : 1.0;
        std::printf("%-7d %10.0f %10.0f %7.2f %6.2f-%-6.2f  >= %.1f %s\n", threads, rate, floor,
                    over, low, high, goal, over >= goal ? "ok" : "MISSED");
    };
    auto two = g_in_turn.find(2);
    if (two != g_in_turn.end()) {
        const tavrel_bench::InTurnResult &r = two->second;
        row(1, r.rate_1, r.floor_rate_1, r.over_1, r.over_1_low, r.over_1_high);
    }
    for (const auto &[threads, r] : g_in_turn) {
        row(threads, r.rate_t, r.floor_rate_t, r.over_t, r.over_t_low, r.over_t_high);
    }
}

} /* namespace */

int main(int argc, char **argv) {
    /* Before anything touches SQLite: the floor's process must start with
     * SQLite as it comes. */
    if (!g_floor.start()) {
        std::perror("bench_scaling: cannot start the floor's process");
        return 1;
    }
    std::string folder = tavrel_bench::make_bench_registry();
    if (folder.empty()) return 1;
    g_registry = folder + "/registry.db";
    if (!add_bulk_user(g_registry)) return 1;
    if (!tavrel_bench::load_bench_adapter("libTavrel.so", &g_adapter)) return 1;

    const char *trace_setting = std::getenv("TAVREL_BENCH_TRACE");
    bool trace_on = trace_setting != nullptr && std::string(trace_setting) == "1";
    const char *lock_setting = std::getenv("TAVREL_BENCH_NO_READ_LOCK");
    if (!trace_on && lock_setting != nullptr && std::string(lock_setting) == "1") {
        setenv("ZNADMIN_SQLITE_READ_LOCK", "0", 1); /* read when the first session opens */
        g_no_read_lock = true;
        std::printf("the registry keeps no read lock (ZNADMIN_SQLITE_READ_LOCK=0)\n");
    }
    const char *snapshot_setting = std::getenv("TAVREL_BENCH_NO_SNAPSHOT");
    if (!trace_on && !g_no_read_lock && snapshot_setting != nullptr &&
        std::string(snapshot_setting) == "1") {
        unsetenv("ZNADMIN_SNAPSHOT_MS"); /* read when the first session opens */
        g_no_snapshot = true;
        std::printf("no snapshots are kept between calls (ZNADMIN_SNAPSHOT_MS unset)\n");
    }
    tavrel_bench::FloorProcess::Reads reads;
    reads.domain = tavrel_bench::kBenchDomain;
    reads.user = tavrel_bench::kBenchUser;
    reads.credential = "SiebelCred-ServerDataSrc";
    reads.bulk_user = kBulkUser;
    reads.prefix = kBulkPrefix;
    reads.bulk_count = kBulkCredentials;
    reads.hold_read = !g_no_read_lock;
    if (!trace_on &&
        !g_floor.open(g_registry, reads,
                      kThreadCounts[sizeof kThreadCounts / sizeof *kThreadCounts - 1])) {
        std::fprintf(stderr, "bench_scaling: the floor's process cannot open the registry\n");
        tavrel_bench::remove_bench_registry(folder);
        return 1;
    }
    std::string trace = folder + "/trace.log";
    std::string pool =
        std::to_string(kThreadCounts[sizeof kThreadCounts / sizeof *kThreadCounts - 1]);
    AdapterParam params[] = {{"adminname", tavrel_bench::kBenchAdmin},
                             {"adminpassword", tavrel_bench::kBenchAdminPassword},
                             {"domain", tavrel_bench::kBenchDomain},
                             {"contextpoolsize", pool.c_str()},
                             {trace_on ? "tracefile" : nullptr, trace.c_str()},
                             {nullptr, nullptr}};
    AdapterUser *user = nullptr;
    char *error = nullptr;
    int32_t rc = g_adapter.Login(tavrel_bench::kBenchUser, nullptr, params, &user, &error);
    host_kit::release_message(g_adapter, &error);
    host_kit::release_user(g_adapter, user);
    if (trace_on) g_trace_path = trace;
    if (rc != RC_OK) {
        std::fprintf(stderr, "bench_scaling: set-up failed (SecurityLogin8 rc %d)\n", rc);
        tavrel_bench::remove_bench_registry(folder);
        return 1;
    }

    /* What one session asks of the registry, by operation. */
    znadmin_control_reset();
    long lines_before = trace_on ? count_lines(trace) : 0;
    run_one_session();
    if (trace_on) {
        long lines_after = count_lines(trace);
        if (lines_before >= 0 && lines_after >= lines_before) {
            g_session_lines = static_cast<double>(lines_after - lines_before);
            std::printf("trace lines of one session: %.0f\n", g_session_lines);
        }
    }
    std::printf("registry calls of one session:");
    for (const char *op : {"user_get", "user_getmemberships", "ssocred_get", "ssocred_list"}) {
        std::printf(" %s %llu", op,
                    static_cast<unsigned long long>(znadmin_control_call_count(op)));
    }
    std::printf("\n");

    for (int threads : kThreadCounts) {
        if (g_no_snapshot) break;
        if (trace_on) {
            benchmark::RegisterBenchmark(run_family("AdapterTraceOn").c_str(), Adapter_Session)
                ->Threads(threads)
                ->UseRealTime();
            continue;
        }
        benchmark::RegisterBenchmark(run_family("Adapter").c_str(), Adapter_Session)
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark(run_family("Library").c_str(), Library_Session)
            ->Threads(threads)
            ->UseRealTime();
        std::string floor = run_family("Sqlite") + "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(floor.c_str(), Sqlite_Floor, threads)
            ->Iterations(1)
            ->UseManualTime();
    }
    if (!trace_on && !g_no_read_lock) {
        std::string name = std::string(g_no_snapshot ? "InTurnNoSnapshot" : "InTurn") +
                           "/SecurityGetUserInfo8_1000/bare_credential_reads_1000";
        benchmark::RegisterBenchmark(name.c_str(), InTurn_BulkUserInfo)->UseManualTime();
    }
    /* Each in-turn run starts its own crew of threads and ends it. */
    if (!g_no_read_lock) {
        for (int threads : kThreadCounts) {
            if (threads == 1) continue;
            std::string name = std::string(trace_on        ? "ScalingInTurnTraceOn"
                                           : g_no_snapshot ? "ScalingInTurnNoSnapshot"
                                                           : "ScalingInTurn") +
                               "/T:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), InTurn_Curves, threads)
                ->Iterations(1)
                ->Repetitions(1)
                ->UseManualTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    int status = trace_on        ? print_trace_curve(collector.rates)
                 : g_no_snapshot ? 0
                                 : print_curves(collector.rates);
    print_in_turn(trace_on);
    g_floor.stop(); /* before the registry goes */
    tavrel_bench::remove_bench_registry(folder);
    return status;
}
