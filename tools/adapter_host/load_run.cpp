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
#include <sstream>
#include <thread>

#include "host_kit.h"
#include "host_road.h"
#include "latency_histogram.h"

namespace adapter_host {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// The values index both Worker::series and kTimedNames, and kTimedExports sizes the two arrays. A
// new export goes in before kTimedExports, with its name at the same position in kTimedNames;
// otherwise timings appear under another export's name.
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
    "SecurityAdapterVersion",    "SecurityLogin8",          "SecurityGetUsername8",
    "SecurityGetAccountStatus8", "SecurityGetCredentials8", "SecurityGetRoles8",
    "SecurityGetUserInfo8"};

/* Each worker records its latencies into fixed histograms, so that a run of
 * any length needs the same memory; calls, failures, minimum and maximum stay
 * exact, percentiles are within 0.4 %. */
struct Series {
    // Failed calls are timed as well, so this is a part of latency.count and not an addition to
    // it: 10 calls of which 2 failed give count 10 and failed 2.
    uint64_t failed = 0;
    LatencyHistogram latency; /* its count is the number of calls */
};

// Written by one thread without a lock and read by run_load after the join. Seven histograms of
// about 58 KiB make a Worker about 406 KiB, so 1024 threads need about 406 MiB.
struct Worker {
    Series series[kTimedExports];
};

/* A request that finds every context of the registry adapter's pool lent out
 * sleeps 100 ms before it looks again (then 200, 400, ...). The host cannot
 * see inside the adapter, but a call this slow has, in all likelihood, waited
 * for a context (or for a registry that is down or very slow). */
constexpr uint64_t kContextWaitNs = 100'000'000;

// Workers look at this between sessions, so a Ctrl-C lets the sessions under way finish and
// release their blocks.
volatile sig_atomic_t g_interrupted = 0;
// A signal can arrive while a thread holds a lock or is inside malloc, so the handler does nothing
// but set the flag; the report is written later on the normal path.
void on_interrupt(int) { g_interrupted = 1; }

// The end time is read here as the first step, so callers must call this straight after the export
// and release blocks afterwards, or the release would count as part of the call. The steady clock
// does not go backwards, so the difference is not negative and the cast to unsigned keeps its
// value.
void record(Worker *worker, TimedExport which, Clock::time_point start, bool ok) {
    uint64_t ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    Series &series = worker->series[which];
    if (!ok) ++series.failed;
    latency_histogram_record(&series.latency, ns);
}

/* One session of the host's road; returns false when any export failed. */
bool run_session(const host_kit::AdapterExports &api, const LoadOptions &options,
                 const AdapterParam *params, Worker *worker) {
    bool ok = true;
    Clock::time_point start = Clock::now();
    int32_t version = api.AdapterVersion();
    record(worker, kVersion, start, version == ADAPTER_VERSION);
    ok = ok && version == ADAPTER_VERSION;

    AdapterUser *user = nullptr;
    char *message = nullptr;
    start = Clock::now();
    int32_t rc = api.Login(options.user.c_str(), nullptr,
                           options.params_each_login ? params : nullptr, &user, &message);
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
double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

} /* namespace */

bool run_load(const host_kit::AdapterExports &api, const AdapterParam *params,
              const LoadOptions &options, bool show_secrets, json *report, std::string *error) {
    /* Start the adapter the way the host does: one login with parameters. */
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
    std::vector<std::thread> threads;
    threads.reserve(options.threads);
    auto work = [&](Worker *worker) {
        /* The harness allocates nothing here (the histograms were made with
         * the workers), so nothing in this loop throws. */
        while (!stop.load(std::memory_order_relaxed) && g_interrupted == 0) {
            if (options.requests != 0) {
                if (next_request.fetch_add(1, std::memory_order_relaxed) >= options.requests) break;
            } else if (Clock::now() >= deadline) {
                break;
            }
            if (!run_session(api, options, params, worker)) {
                failed_sessions.fetch_add(1, std::memory_order_relaxed);
            }
            sessions.fetch_add(1, std::memory_order_relaxed);
        }
        std::lock_guard<std::mutex> lock(done_mutex);
        --running;
        done_signal.notify_all();
    };
    for (unsigned t = 0; t < options.threads; ++t) {
        try {
            threads.emplace_back(work, &workers[t]);
        } catch (...) {
            /* Run with the threads that did start. */
            std::lock_guard<std::mutex> lock(done_mutex);
            running -= options.threads - t;
            break;
        }
    }

    /* Progress once a second: on a terminal one line rewritten in place. */
    bool terminal = isatty(STDERR_FILENO) != 0;
    {
        std::unique_lock<std::mutex> lock(done_mutex);
        while (running != 0) {
            if (done_signal.wait_for(lock, std::chrono::seconds(1), [&] { return running == 0; }))
                break;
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
    uint64_t call_ns = 0;
    LatencyTail waited;
    for (int which = 0; which < kTimedExports; ++which) {
        Series total;
        for (Worker &worker : workers) {
            total.failed += worker.series[which].failed;
            latency_histogram_merge(&total.latency, worker.series[which].latency);
        }
        const LatencyHistogram &latency = total.latency;
        if (latency.count == 0) continue;
        failed_calls += total.failed;
        LatencyTail slow = latency_histogram_tail(latency, kContextWaitNs);
        call_ns += latency.total_ns;
        waited.count += slow.count;
        waited.total_ns += slow.total_ns;
        exports.push_back(json{
            {"export", kTimedNames[which]},
            {"calls", latency.count},
            {"failed", total.failed},
            {"calls_per_second", elapsed > 0 ? static_cast<double>(latency.count) / elapsed : 0.0},
            {"mean_us", microseconds(latency.total_ns) / static_cast<double>(latency.count)},
            {"p50_us", microseconds(latency_histogram_percentile(latency, 0.50))},
            {"p90_us", microseconds(latency_histogram_percentile(latency, 0.90))},
            {"p99_us", microseconds(latency_histogram_percentile(latency, 0.99))},
            {"max_us", microseconds(latency.max_ns)},
            {"slow_calls", slow.count},
            {"slow_seconds", seconds(slow.total_ns)}});
    }
    uint64_t done = sessions.load();
    *report =
        json{{"load",
              {{"threads", threads.size()},
               {"user", options.user},
               {"data_sources", options.data_sources},
               {"elapsed_seconds", elapsed},
               {"sessions", done},
               {"failed_sessions", failed_sessions.load()},
               {"sessions_per_second", elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0},
               {"interrupted", g_interrupted != 0},
               {"slow_call_ms", kContextWaitNs / 1'000'000},
               {"slow_calls", waited.count},
               {"slow_seconds", seconds(waited.total_ns)},
               {"call_seconds", seconds(call_ns)}}},
             {"exports", std::move(exports)},
             {"ok", failed_calls == 0 && failed_sessions.load() == 0}};
    return true;
}

// Needs the report of a run_load that returned true, plus an "adapter" entry that the caller adds.
// Lookups on a const json do not create missing keys, so an absent one is a precondition broken,
// not an empty field.
void print_load_text(const json &report, std::ostream &out) {
    const json &load = report["load"];
    out << "adapter " << report["adapter"].get<std::string>() << '\n';
    out << std::fixed << std::setprecision(2);
    out << "load: " << load["threads"].get<unsigned>() << " threads, "
        << load["elapsed_seconds"].get<double>() << " s, " << load["sessions"].get<uint64_t>()
        << " sessions (" << std::setprecision(1) << load["sessions_per_second"].get<double>()
        << "/s), " << load["failed_sessions"].get<uint64_t>() << " failed"
        << (load["interrupted"].get<bool>() ? " (interrupted)" : "") << '\n';
    /* Latencies of seconds (a request that waited for a context) fit the columns. */
    const int w = 12;
    out << std::left << std::setw(27) << "export" << std::right << std::setw(11) << "calls"
        << std::setw(8) << "failed" << std::setw(12) << "calls/s" << std::setw(w) << "mean us"
        << std::setw(w) << "p50 us" << std::setw(w) << "p90 us" << std::setw(w) << "p99 us"
        << std::setw(w) << "max us" << std::setw(8) << "slow" << '\n';
    for (const json &row : report["exports"]) {
        out << std::left << std::setw(27) << row["export"].get<std::string>() << std::right
            << std::setw(11) << row["calls"].get<uint64_t>() << std::setw(8)
            << row["failed"].get<uint64_t>() << std::setprecision(0) << std::setw(12)
            << row["calls_per_second"].get<double>() << std::setprecision(2);
        for (const char *column : {"mean_us", "p50_us", "p90_us", "p99_us", "max_us"}) {
            // The space and the width of w - 1 together fill the heading's 12 columns, and keep
            // two numbers apart even when one outgrows its column.
            out << ' ' << std::setw(w - 1) << row[column].get<double>();
        }
        out << std::setw(8) << row["slow_calls"].get<uint64_t>() << '\n';
    }
    /* A wait for a context lasts at least one back-off step; the host sees
     * only the calls' own durations, so this is what it can report of them. */
    double call_seconds = load["call_seconds"].get<double>();
    // The share is taken of the time spent in calls, not of the elapsed time: 5 s slow out of 40 s
    // in calls is 12.5 %.
    double slow_seconds = load["slow_seconds"].get<double>();
    out << "slow: calls of " << load["slow_call_ms"].get<uint64_t>()
        << " ms or more (no wait for a context is shorter): " << load["slow_calls"].get<uint64_t>()
        << " calls, " << std::setprecision(2) << slow_seconds << " s, " << std::setprecision(1)
        << (call_seconds > 0 ? 100.0 * slow_seconds / call_seconds : 0.0)
        << " % of the time in calls\n";
    out << (report["ok"].get<bool>() ? "result: every export succeeded\n"
                                     : "result: some exports returned a failure\n");
}

} /* namespace adapter_host */
