/* libTavrelLite.so's SecurityGetCredentials8 with 10 and with 1,000
 * parameters. The data source's two settings come last, so that a lookup that
 * walked the list would walk all of it: the slowest case for that size.
 *
 * Lite_GetCredentials/N times the lookup among N parameters on its own;
 * Lite_GetCredentials_Ratio measures both sizes in one run, batch by batch in
 * turn, so that the machine's drift falls on both alike, and reports each
 * figure and the ratio of the 1,000-parameter lookup to the 10-parameter one. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bench.h"
#include "in_turn.h"

namespace {

using host_kit::AdapterExports;
using Clock = std::chrono::steady_clock;

AdapterExports g_adapter;

/* A host parameter array of `count` pairs, ending with the server data
 * source's two settings, and the texts it points into. */
struct HostParams {
    std::vector<std::string> texts;
    std::vector<AdapterParam> array;

    explicit HostParams(size_t count) {
        for (size_t i = 0; i + 2 < count; ++i) {
            texts.push_back("datasrc" + std::to_string(i) + "username");
            texts.push_back("user" + std::to_string(i));
        }
        texts.push_back("serverdatasrcusername");
        texts.push_back("SADMIN_DB");
        texts.push_back("serverdatasrcpassword");
        texts.push_back("db-password");
        for (size_t i = 0; i < texts.size(); i += 2) {
            array.push_back(AdapterParam{texts[i].c_str(), texts[i + 1].c_str()});
        }
        array.push_back(AdapterParam{nullptr, nullptr});
    }
};

/* SecurityLogin8 with the parameters, which puts them in force; false when
 * the adapter gave no user. */
bool configure(const HostParams &params) {
    AdapterUser *user = nullptr;
    char *error = nullptr;
    g_adapter.Login("alice", nullptr, params.array.data(), &user, &error);
    if (user == nullptr) return false;
    host_kit::release_user(g_adapter, user);
    return true;
}

/* One lookup of the server data source's login, the credential released. */
bool look_up(const AdapterUser *user) {
    AdapterCredential *credential = nullptr;
    char *error = nullptr;
    int32_t rc = g_adapter.GetCredentials(user, "ServerDataSrc", &credential, &error);
    host_kit::release_credential(g_adapter, credential);
    return rc == RC_OK;
}

void Lite_GetCredentials(benchmark::State &state) {
    const size_t count = static_cast<size_t>(state.range(0));
    HostParams params(count);
    /* The lite adapter keeps the parameters of the latest login that had any. */
    if (!configure(params)) {
        state.SkipWithError("SecurityLogin8 gave no user");
        return;
    }
    char name[] = "alice";
    AdapterUser user{name, 0};
    for (auto _ : state) {
        if (!look_up(&user)) {
            state.SkipWithError("SecurityGetCredentials8 failed");
            break;
        }
    }
    state.counters["parameters"] = static_cast<double>(count);
}
BENCHMARK(Lite_GetCredentials)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

/* Nanoseconds for `lookups` lookups with `params` in force; negative when a
 * login or a lookup failed. */
double time_batch(const HostParams &params, const AdapterUser *user, int lookups) {
    if (!configure(params)) return -1.0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < lookups; ++i) {
        if (!look_up(user)) return -1.0;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

/* One iteration: a batch among 10 parameters, then one among 1,000, each
 * after the login that puts its parameters in force (the logins untimed). The
 * time shown is that of the two batches; the counters give each size's time
 * per lookup and their ratio, the figure held to 1.2. */
void Lite_GetCredentials_Ratio(benchmark::State &state) {
    const int kBatch = 2000;
    HostParams few(10);
    HostParams many(1000);
    char name[] = "alice";
    AdapterUser user{name, 0};
    double few_ns = 0.0;
    double many_ns = 0.0;
    if (!tavrel_bench::batches_in_turn(
            state, [&] { return time_batch(few, &user, kBatch); },
            [&] { return time_batch(many, &user, kBatch); },
            "SecurityLogin8 or SecurityGetCredentials8 failed", &few_ns, &many_ns))
        return;
    double lookups = static_cast<double>(state.iterations()) * kBatch;
    if (lookups == 0.0 || few_ns <= 0.0) return;
    state.counters["us_10"] = few_ns / lookups / 1e3;
    state.counters["us_1000"] = many_ns / lookups / 1e3;
    state.counters["ratio"] = many_ns / few_ns;
}
BENCHMARK(Lite_GetCredentials_Ratio)->UseManualTime()->Unit(benchmark::kMicrosecond);

} /* namespace */

int main(int argc, char **argv) {
    if (!tavrel_bench::load_bench_adapter("libTavrelLite.so", &g_adapter)) return 1;
    std::thread([] {}).join(); /* measure as in a host: a multi-threaded process */
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
