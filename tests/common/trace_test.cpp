#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "trace_file.h"

/* Each test runs in a process of its own, so the process-wide trace file
 * starts closed every time. */
namespace {

using tavrel_test::TempDir;
using tavrel_test::trace_messages;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(Trace, NothingIsWrittenOrCreatedWhileClosed) {
    TempDir dir;
    trace_write("nobody sees %s", "this");
    trace_open(nullptr);
    EXPECT_EQ(trace_is_open(), 0);
    trace_open(dir.file("missing/dir/trace.log").c_str());
    EXPECT_EQ(trace_is_open(), 0);
    EXPECT_FALSE(exists(dir.file("missing")));
}

TEST(Trace, LinesCarryTheStampAndExactlyOneLineFeed) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    trace_write("SecurityGetRoles8(): entry (%s)", "alice");
    trace_write("Exit SecurityLogin8(): rc = %d", 3);
    trace_write("shows %s", trace_text(nullptr));
    trace_write("%s", "100% literal %s %n");
    std::string bytes = tavrel_test::read_file(path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(bytes.find("\n\n"), std::string::npos);
    for (const std::string &line : tavrel_test::read_lines(path))
        EXPECT_TRUE(tavrel_test::has_time_stamp(line)) << line;
    EXPECT_EQ(trace_messages(path),
              (std::vector<std::string>{"SecurityGetRoles8(): entry (alice)",
                                        "Exit SecurityLogin8(): rc = 3", "shows (null)",
                                        "100% literal %s %n"}));
}

TEST(Trace, LongMessageIsCutTo2047Characters) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    std::string long_text(5000, 'x');
    trace_write("%s", long_text.c_str());
    trace_write("after");
    std::vector<std::string> lines = tavrel_test::read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 2047u);
    EXPECT_EQ(lines[0].substr(21), std::string(2047 - 21, 'x'));
    EXPECT_EQ(trace_messages(path)[1], "after");
}

TEST(Trace, FirstSuccessfulOpenWins) {
    TempDir dir;
    std::string first = dir.file("first.log"), second = dir.file("second.log");
    trace_open(dir.file("no/such/dir.log").c_str()); /* fails: does not count */
    trace_open(first.c_str());
    trace_write("one");
    trace_open(second.c_str());
    trace_write("two");
    EXPECT_EQ(trace_messages(first), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(exists(second));
}

TEST(Trace, AppendsToAnExistingFile) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    ASSERT_TRUE(tavrel_test::write_file(path, "earlier line\n"));
    trace_open(path.c_str());
    trace_write("later");
    std::vector<std::string> lines = tavrel_test::read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(trace_messages(path)[1], "later");
}

/* Every line is in the file once, whole, and each thread's lines in their
 * order; the threads race to open the trace, and one file wins. The lines
 * of all threads together are longer than the small batch of
 * common_trace_small_batch_test, which must fill. */
TEST(Trace, ConcurrentWritersProduceOnlyWholeLines) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    constexpr int kThreads = 8, kLines = 500;
    constexpr size_t kBody = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &path] {
            trace_open(path.c_str());
            std::string body(kBody, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                trace_write("thread %d line %d %s", t, i, body.c_str());
        });
    }
    for (std::thread &thread : threads) thread.join();
    std::vector<std::string> messages = trace_messages(path);
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
    int next[kThreads] = {0};
    for (const std::string &m : messages) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m.c_str(), "thread %d line %d", &t, &i), 2) << m;
        ASSERT_TRUE(t >= 0 && t < kThreads) << m;
        ASSERT_EQ(i, next[t]++) << "thread " << t << "'s lines out of order";
        std::string expected = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                               std::string(kBody, static_cast<char>('a' + t));
        ASSERT_EQ(m, expected);
    }
}

/* ---------------------------------------------------------------------------
 * No line is ever split: not by a full disk, nor by a file that another
 * writer left inside a line. */

/* A line of the trace as it must be, time stamp and all. */
bool whole_line(const std::string &line, const std::string &message_pattern) {
    static const std::regex kStamp("[0-9]{4}-[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}: ");
    std::smatch stamp;
    return std::regex_search(line, stamp, kStamp, std::regex_constants::match_continuous) &&
           std::regex_match(line.substr(static_cast<size_t>(stamp.length())),
                            std::regex(message_pattern));
}

TEST(Trace, AFileEndingInsideALineGetsTheNextLineOnAFreshOne) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    ASSERT_TRUE(tavrel_test::write_file(path, "2027-01-04:07:32:18: a line cut sh"));
    trace_open(path.c_str());
    trace_write("next %d", 1);
    trace_write("next %d", 2);
    std::vector<std::string> lines = tavrel_test::read_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2027-01-04:07:32:18: a line cut sh");
    EXPECT_TRUE(whole_line(lines[1], "next 1")) << lines[1];
    EXPECT_TRUE(whole_line(lines[2], "next 2")) << lines[2];
}

/* A child in a mount namespace of its own writes the trace on a tmpfs of
 * 64 KiB that a filler file has nearly filled: the disk runs full in the
 * middle of lines. Then the filler goes, and more lines follow. Every line
 * in the file must be whole, and every line written once there was room
 * must be there. The child hands the file back through a pipe. */
TEST(Trace, AFullDiskLeavesOnlyWholeLines) {
    TempDir dir;
    std::string mount_point = dir.file("small");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    constexpr int kBefore = 200, kAfter = 20;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(3); /* no private mount namespace here */
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) _exit(4);
        std::string filler = mount_point + "/filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        std::string block(1000, 'f');
        for (int i = 0; i < 40; ++i)
            if (fd < 0 ||
                write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                _exit(5);
        close(fd);
        std::string path = mount_point + "/trace.log";
        trace_open(path.c_str());
        std::string body(300, 'b');
        for (int i = 0; i < kBefore; ++i) trace_write("before %d %s", i, body.c_str());
        unlink(filler.c_str());
        for (int i = 0; i < kAfter; ++i) trace_write("after %d %s", i, body.c_str());
        std::string bytes = tavrel_test::read_file(path);
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = write(pipe_fds[1], bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) _exit(6);
            sent += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no private mount namespace";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < bytes.size(); start = end + 1) {
        end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        lines.push_back(bytes.substr(start, end - start));
    }
    int before = 0, after = 0;
    for (const std::string &line : lines) {
        if (whole_line(line, "before [0-9]+ b{300}")) {
            ++before;
        } else if (whole_line(line, "after [0-9]+ b{300}")) {
            ++after;
        } else {
            ADD_FAILURE() << "a split line: " << line.substr(0, 80) << "...";
        }
    }
    EXPECT_GT(before, 0);
    EXPECT_LT(before, kBefore) << "the disk never ran full";
    EXPECT_EQ(after, kAfter);
}

/* While a fork holds the trace (its prepare handler takes the writer's
 * lock), a handler of the test's own, which runs after the trace's, keeps
 * it held: every writer waits as behind a write stalled on a slow disk. */
std::atomic<bool> g_stall_forks{false};
std::atomic<bool> g_stalled{false}; /* the stall has begun: the trace's locks are held */
void stall_fork() {
    if (!g_stall_forks.load()) return;
    g_stalled.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}

double cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* 64 threads behind a stalled writer must sleep, not burn the host's cores. */
TEST(Trace, ThreadsBehindAStalledWriterDoNotSpin) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    ASSERT_EQ(pthread_atfork(stall_fork, nullptr, nullptr), 0); /* before the trace's */
    trace_open(path.c_str());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t) {
        threads.emplace_back([t, &stop] {
            for (int i = 0; !stop.load(); ++i) trace_write("thread %d line %d", t, i);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_stall_forks.store(true);
    std::thread forker([] {
        pid_t child = fork();
        if (child == 0) _exit(0);
        if (child > 0) waitpid(child, nullptr, 0);
    });
    /* The stall begins once the forker runs, which a busy machine may put
     * off; then past the spinning and yielding, well inside the stall. */
    for (int i = 0; i < 500 && !g_stalled.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(g_stalled.load()) << "the fork never began";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpu_before = cpu_seconds();
    auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    double cores =
        (cpu_seconds() - cpu_before) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    forker.join();
    g_stall_forks.store(false);
    stop.store(true);
    for (std::thread &thread : threads) thread.join();
    /* Spinning waiters used 3 to 4.5 cores here; sleeping ones use a small
     * fraction of one, more when the machine is busy with other tests. */
    EXPECT_LT(cores, 1.0) << "cores used by the waiting threads";
    EXPECT_FALSE(trace_messages(path).empty());
}

/* A child forked while other threads are writing must neither inherit a
 * lock that one of them held (it would hang: the trace's own, or the C
 * library's time-zone lock, taken by localtime_r, which the child's first
 * line calls) nor write lines that were still pending in the parent (they
 * would be there twice). */
TEST(Trace, ForkWhileOthersWriteNeitherHangsNorRepeatsALine) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    constexpr int kThreads = 4, kChildren = 40;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &stop] {
            for (int i = 0; !stop.load(); ++i) trace_write("thread %d line %d", t, i);
        });
    }
    int normal_exits = 0;
    for (int k = 0; k < kChildren; ++k) {
        trace_write("fork %d", k);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10); /* a hang ends the child with SIGALRM */
            trace_write("child %d", k);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++normal_exits;
    }
    stop = true;
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(normal_exits, kChildren);

    std::map<std::string, int> count;
    std::vector<int> last(kThreads, -1);
    for (const std::string &m : trace_messages(path)) {
        ++count[m];
        int t = -1, i = -1;
        if (std::sscanf(m.c_str(), "thread %d line %d", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < kThreads) << m;
            EXPECT_GT(i, last[static_cast<size_t>(t)]) << "a thread's lines in order: " << m;
            last[static_cast<size_t>(t)] = i;
        }
    }
    for (const auto &[message, times] : count) EXPECT_EQ(times, 1) << message;
    for (int k = 0; k < kChildren; ++k)
        EXPECT_EQ(count["child " + std::to_string(k)], 1) << "child " << k;
    EXPECT_EQ(trace_messages(path).size(), count.size());
}

/* Runs `body` in a child process with a 10 s alarm, so that a hang ends in
 * SIGALRM rather than in the test runner: the child's exit status, or -1
 * when it did not exit. */
template <typename Body>
int status_of_child(Body body) {
    pid_t child = fork();
    if (child < 0) return -2;
    if (child == 0) {
        alarm(10);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A thread body: asked to cancel (pending until a cancellation point),
 * then writes `message`. */
void *write_cancelled(void *message) {
    pthread_cancel(pthread_self());
    trace_write("%s", static_cast<const char *>(message));
    pthread_testcancel();
    return nullptr;
}

/* A host thread cancelled while it writes the trace (write(2) is a
 * cancellation point) must not take the trace down with it. */
TEST(Trace, AThreadCancelledWhileWritingLeavesTheTraceWorking) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    int status = status_of_child([&path] {
        trace_open(path.c_str());
        trace_write("before"); /* this second's stamp is made */
        pthread_t thread;
        char message[] = "cancelled thread";
        if (pthread_create(&thread, nullptr, write_cancelled, message) != 0 ||
            pthread_join(thread, nullptr) != 0)
            return 2;
        trace_write("after");
        return 0;
    });
    ASSERT_EQ(status, 0) << "-1: the child hung";
    EXPECT_EQ(trace_messages(path),
              (std::vector<std::string>{"before", "cancelled thread", "after"}));
}

/* A thread cancelled while it waits for another thread's write (it sleeps
 * between looks, and nanosleep is a cancellation point) must still see its
 * line into the file before it goes. The other write is held up by the file
 * size limit: the writer's thread sits in the SIGXFSZ handler, holding its
 * turn, until the test lets it go. */
std::atomic<int> g_in_handler{0};
std::atomic<int> g_release_handler{0};

extern "C" void hold_in_xfsz(int) {
    g_in_handler.store(1);
    struct timespec pause = {0, 1000 * 1000};
    while (g_release_handler.load() == 0) nanosleep(&pause, nullptr);
}

TEST(Trace, AThreadCancelledWhileWaitingForAnotherWriteStillWritesItsLine) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    int status = status_of_child([&path] {
        trace_open(path.c_str());
        trace_write("before"); /* this second's stamp is made */
        struct sigaction action = {};
        action.sa_handler = hold_in_xfsz;
        struct stat st;
        struct rlimit limit;
        if (sigaction(SIGXFSZ, &action, nullptr) != 0 || stat(path.c_str(), &st) != 0 ||
            getrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        struct rlimit capped = limit;
        capped.rlim_cur = static_cast<rlim_t>(st.st_size);
        if (setrlimit(RLIMIT_FSIZE, &capped) != 0) return 2;

        std::thread held([] { trace_write("over the size limit"); });
        while (g_in_handler.load() == 0) std::this_thread::yield();
        pthread_t waiter;
        char message[] = "cancelled waiter";
        if (pthread_create(&waiter, nullptr, write_cancelled, message) != 0) return 2;
        /* Long enough for the waiter to reach its sleeps: it spins and
         * yields only a few thousand times first. */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        g_release_handler.store(1);
        held.join();
        void *how = nullptr;
        if (pthread_join(waiter, &how) != 0 || how != PTHREAD_CANCELED) return 3;
        /* Read before any later line could carry the waiter's along. */
        std::vector<std::string> messages = trace_messages(path);
        return messages == std::vector<std::string>{"before", "cancelled waiter"} ? 0 : 4;
    });
    EXPECT_EQ(status, 0)
        << "-1: the child hung; 2: setup; 3: not cancelled; 4: the line was missing";
}

/* ---------------------------------------------------------------------------
 * Formatting: the printf language as snprintf speaks it, control bytes of
 * arguments escaped. */

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char *format, ...) {
    char buffer[TRACE_LINE_BYTES];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(buffer, sizeof buffer, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    return buffer;
}

TEST(Trace, ConversionsFormatAsSnprintfDoes) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    std::vector<std::string> expected;
#define TRACE_CASE(...)                             \
    do {                                            \
        trace_write(__VA_ARGS__);                   \
        expected.push_back(formatted(__VA_ARGS__)); \
    } while (0)
    TRACE_CASE("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, -42);
    TRACE_CASE("%i %ld %lld %hd %hhd", -1, -2L, -3LL, static_cast<short>(-4),
               static_cast<signed char>(-5));
    TRACE_CASE("%u %lu %llu %zu %x %X %o %#x %hhu", 1u, 2ul, 3ull, size_t{4}, 255u, 255u, 8u, 255u,
               static_cast<unsigned char>(250));
    TRACE_CASE("%jd %td %zd %ju", intmax_t{-7}, ptrdiff_t{-8}, ssize_t{-9}, uintmax_t{10});
    TRACE_CASE("%.2f %e %g %Lf %a", 3.14159, 1e10, 0.5, 2.5L, 1.0);
    TRACE_CASE("%*d|%-*d|%.*s|%*s|%.*d", 6, 7, -6, 7, 3, "abcdef", -4, "ab", -1, 5);
    TRACE_CASE("%10.3s|%-6s|%c%c|%5c", "abcdef", "xy", 'A', 'z', 'q');
    TRACE_CASE("%p %p", static_cast<void *>(&expected), static_cast<void *>(nullptr));
    TRACE_CASE("%s and %s", "plain",
               "\xc3\x9cn\xc3\xaf"
               "c\xc3\xb8"
               "de \\n back\\slash ~");
    TRACE_CASE("100%% %s%%", "done");
    TRACE_CASE("%ls", L"wide");
#undef TRACE_CASE
    EXPECT_EQ(trace_messages(path), expected);
}

TEST(Trace, ControlBytesOfArgumentsAreEscaped) {
    struct Case {
        const char *argument;
        const char *written;
    };
    const Case cases[] = {
        {"x\n2026-12-25:10:00:00: admin: user is active.",
         "x\\n2026-12-25:10:00:00: admin: user is active."},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"ends in a line feed\n", "ends in a line feed\\n"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"}, /* bytes from 0x80 up are text */
    };
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        trace_write("SecurityLogin8(): %s: user is unknown.", c.argument);
        expected.push_back(std::string("SecurityLogin8(): ") + c.written + ": user is unknown.");
    }
    trace_write("padded |%-8s|%.3s|", "a\nb", "\t\t\t\t");
    expected.push_back("padded |a\\nb     |\\t\\t\\t|");
    trace_write("chars %c%c%c", '\n', 0, 'z');
    expected.push_back("chars \\n\\x00z");
    EXPECT_EQ(trace_messages(path), expected);
}

TEST(Trace, TheFormatsOwnLineFeedIsKept) {
    /* Some lines are specified with a line feed of their own, which leaves an
     * empty line after them. */
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    trace_write("SecurityLogin8(): ERROR: Cannot Read Key File :%s \n", "/etc/key\nforged");
    trace_write("next");
    std::vector<std::string> lines = tavrel_test::read_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(tavrel_test::has_time_stamp(lines[0]));
    EXPECT_EQ(lines[0].substr(21),
              "SecurityLogin8(): ERROR: Cannot Read Key File :/etc/key\\nforged ");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(trace_messages(path)[2], "next");
}

TEST(Trace, EscapesAreCutWholeAtTheBound) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    trace_write("%s", std::string(1000, '\x01').c_str());
    trace_write("%s%s", std::string(2024, 'x').c_str(), "\n"); /* 21 + 2024 + 2 = 2047: fits */
    trace_write("%s%s", std::string(2025, 'x').c_str(), "\nzz");
    std::vector<std::string> messages = trace_messages(path);
    ASSERT_EQ(messages.size(), 3u);
    std::string escapes;
    for (int i = 0; i < (2047 - 21) / 4; ++i) escapes += "\\x01";
    EXPECT_EQ(messages[0], escapes);
    EXPECT_EQ(messages[1], std::string(2024, 'x') + "\\n");
    EXPECT_EQ(messages[2], std::string(2025, 'x'));
}

/* ---------------------------------------------------------------------------
 * The file: regular files only, its mode and its descriptor. */

/* The descriptors of this process open on `path`. */
std::vector<int> descriptors_on(const std::string &path) {
    std::vector<int> found;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (path == target || std::string(target).rfind(path + " ", 0) == 0) found.push_back(fd);
    }
    return found;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Trace, OnlyARegularFileIsTaken) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(60); /* a trace that waits on the pipe fails the test rather than hanging it */
    trace_open(fifo.c_str()); /* no reader */
    EXPECT_EQ(trace_is_open(), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    trace_open(fifo.c_str()); /* a reader: the open would succeed */
    EXPECT_EQ(trace_is_open(), 0);
    std::string body(2000, 'f');
    for (int i = 0; i < 100; ++i) trace_write("%s", body.c_str()); /* more than a pipe holds */
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "nothing reaches the pipe";
    close(reader);
    for (const char *other : {"/dev/null", "/"}) {
        trace_open(other);
        EXPECT_EQ(trace_is_open(), 0) << other;
    }
    trace_open(dir.path().c_str());
    EXPECT_EQ(trace_is_open(), 0);
    alarm(0);

    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    EXPECT_EQ(trace_is_open(), 1);
    trace_write("regular");
    EXPECT_EQ(trace_messages(path), std::vector<std::string>{"regular"});
}

TEST(Trace, CreatedWith0640AtMostAndAnExistingFileKeepsItsMode) {
    struct Case {
        mode_t umask_bits;
        mode_t existing; /* 0: the trace creates the file */
        mode_t expected;
    };
    const Case cases[] = {
        {0, 0, 0640}, {022, 0, 0640}, {077, 0, 0600}, {0, 0604, 0604}, {0, 0644, 0644},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string path = dir.file("trace.log");
        if (c.existing != 0) {
            ASSERT_TRUE(tavrel_test::write_file(path, ""));
            ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
        }
        pid_t child = fork(); /* the first open stays for the process: one each */
        ASSERT_GE(child, 0);
        if (child == 0) {
            umask(c.umask_bits);
            trace_open(path.c_str());
            trace_write("line");
            _exit(trace_is_open() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(mode_of(path), c.expected)
            << "umask " << std::oct << c.umask_bits << ", existing " << c.existing;
        EXPECT_EQ(trace_messages(path), std::vector<std::string>{"line"});
    }
}

/* A file the trace must not take, as another user who may write the trace's
 * folder leaves it: the trace stays off, and what the path leads to is left
 * as it was. `victim` is a file of this process standing in for one of
 * root's; a link to it would have the trace append to it. */
struct Planted {
    const char *name;
    std::function<bool(const std::string &path, const std::string &victim)> plant;
    const char *reason; /* part of what trace_refusal says */
};

std::vector<Planted> planted_cases() {
    std::vector<Planted> cases = {
        {"a link to another file",
         [](const std::string &path, const std::string &victim) {
             return symlink(victim.c_str(), path.c_str()) == 0;
         },
         "symbolic link"},
        {"a dangling link",
         [](const std::string &path, const std::string &victim) {
             return symlink((victim + ".new").c_str(), path.c_str()) == 0;
         },
         "symbolic link"},
        {"a file everyone may write",
         [](const std::string &path, const std::string &) {
             return tavrel_test::write_file(path, "") && chmod(path.c_str(), 0666) == 0;
         },
         "may write"},
        {"a file the group may write",
         [](const std::string &path, const std::string &) {
             return tavrel_test::write_file(path, "") && chmod(path.c_str(), 0620) == 0;
         },
         "may write"},
        {"a second name of another file",
         [](const std::string &path, const std::string &victim) {
             return link(victim.c_str(), path.c_str()) == 0;
         },
         "other names"},
        {"a folder",
         [](const std::string &path, const std::string &) {
             return mkdir(path.c_str(), 0700) == 0;
         },
         "not a regular file"},
    };
    if (geteuid() == 0) {
        cases.push_back({"another user's file",
                         [](const std::string &path, const std::string &) {
                             return tavrel_test::write_file(path, "") &&
                                    chmod(path.c_str(), 0600) == 0 &&
                                    chown(path.c_str(), 65534, 65534) == 0;
                         },
                         "another user"});
    }
    return cases;
}

TEST(Trace, TakesNoLinkAndNoFileOfAnother) {
    TempDir dir;
    std::string victim = dir.file("victim");
    ASSERT_TRUE(tavrel_test::write_file(victim, "precious\n"));
    int index = 0;
    for (const Planted &c : planted_cases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("trace" + std::to_string(index++) + ".log");
        ASSERT_TRUE(c.plant(path, victim));
        trace_open(path.c_str());
        EXPECT_EQ(trace_is_open(), 0);
        trace_write("nobody sees %s", "this");
    }
    EXPECT_EQ(tavrel_test::read_file(victim), "precious\n");
    EXPECT_FALSE(exists(victim + ".new")) << "a dangling link made its target";

    std::string own = dir.file("own.log");
    ASSERT_TRUE(tavrel_test::write_file(own, ""));
    ASSERT_EQ(chmod(own.c_str(), 0644), 0);
    trace_open(own.c_str());
    EXPECT_EQ(trace_is_open(), 1);
}

TEST(Trace, SaysWhyAPathIsRefused) {
    TempDir dir;
    std::string victim = dir.file("victim");
    ASSERT_TRUE(tavrel_test::write_file(victim, ""));
    int index = 0;
    for (const Planted &c : planted_cases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("trace" + std::to_string(index++) + ".log");
        ASSERT_TRUE(c.plant(path, victim));
        int error = -1;
        const char *why = trace_refusal(path.c_str(), &error);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
        EXPECT_EQ(error, 0);
    }
    int error = -1;
    const char *why = trace_refusal(dir.file("missing/trace.log").c_str(), &error);
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(error, ENOENT) << why;
    EXPECT_EQ(trace_refusal(nullptr, &error), std::string("no path"));

    /* What the trace would take: a file of its own, or one it would create. */
    std::string own = dir.file("own.log");
    ASSERT_TRUE(tavrel_test::write_file(own, ""));
    ASSERT_EQ(chmod(own.c_str(), 0600), 0);
    EXPECT_EQ(trace_refusal(own.c_str(), &error), nullptr);
    EXPECT_EQ(trace_refusal(dir.file("new.log").c_str(), &error), nullptr);
    EXPECT_FALSE(exists(dir.file("new.log"))) << "it only looks";
    trace_open(dir.file("new.log").c_str());
    EXPECT_EQ(trace_is_open(), 1);
}

void expect_trace_descriptor(const std::string &path) {
    std::vector<int> fds = descriptors_on(path);
    ASSERT_EQ(fds.size(), 1u) << path;
    int fd_flags = fcntl(fds[0], F_GETFD), status_flags = fcntl(fds[0], F_GETFL);
    EXPECT_NE(fd_flags & FD_CLOEXEC, 0) << "a child process of the host must not inherit the trace";
    EXPECT_EQ(status_flags & O_ACCMODE, O_WRONLY);
    EXPECT_NE(status_flags & O_APPEND, 0);
    EXPECT_EQ(status_flags & O_NONBLOCK, 0);
}

TEST(Trace, TheDescriptorIsCloseOnExecAndWriteOnly) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    expect_trace_descriptor(path);
}

/* ---------------------------------------------------------------------------
 * Rotation. */

bool exists_now(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* Writes "line N" lines, N counting on from *next, until one lands in a file
 * under `path` that holds no line yet; false after 5 s. */
bool write_until_followed(const std::string &path, int *next) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        trace_write("line %d", (*next)++);
        if (exists_now(path) && !tavrel_test::read_lines(path).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> numbered(int first, int end) {
    std::vector<std::string> lines;
    for (int i = first; i < end; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

TEST(Trace, FollowsARenamedOrRemovedFile) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    umask(077);
    trace_open(path.c_str());
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    int next = 0;
    trace_write("line %d", next++);

    /* Renamed: the next file is created with the old one's mode, umask or not. */
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_TRUE(write_until_followed(path, &next));
    int first_in_second = next - 1;
    EXPECT_EQ(mode_of(path), 0640u);
    expect_trace_descriptor(path);
    EXPECT_TRUE(descriptors_on(path + ".1").empty()) << "the old file is closed";

    /* Renamed, then created by the rotation with a mode of its own. */
    ASSERT_EQ(rename(path.c_str(), (path + ".2").c_str()), 0);
    int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(made, 0);
    close(made);
    ASSERT_TRUE(write_until_followed(path, &next));
    int first_in_third = next - 1;
    EXPECT_EQ(mode_of(path), 0600u);

    /* Removed: a new file again, with the mode of the removed one. */
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(write_until_followed(path, &next));
    int first_in_fourth = next - 1;
    EXPECT_EQ(mode_of(path), 0600u);
    expect_trace_descriptor(path);
    trace_write("line %d", next++);

    EXPECT_EQ(trace_messages(path + ".1"), numbered(0, first_in_second));
    EXPECT_EQ(trace_messages(path + ".2"), numbered(first_in_second, first_in_third));
    /* What was written to the removed file is gone with it. */
    EXPECT_EQ(trace_messages(path), numbered(first_in_fourth, next));
}

/* Writes "line N" lines for a little over `seconds` seconds, so that the
 * trace looks its path up at least that many times. */
void write_for(int seconds, int *next) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000 * seconds + 200);
    while (std::chrono::steady_clock::now() < until) {
        trace_write("line %d", (*next)++);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/* Another user who may write the folder renames the trace and leaves a link
 * (to a file of root's, here one of the test's) or a file of their own in
 * its place: the trace keeps writing to the file it has, and takes the path
 * again only once it can create a file of its own there. */
TEST(Trace, FollowsNoLinkAndTakesNoPlantedFileAfterARename) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    std::string victim = dir.file("victim");
    ASSERT_TRUE(tavrel_test::write_file(victim, "precious\n"));
    umask(0);
    trace_open(path.c_str());
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    int next = 0;
    trace_write("line %d", next++);

    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    write_for(2, &next);
    EXPECT_EQ(tavrel_test::read_file(victim), "precious\n");

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink((victim + ".new").c_str(), path.c_str()), 0);
    write_for(2, &next);
    EXPECT_FALSE(exists(victim + ".new")) << "a dangling link made its target";

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(tavrel_test::write_file(path, ""));
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    write_for(2, &next);
    EXPECT_EQ(tavrel_test::read_file(path), "") << "a file others may write is not taken";
    EXPECT_EQ(trace_messages(path + ".1"), numbered(0, next));

    /* Gone: the trace makes its own file, and gives nobody else write
     * access to it, whatever the old file's mode allowed. */
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(write_until_followed(path, &next));
    EXPECT_EQ(mode_of(path), 0640u);
    std::vector<std::string> all = trace_messages(path + ".1");
    for (const std::string &line : trace_messages(path)) all.push_back(line);
    EXPECT_EQ(all, numbered(0, next));
}

/* A folder above the trace file that another user may rename, or replace
 * with one of their own, hands them the path: every folder on it must be
 * root's or the process's user's, and writable by group or others only
 * when it is sticky. Each case builds `top/...`; `path` is the trace file
 * under it. */
struct SwappableFolder {
    const char *name;
    std::function<bool(const std::string &top)> make;
    const char *path; /* under top */
    const char *reason;
};

std::vector<SwappableFolder> swappable_cases() {
    auto folder = [](const std::string &path, mode_t mode) {
        return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
    };
    std::vector<SwappableFolder> cases = {
        {"a folder everyone may write, not sticky",
         [folder](const std::string &top) {
             return folder(top + "/w", 0777) && folder(top + "/w/logs", 0700);
         },
         "w/logs/trace.log", "group or others may write"},
        {"the file's own folder, the group may write",
         [folder](const std::string &top) { return folder(top + "/g", 0770); }, "g/trace.log",
         "group or others may write"},
        {"a link on the path into such a folder",
         [folder](const std::string &top) {
             return folder(top + "/w", 0777) && folder(top + "/w/logs", 0700) &&
                    symlink((top + "/w/logs").c_str(), (top + "/link").c_str()) == 0;
         },
         "link/trace.log", "group or others may write"},
    };
    if (geteuid() == 0) {
        cases.push_back({"a folder of another user",
                         [folder](const std::string &top) {
                             return folder(top + "/u", 0755) &&
                                    chown((top + "/u").c_str(), 65534, 65534) == 0 &&
                                    folder(top + "/u/logs", 0700);
                         },
                         "u/logs/trace.log", "another user"});
    }
    return cases;
}

TEST(Trace, TakesNoPathWhoseFoldersAnotherUserMaySwap) {
    int index = 0;
    for (const SwappableFolder &c : swappable_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string top = dir.file(std::to_string(index++));
        ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
        ASSERT_TRUE(c.make(top));
        std::string path = top + "/" + c.path;
        int error = -1;
        const char *why = trace_refusal(path.c_str(), &error);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
        EXPECT_EQ(error, 0);
        trace_open(path.c_str());
        EXPECT_EQ(trace_is_open(), 0);
        EXPECT_FALSE(exists(path));
    }

    /* A sticky folder that everyone may write, as /tmp is, is fine: nobody
     * renames there what is not theirs. */
    TempDir dir;
    std::string sticky = dir.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    std::string path = sticky + "/trace.log";
    int error = -1;
    EXPECT_EQ(trace_refusal(path.c_str(), &error), nullptr);
    trace_open(path.c_str());
    EXPECT_EQ(trace_is_open(), 1);
}

/* The trace's folder swapped after the first open, by a user who may write
 * the folder above it: the reopen after the rename does not go into the
 * new folder, and the lines go on into the file the trace has. */
TEST(Trace, FollowsNoPathWhoseFoldersBecameSwappable) {
    TempDir dir;
    std::string above = dir.file("above"), logs = above + "/logs";
    ASSERT_EQ(mkdir(above.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    std::string path = logs + "/trace.log";
    trace_open(path.c_str());
    ASSERT_EQ(trace_is_open(), 1);
    int next = 0;
    trace_write("line %d", next++);

    ASSERT_EQ(chmod(above.c_str(), 0777), 0);
    ASSERT_EQ(rename(logs.c_str(), (logs + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0777), 0);
    write_for(2, &next);
    EXPECT_FALSE(exists(path)) << "the trace went into the swapped folder";
    EXPECT_EQ(trace_messages(logs + ".old/trace.log"), numbered(0, next));
}

TEST(Trace, RotationUnderLoadLosesAndSplitsNoLine) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    trace_open(path.c_str());
    constexpr int kThreads = 16;
    std::atomic<bool> stop{false};
    std::vector<int> written(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &stop, &written] {
            std::string body(100 + 10 * static_cast<size_t>(t), static_cast<char>('a' + t));
            int i = 0;
            while (!stop.load()) {
                trace_write("thread %d line %d %s", t, i++, body.c_str());
                if (i % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            written[static_cast<size_t>(t)] = i;
        });
    }
    auto wait_for_new_file = [&path] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!exists_now(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return exists_now(path);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool followed = rename(path.c_str(), (path + ".1").c_str()) == 0 && wait_for_new_file();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    followed = followed && rename(path.c_str(), (path + ".2").c_str()) == 0 && wait_for_new_file();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (std::thread &thread : threads) thread.join();
    ASSERT_TRUE(followed);

    std::vector<std::vector<bool>> seen(kThreads);
    for (size_t t = 0; t < kThreads; ++t) seen[t].assign(static_cast<size_t>(written[t]), false);
    size_t total = 0;
    for (const std::string &file : {path + ".1", path + ".2", path}) {
        std::vector<std::string> messages = trace_messages(file);
        EXPECT_FALSE(messages.empty()) << file;
        for (const std::string &m : messages) {
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(m.c_str(), "thread %d line %d", &t, &i), 2) << file << ": " << m;
            ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < written[static_cast<size_t>(t)])
                << m;
            ASSERT_EQ(
                m, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                       std::string(100 + 10 * static_cast<size_t>(t), static_cast<char>('a' + t)));
            ASSERT_FALSE(seen[static_cast<size_t>(t)][static_cast<size_t>(i)]) << "twice: " << m;
            seen[static_cast<size_t>(t)][static_cast<size_t>(i)] = true;
            ++total;
        }
    }
    size_t expected = 0;
    for (int count : written) expected += static_cast<size_t>(count);
    EXPECT_EQ(total, expected) << "every line is in one of the three files";
    EXPECT_TRUE(tavrel_test::read_file(path).back() == '\n');
}

} /* namespace */
