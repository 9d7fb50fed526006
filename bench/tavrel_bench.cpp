/* libTavrel.so's SecurityLogin8, SecurityGetCredentials8 and
 * SecurityGetRoles8 on a pool that exists already, beside the registry calls
 * each of them makes, made directly on a context of our own. The adapter's
 * figures include giving its blocks back, as a host must.
 *
 * The trace stays with a process once opened, so one run measures one trace
 * setting: TAVREL_BENCH_TRACE=1 turns it on, and the adapter's benchmarks
 * are named .../trace_on or .../trace_off accordingly. With the trace on, the
 * login benchmark also reports trace_lines, the lines one SecurityLogin8
 * writes (counted once before the runs): with bench_trace's bare write(2) of
 * a line, what a login with the trace on cannot go below.
 *
 * Without the trace the program also runs Floor/SecurityLogin8_bare_writes:
 * the same login, trace off, with the 5 lines that SecurityLogin8 traces
 * written around it by bare write(2) calls, the bytes of each line as the
 * trace would write them (time stamp included), to an append-mode file of
 * its own: the floor of a login with the trace on, measured in one loop, so
 * that the writes meet the caches as the login leaves them.
 *
 * InTurn/<export>/<registry call> times each export of the trace-off run
 * and its registry call batch by batch in turn, so that the machine's drift
 * over the seconds between two separate runs falls on both alike: counter
 * ratio (the goal: at most 1.2), us_export and us_call. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "adapter_bench.h"
#include "bench_registry.h"
#include "in_turn.h"
#include "vxadminapi.h"

namespace {

using host_kit::AdapterExports;
using tavrel_bench::count_lines;

AdapterExports g_adapter;
AdapterUser *g_user = nullptr;       /* alice, logged in once */
std::string g_trace_path;            /* the trace file, when the trace is on */
double g_login_lines = -1;           /* trace lines of one login, once counted */
znadmin_context g_context = nullptr; /* for the direct calls */

void check(benchmark::State &state, bool ok, const char *what) {
    if (!ok) state.SkipWithError(what);
}

/* With the trace on, the trace file is emptied at the start of every run,
 * as the floor's file is: a file that grew by every earlier run would add
 * the kernel's writeback of its pages to the runs that follow. */
void empty_trace(benchmark::State &state) {
    if (!g_trace_path.empty() && truncate(g_trace_path.c_str(), 0) != 0)
        check(state, false, "cannot empty the trace file");
}

/* One call each, its blocks given back; false when it failed. */
bool login() {
    AdapterUser *user = nullptr;
    char *error = nullptr;
    int32_t rc = g_adapter.Login(tavrel_bench::kBenchUser, nullptr, nullptr, &user, &error);
    host_kit::release_user(g_adapter, user);
    g_adapter.FreeErrMessage(error);
    return rc == RC_OK;
}

bool get_credentials() {
    AdapterCredential *credential = nullptr;
    char *error = nullptr;
    int32_t rc = g_adapter.GetCredentials(g_user, "ServerDataSrc", &credential, &error);
    host_kit::release_credential(g_adapter, credential);
    g_adapter.FreeErrMessage(error);
    return rc == RC_OK;
}

bool get_roles() {
    char **roles = nullptr;
    char *error = nullptr;
    int32_t rc = g_adapter.GetRoles(g_user, &roles, &error);
    host_kit::release_roles(g_adapter, roles);
    g_adapter.FreeErrMessage(error);
    return rc == RC_OK;
}

bool user_get() {
    znadmin_user user = nullptr;
    znadmin_response response = nullptr;
    int rc = znadmin_user_get(g_context, tavrel_bench::kBenchUser, &user, &response);
    benchmark::DoNotOptimize(znadmin_user_getaccountvalid(user));
    znadmin_free(user);
    znadmin_free(response);
    return rc == 1;
}

bool ssocred_get() {
    znadmin_ssocred credential = nullptr;
    znadmin_response response = nullptr;
    int rc = znadmin_ssocred_get(g_context, "SiebelCred-ServerDataSrc", 0, tavrel_bench::kBenchUser,
                                 &credential, &response);
    benchmark::DoNotOptimize(znadmin_ssocred_getssouser(credential));
    benchmark::DoNotOptimize(znadmin_ssocred_getssopassword(credential));
    znadmin_free(credential);
    znadmin_free(response);
    return rc == 1;
}

bool user_getmemberships() {
    uint32_t count = 0;
    char **names = nullptr;
    znadmin_response response = nullptr;
    int rc =
        znadmin_user_getmemberships(g_context, tavrel_bench::kBenchUser, &count, &names, &response);
    for (uint32_t i = 0; i < count; ++i) znadmin_free(names[i]);
    znadmin_free(names);
    znadmin_free(response);
    return rc == 1;
}

using Call = bool (*)();

/* `call` in a loop, as one benchmark. */
void run_calls(benchmark::State &state, Call call, const char *what) {
    empty_trace(state);
    for (auto _ : state) {
        if (!call()) check(state, false, what);
    }
}

void Tavrel_Login(benchmark::State &state) {
    run_calls(state, login, "SecurityLogin8 failed");
    if (g_login_lines >= 0) state.counters["trace_lines"] = g_login_lines;
}

/* The lines a traced SecurityLogin8 of kBenchUser writes, in order, with
 * a time stamp of the trace's length: the first two before its registry
 * call, the other three after it. */
std::string g_floor_lines[5];
int g_floor_fd = -1; /* append-mode, in the registry's folder */

void build_floor_lines() {
    const std::string stamp = "2026-12-25:20:12:00: ", user = tavrel_bench::kBenchUser;
    const std::string texts[5] = {
        "createNewUser(): entry.", "Username: " + user, "createNewUser(): exit.",
        "SecurityLogin8(): " + user + ": user is active.", "Exit SecurityLogin8(): rc = 0"};
    for (int i = 0; i < 5; ++i) g_floor_lines[i] = stamp + texts[i] + "\n";
}

bool bare_write(const std::string &line) {
    return write(g_floor_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void Floor_LoginBareWrites(benchmark::State &state) {
    if (ftruncate(g_floor_fd, 0) != 0) check(state, false, "cannot empty the floor's file");
    for (auto _ : state) {
        bool written = bare_write(g_floor_lines[0]) && bare_write(g_floor_lines[1]);
        bool logged_in = login();
        for (int i = 2; i < 5; ++i) written = bare_write(g_floor_lines[i]) && written;
        if (!logged_in || !written) check(state, false, "the login or a write failed");
    }
}

/* The trace lines one SecurityLogin8 writes. */
void count_login_lines() {
    long before = count_lines(g_trace_path);
    bool ok = login();
    long after = count_lines(g_trace_path);
    if (ok && before >= 0 && after >= before) g_login_lines = static_cast<double>(after - before);
}

/* An export and its registry call in turn, a batch of each at a time, so
 * that the machine's drift falls on both alike: the ratio of their times
 * (counter ratio) and each one's time a call (us_export, us_call). */
double time_batch(Call call, int count) {
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (!call()) return -1;
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin)
        .count();
}

void in_turn(benchmark::State &state, Call exported, Call direct) {
    constexpr int kBatch = 200;
    double export_ns = 0, direct_ns = 0;
    if (!tavrel_bench::batches_in_turn(
            state, [exported] { return time_batch(exported, kBatch); },
            [direct] { return time_batch(direct, kBatch); }, "a call failed", &export_ns,
            &direct_ns))
        return;
    double calls = static_cast<double>(state.iterations()) * kBatch;
    if (calls == 0 || direct_ns <= 0) return;
    state.counters["ratio"] = export_ns / direct_ns;
    state.counters["us_export"] = export_ns / calls / 1e3;
    state.counters["us_call"] = direct_ns / calls / 1e3;
}

} /* namespace */

int main(int argc, char **argv) {
    std::string folder = tavrel_bench::make_bench_registry();
    if (folder.empty()) return 1;
    if (!tavrel_bench::load_bench_adapter("libTavrel.so", &g_adapter)) return 1;

    const char *trace_setting = std::getenv("TAVREL_BENCH_TRACE");
    bool trace_on = trace_setting != nullptr && std::string(trace_setting) == "1";
    std::string trace = folder + "/trace.log";
    AdapterParam params[] = {{"adminname", tavrel_bench::kBenchAdmin},
                             {"adminpassword", tavrel_bench::kBenchAdminPassword},
                             {"domain", tavrel_bench::kBenchDomain},
                             {"contextpoolsize", "2"},
                             {trace_on ? "tracefile" : nullptr, trace.c_str()},
                             {nullptr, nullptr}};
    char *error = nullptr;
    int32_t rc = g_adapter.Login(tavrel_bench::kBenchUser, nullptr, params, &g_user, &error);
    g_adapter.FreeErrMessage(error);
    znadmin_response response = nullptr;
    int made =
        znadmin_context_createdefault2(tavrel_bench::kBenchAdmin, tavrel_bench::kBenchAdminPassword,
                                       tavrel_bench::kBenchDomain, &g_context, &response);
    znadmin_free(response);
    if (rc != RC_OK || made != 1) {
        std::fprintf(stderr, "bench_tavrel: set-up failed (SecurityLogin8 rc %d, context %d)\n", rc,
                     made);
        tavrel_bench::remove_bench_registry(folder);
        return 1;
    }

    if (trace_on) {
        g_trace_path = trace;
        count_login_lines();
    }
    std::string mode = trace_on ? "/trace_on" : "/trace_off";
    benchmark::RegisterBenchmark(("Tavrel/SecurityLogin8" + mode).c_str(), Tavrel_Login);
    benchmark::RegisterBenchmark(("Tavrel/SecurityGetCredentials8" + mode).c_str(), run_calls,
                                 get_credentials, "SecurityGetCredentials8 failed");
    benchmark::RegisterBenchmark(("Tavrel/SecurityGetRoles8" + mode).c_str(), run_calls, get_roles,
                                 "SecurityGetRoles8 failed");
    if (!trace_on) {
        benchmark::RegisterBenchmark("InTurn/SecurityLogin8/znadmin_user_get", in_turn, login,
                                     user_get)
            ->UseManualTime();
        benchmark::RegisterBenchmark("InTurn/SecurityGetCredentials8/znadmin_ssocred_get", in_turn,
                                     get_credentials, ssocred_get)
            ->UseManualTime();
        benchmark::RegisterBenchmark("InTurn/SecurityGetRoles8/znadmin_user_getmemberships",
                                     in_turn, get_roles, user_getmemberships)
            ->UseManualTime();
    }
    if (!trace_on) {
        build_floor_lines();
        g_floor_fd =
            open((folder + "/floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (g_floor_fd >= 0) {
            benchmark::RegisterBenchmark("Floor/SecurityLogin8_bare_writes", Floor_LoginBareWrites);
        }
    }
    benchmark::RegisterBenchmark("Direct/znadmin_user_get", run_calls, user_get,
                                 "znadmin_user_get failed");
    benchmark::RegisterBenchmark("Direct/znadmin_ssocred_get", run_calls, ssocred_get,
                                 "znadmin_ssocred_get failed");
    benchmark::RegisterBenchmark("Direct/znadmin_user_getmemberships", run_calls,
                                 user_getmemberships, "znadmin_user_getmemberships failed");

    std::thread([] {}).join(); /* measure as in a host: a multi-threaded process */
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host_kit::release_user(g_adapter, g_user);
    znadmin_free(g_context);
    if (g_floor_fd >= 0) close(g_floor_fd);
    tavrel_bench::remove_bench_registry(folder);
    return 0;
}
