/* The cost of one trace line beside its floor: trace_write of a typical line
 * against a bare write(2) of the same bytes to an append-mode descriptor of
 * its own, from 1 and from 8 threads. The program prints the ratios after
 * the table. Both files live in a temporary folder and are emptied at the
 * start of every run, so that a run writes at most a few hundred megabytes. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "trace.h"

namespace {

std::string g_folder, g_trace_path, g_floor_path;
int g_floor_fd = -1;
std::string g_line; /* what one trace line writes, line feed included */

#define BENCH_FORMAT "SecurityGetCredentials8(): entry (%s,%s)"
const char kUser[] = "alice";
const char kDataSource[] = "ServerDataSrc";

void Trace_Line(benchmark::State &state) {
    if (state.thread_index() == 0 && truncate(g_trace_path.c_str(), 0) != 0)
        state.SkipWithError("truncate");
    for (auto _ : state) trace_write(BENCH_FORMAT, kUser, kDataSource);
}
BENCHMARK(Trace_Line)->Threads(1)->Threads(8)->UseRealTime();

void Bare_Write(benchmark::State &state) {
    if (state.thread_index() == 0 && ftruncate(g_floor_fd, 0) != 0)
        state.SkipWithError("ftruncate");
    for (auto _ : state) {
        ssize_t written = write(g_floor_fd, g_line.data(), g_line.size());
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(Bare_Write)->Threads(1)->Threads(8)->UseRealTime();

/* Passes every run on to the console and keeps each benchmark's time per
 * iteration (the median when there are repetitions). */
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single)
                times_[run.run_name.function_name + "/" + run.run_name.threads] =
                    run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (int threads : {1, 8}) {
            std::string suffix = "/threads:" + std::to_string(threads);
            auto line = times_.find("Trace_Line" + suffix),
                 floor = times_.find("Bare_Write" + suffix);
            if (line == times_.end() || floor == times_.end() || floor->second <= 0) continue;
            std::printf("ratio, trace line / bare write(2), %d thread%s: %.2f\n", threads,
                        threads > 1 ? "s" : "", line->second / floor->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

bool set_up() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrel-trace-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return false;
    g_folder = buffer.data();
    g_trace_path = g_folder + "/trace.log";
    g_floor_path = g_folder + "/floor.log";
    trace_open(g_trace_path.c_str());
    g_floor_fd = open(g_floor_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (!trace_is_open() || g_floor_fd < 0) return false;

    /* The floor writes exactly the bytes of one trace line. */
    trace_write(BENCH_FORMAT, kUser, kDataSource);
    char text[TRACE_LINE_BYTES];
    int fd = open(g_trace_path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t length = fd >= 0 ? read(fd, text, sizeof text) : -1;
    if (fd >= 0) close(fd);
    if (length <= 0) return false;
    g_line.assign(text, static_cast<size_t>(length));
    return true;
}

void tear_down() {
    if (g_floor_fd >= 0) close(g_floor_fd);
    unlink(g_trace_path.c_str());
    unlink(g_floor_path.c_str());
    rmdir(g_folder.c_str());
}

} /* namespace */

int main(int argc, char **argv) {
    if (!set_up()) {
        std::fprintf(stderr, "bench: cannot set up the trace and floor files\n");
        tear_down();
        return 1;
    }
    std::thread([] {}).join(); /* measure as in a host: a multi-threaded process */
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    tear_down();
    return 0;
}
