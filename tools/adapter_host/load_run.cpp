#include "load_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iomanip>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "host_kit.h"
#include "host_road.h"

namespace adapter_host {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

enum TimedExport {
    kVersion,
    kLogin,
    kGetUsername,
    kGetAccountStatus,
    kGetCredentials,
    kGetRoles,
    kGetUserInfo,
    kTimedExports
};

const char *const kTimedNames[kTimedExports] = {
    "SecurityAdapterVersion",    "SecurityLogin8",    "SecurityGetUsername8",
    "SecurityGetAccountStatus8", "SecurityGetCredentials8", "SecurityGetRoles8",
    "SecurityGetUserInfo8"};

// Each worker keeps at most this many latency samples per export (uniform
// reservoir sampling beyond it), so a long run needs bounded memory; counts
// and the maximum stay exact.
constexpr size_t kSampleCap = size_t{1} << 18;

struct Series {
    uint64_t calls = 0;
    uint64_t failed = 0;
    uint64_t max_ns = 0;
    std::vector<uint64_t> samples;
};

struct Worker {
    Series series[kTimedExports];
    std::minstd_rand random;
};

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

void record(Worker *worker, TimedExport which, Clock::time_point start, bool ok) {
    uint64_t ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    Series &series = worker->series[which];
    ++series.calls;
    if (!ok) ++series.failed;
    series.max_ns = std::max(series.max_ns, ns);
    if (series.samples.size() < kSampleCap) {
        series.samples.push_back(ns);
    } else {
        uint64_t slot = std::uniform_int_distribution<uint64_t>(0, series.calls - 1)(worker->random);
        if (slot < kSampleCap) series.samples[slot] = ns;
    }
}

// One session of the host's road; returns false when any export failed.
bool run_session(const host_kit::AdapterExports &api, const LoadOptions &options, Worker *worker) {
    bool ok = true;
    Clock::time_point start = Clock::now();
    int32_t version = api.AdapterVersion();
    record(worker, kVersion, start, version == ADAPTER_VERSION);
    ok = ok && version == ADAPTER_VERSION;

    AdapterUser *user = nullptr;
    char *message = nullptr;
    start = Clock::now();
    int32_t rc = api.Login(options.user.c_str(), nullptr, nullptr, &user, &message);
    record(worker, kLogin, start, rc == RC_OK);
    release_message(api, &message, nullptr);
    if (rc != RC_OK || user == nullptr) {
        release_user(api, user, nullptr);
        return false;
    }

    start = Clock::now();
    api.GetUsername(user);
    record(worker, kGetUsername, start, true);
    start = Clock::now();
    api.GetAccountStatus(user);
    record(worker, kGetAccountStatus, start, true);

    for (const std::string &data_source : options.data_sources) {
        AdapterCredential *credential = nullptr;
        start = Clock::now();
        rc = api.GetCredentials(user, data_source.c_str(), &credential, &message);
        record(worker, kGetCredentials, start, rc == RC_OK);
        ok = ok && rc == RC_OK;
        release_credential(api, credential, nullptr);
        release_message(api, &message, nullptr);
    }

    char **roles = nullptr;
    start = Clock::now();
    rc = api.GetRoles(user, &roles, &message);
    record(worker, kGetRoles, start, rc == RC_OK);
    ok = ok && rc == RC_OK;
    release_roles(api, roles, nullptr);
    release_message(api, &message, nullptr);

    AdapterUserInfo *info = nullptr;
    start = Clock::now();
    rc = api.GetUserInfo(user, nullptr, &info, &message);
    record(worker, kGetUserInfo, start, rc == RC_OK);
    ok = ok && rc == RC_OK;
    release_user_info(api, info, nullptr);
    release_message(api, &message, nullptr);

    release_user(api, user, nullptr);
    return ok;
}

double microseconds(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Nearest-rank percentile of sorted samples.
uint64_t percentile(const std::vector<uint64_t> &sorted, double fraction) {
    if (sorted.empty()) return 0;
    double rank = fraction * static_cast<double>(sorted.size());
    size_t index = static_cast<size_t>(rank);
    if (static_cast<double>(index) < rank) ++index;  // ceil
    if (index == 0) index = 1;
    return sorted[std::min(index, sorted.size()) - 1];
}

}  // namespace

bool run_load(const host_kit::AdapterExports &api, const AdapterParam *params, const LoadOptions &options,
              bool show_secrets, json *report, std::string *error) {
    // Start the adapter the way the host does: one login with parameters.
    Road road;
    road.api = &api;
    road.show_secrets = show_secrets;
    road_version(&road);
    AdapterUser *first = road_login(&road, options.user.c_str(), params);
    road_release_user(&road, first);
    if (first == nullptr) {
        *report = road_report(road);
        *error = "the adapter did not start: the first SecurityLogin8 failed";
        return false;
    }

    g_interrupted = 0;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous);

    std::vector<Worker> workers(options.threads);
    std::atomic<uint64_t> next_request{0};
    std::atomic<uint64_t> sessions{0};
    std::atomic<uint64_t> failed_sessions{0};
    std::atomic<bool> stop{false};
    std::mutex done_mutex;
    std::condition_variable done_signal;
    unsigned running = options.threads;

    Clock::time_point begin = Clock::now();
    Clock::time_point deadline =
        begin + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(options.duration_seconds));
    std::atomic<bool> out_of_memory{false};
    std::vector<std::thread> threads;
    threads.reserve(options.threads);
    for (unsigned t = 0; t < options.threads; ++t) {
        workers[t].random.seed(t + 1);
        for (Series &series : workers[t].series) series.samples.reserve(1024);
    }
    auto work = [&](Worker *worker) {
        try {
            while (!stop.load(std::memory_order_relaxed) && g_interrupted == 0) {
                if (options.requests != 0) {
                    if (next_request.fetch_add(1, std::memory_order_relaxed) >= options.requests) break;
                } else if (Clock::now() >= deadline) {
                    break;
                }
                if (!run_session(api, options, worker)) {
                    failed_sessions.fetch_add(1, std::memory_order_relaxed);
                }
                sessions.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            // Only the sample store allocates here.
            out_of_memory = true;
            stop = true;
        }
        std::lock_guard<std::mutex> lock(done_mutex);
        --running;
        done_signal.notify_all();
    };
    for (unsigned t = 0; t < options.threads; ++t) {
        try {
            threads.emplace_back(work, &workers[t]);
        } catch (...) {
            // Run with the threads that did start.
            std::lock_guard<std::mutex> lock(done_mutex);
            running -= options.threads - t;
            break;
        }
    }

    // Progress once a second: on a terminal one line rewritten in place.
    bool terminal = isatty(STDERR_FILENO) != 0;
    {
        std::unique_lock<std::mutex> lock(done_mutex);
        while (running != 0) {
            if (done_signal.wait_for(lock, std::chrono::seconds(1), [&] { return running == 0; })) break;
            double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            uint64_t done = sessions.load(std::memory_order_relaxed);
            std::fprintf(stderr, "%sload: %5.0f s  %10llu sessions  %10.0f/s  %llu failed%s",
                         terminal ? "\r" : "", elapsed, static_cast<unsigned long long>(done),
                         elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0,
                         static_cast<unsigned long long>(failed_sessions.load()),
                         terminal ? "" : "\n");
            std::fflush(stderr);
        }
    }
    stop = true;
    for (std::thread &thread : threads) thread.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    if (terminal) std::fputs("\n", stderr);
    sigaction(SIGINT, &previous, nullptr);

    json exports = json::array();
    uint64_t failed_calls = 0;
    for (int which = 0; which < kTimedExports; ++which) {
        Series total;
        for (Worker &worker : workers) {
            Series &series = worker.series[which];
            total.calls += series.calls;
            total.failed += series.failed;
            total.max_ns = std::max(total.max_ns, series.max_ns);
            total.samples.insert(total.samples.end(), series.samples.begin(), series.samples.end());
            std::vector<uint64_t>().swap(series.samples);
        }
        if (total.calls == 0) continue;
        std::sort(total.samples.begin(), total.samples.end());
        failed_calls += total.failed;
        exports.push_back(json{
            {"export", kTimedNames[which]},
            {"calls", total.calls},
            {"failed", total.failed},
            {"calls_per_second", elapsed > 0 ? static_cast<double>(total.calls) / elapsed : 0.0},
            {"p50_us", microseconds(percentile(total.samples, 0.50))},
            {"p90_us", microseconds(percentile(total.samples, 0.90))},
            {"p99_us", microseconds(percentile(total.samples, 0.99))},
            {"max_us", microseconds(total.max_ns)}});
    }
    uint64_t done = sessions.load();
    if (out_of_memory) {
        *error = "out of memory for the latency samples";
        return false;
    }
    *report = json{{"load",
                    {{"threads", threads.size()},
                     {"user", options.user},
                     {"data_sources", options.data_sources},
                     {"elapsed_seconds", elapsed},
                     {"sessions", done},
                     {"failed_sessions", failed_sessions.load()},
                     {"sessions_per_second", elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0},
                     {"interrupted", g_interrupted != 0}}},
                   {"exports", std::move(exports)},
                   {"ok", failed_calls == 0 && failed_sessions.load() == 0}};
    return true;
}

void print_load_text(const json &report, std::ostream &out) {
    const json &load = report["load"];
    out << "adapter " << report["adapter"].get<std::string>() << '\n';
    out << std::fixed << std::setprecision(2);
    out << "load: " << load["threads"].get<unsigned>() << " threads, "
        << load["elapsed_seconds"].get<double>() << " s, " << load["sessions"].get<uint64_t>()
        << " sessions (" << std::setprecision(1) << load["sessions_per_second"].get<double>()
        << "/s), " << load["failed_sessions"].get<uint64_t>() << " failed"
        << (load["interrupted"].get<bool>() ? " (interrupted)" : "") << '\n';
    out << std::left << std::setw(27) << "export" << std::right << std::setw(11) << "calls"
        << std::setw(8) << "failed" << std::setw(12) << "calls/s" << std::setw(10) << "p50 us"
        << std::setw(10) << "p90 us" << std::setw(10) << "p99 us" << std::setw(10) << "max us"
        << '\n';
    for (const json &row : report["exports"]) {
        out << std::left << std::setw(27) << row["export"].get<std::string>() << std::right
            << std::setw(11) << row["calls"].get<uint64_t>() << std::setw(8)
            << row["failed"].get<uint64_t>() << std::setprecision(0) << std::setw(12)
            << row["calls_per_second"].get<double>() << std::setprecision(2) << std::setw(10)
            << row["p50_us"].get<double>() << std::setw(10) << row["p90_us"].get<double>()
            << std::setw(10) << row["p99_us"].get<double>() << std::setw(10)
            << row["max_us"].get<double>() << '\n';
    }
    out << (report["ok"].get<bool>() ? "result: every export succeeded\n"
                                     : "result: some exports returned a failure\n");
}

}  // namespace adapter_host
