// libTavrelLite.so's SecurityGetCredentials8 with 10 and with 1,000
// parameters. The data source's two settings come last, so each lookup walks
// the whole list twice: the slowest case for that size.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "adapter_bench.h"

namespace {

using host_kit::AdapterExports;

AdapterExports g_adapter;

void Lite_GetCredentials(benchmark::State &state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<std::string> texts;
    for (size_t i = 0; i + 2 < count; ++i) {
        texts.push_back("datasrc" + std::to_string(i) + "username");
        texts.push_back("user" + std::to_string(i));
    }
    texts.push_back("serverdatasrcusername");
    texts.push_back("SADMIN_DB");
    texts.push_back("serverdatasrcpassword");
    texts.push_back("db-password");
    std::vector<AdapterParam> params;
    for (size_t i = 0; i < texts.size(); i += 2) {
        params.push_back(AdapterParam{texts[i].c_str(), texts[i + 1].c_str()});
    }
    params.push_back(AdapterParam{nullptr, nullptr});

    // The lite adapter keeps the parameters of the latest login that had any.
    AdapterUser *user = nullptr;
    char *error = nullptr;
    g_adapter.Login("alice", nullptr, params.data(), &user, &error);
    if (user == nullptr) {
        state.SkipWithError("SecurityLogin8 gave no user");
        return;
    }
    for (auto _ : state) {
        AdapterCredential *credential = nullptr;
        int32_t rc = g_adapter.GetCredentials(user, "ServerDataSrc", &credential, &error);
        host_kit::release_credential(g_adapter, credential);
        if (rc != RC_OK) {
            state.SkipWithError("SecurityGetCredentials8 failed");
            break;
        }
    }
    host_kit::release_user(g_adapter, user);
    state.counters["parameters"] = static_cast<double>(count);
}
BENCHMARK(Lite_GetCredentials)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    if (!tavrel_bench::load_bench_adapter("libTavrelLite.so", &g_adapter)) return 1;
    std::thread([] {}).join();  // measure as in a host: a multi-threaded process
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
