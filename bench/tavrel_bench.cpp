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
 * that the writes meet the caches as the login leaves them. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "adapter_bench.h"
#include "bench_registry.h"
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

void Tavrel_Login(benchmark::State &state) {
    empty_trace(state);
    for (auto _ : state) {
        AdapterUser *user = nullptr;
        char *error = nullptr;
        int32_t rc = g_adapter.Login(tavrel_bench::kBenchUser, nullptr, nullptr, &user, &error);
        host_kit::release_user(g_adapter, user);
        g_adapter.FreeErrMessage(error);
        if (rc != RC_OK) check(state, false, "SecurityLogin8 failed");
    }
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
        AdapterUser *user = nullptr;
        char *error = nullptr;
        int32_t rc = g_adapter.Login(tavrel_bench::kBenchUser, nullptr, nullptr, &user, &error);
        host_kit::release_user(g_adapter, user);
        g_adapter.FreeErrMessage(error);
        for (int i = 2; i < 5; ++i) written = bare_write(g_floor_lines[i]) && written;
        if (rc != RC_OK || !written) check(state, false, "the login or a write failed");
    }
}

/* The trace lines one SecurityLogin8 writes. */
void count_login_lines() {
    long before = count_lines(g_trace_path);
    AdapterUser *user = nullptr;
    char *error = nullptr;
    int32_t rc = g_adapter.Login(tavrel_bench::kBenchUser, nullptr, nullptr, &user, &error);
    host_kit::release_user(g_adapter, user);
    g_adapter.FreeErrMessage(error);
    long after = count_lines(g_trace_path);
    if (rc == RC_OK && before >= 0 && after >= before)
        g_login_lines = static_cast<double>(after - before);
}

void Direct_UserGet(benchmark::State &state) {
    for (auto _ : state) {
        znadmin_user user = nullptr;
        znadmin_response response = nullptr;
        int rc = znadmin_user_get(g_context, tavrel_bench::kBenchUser, &user, &response);
        benchmark::DoNotOptimize(znadmin_user_getaccountvalid(user));
        znadmin_free(user);
        znadmin_free(response);
        if (rc != 1) check(state, false, "znadmin_user_get failed");
    }
}

void Tavrel_GetCredentials(benchmark::State &state) {
    empty_trace(state);
    for (auto _ : state) {
        AdapterCredential *credential = nullptr;
        char *error = nullptr;
        int32_t rc = g_adapter.GetCredentials(g_user, "ServerDataSrc", &credential, &error);
        host_kit::release_credential(g_adapter, credential);
        g_adapter.FreeErrMessage(error);
        if (rc != RC_OK) check(state, false, "SecurityGetCredentials8 failed");
    }
}

void Direct_SsocredGet(benchmark::State &state) {
    for (auto _ : state) {
        znadmin_ssocred credential = nullptr;
        znadmin_response response = nullptr;
        int rc = znadmin_ssocred_get(g_context, "SiebelCred-ServerDataSrc", 0,
                                     tavrel_bench::kBenchUser, &credential, &response);
        benchmark::DoNotOptimize(znadmin_ssocred_getssouser(credential));
        benchmark::DoNotOptimize(znadmin_ssocred_getssopassword(credential));
        znadmin_free(credential);
        znadmin_free(response);
        if (rc != 1) check(state, false, "znadmin_ssocred_get failed");
    }
}

void Tavrel_GetRoles(benchmark::State &state) {
    empty_trace(state);
    for (auto _ : state) {
        char **roles = nullptr;
        char *error = nullptr;
        int32_t rc = g_adapter.GetRoles(g_user, &roles, &error);
        host_kit::release_roles(g_adapter, roles);
        g_adapter.FreeErrMessage(error);
        if (rc != RC_OK) check(state, false, "SecurityGetRoles8 failed");
    }
}

void Direct_UserGetMemberships(benchmark::State &state) {
    for (auto _ : state) {
        uint32_t count = 0;
        char **names = nullptr;
        znadmin_response response = nullptr;
        int rc = znadmin_user_getmemberships(g_context, tavrel_bench::kBenchUser, &count, &names,
                                             &response);
        for (uint32_t i = 0; i < count; ++i) znadmin_free(names[i]);
        znadmin_free(names);
        znadmin_free(response);
        if (rc != 1) check(state, false, "znadmin_user_getmemberships failed");
    }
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
    benchmark::RegisterBenchmark(("Tavrel/SecurityGetCredentials8" + mode).c_str(),
                                 Tavrel_GetCredentials);
    benchmark::RegisterBenchmark(("Tavrel/SecurityGetRoles8" + mode).c_str(), Tavrel_GetRoles);
    if (!trace_on) {
        build_floor_lines();
        g_floor_fd =
            open((folder + "/floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (g_floor_fd >= 0) {
            benchmark::RegisterBenchmark("Floor/SecurityLogin8_bare_writes", Floor_LoginBareWrites);
        }
    }
    benchmark::RegisterBenchmark("Direct/znadmin_user_get", Direct_UserGet);
    benchmark::RegisterBenchmark("Direct/znadmin_ssocred_get", Direct_SsocredGet);
    benchmark::RegisterBenchmark("Direct/znadmin_user_getmemberships", Direct_UserGetMemberships);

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
