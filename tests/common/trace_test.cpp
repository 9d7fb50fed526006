#include "trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "trace_file.h"

// Each test runs in a process of its own, so the process-wide trace file
// starts closed every time.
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
    for (const std::string &line : tavrel_test::read_lines(path)) EXPECT_TRUE(tavrel_test::has_time_stamp(line)) << line;
    EXPECT_EQ(trace_messages(path),
              (std::vector<std::string>{"SecurityGetRoles8(): entry (alice)", "Exit SecurityLogin8(): rc = 3",
                                        "shows (null)", "100% literal %s %n"}));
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
    trace_open(dir.file("no/such/dir.log").c_str());  // fails: does not count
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

TEST(Trace, ConcurrentWritersProduceOnlyWholeLines) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &path] {
            trace_open(path.c_str());  // racing opens: one file wins
            std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) trace_write("thread %d line %d %s", t, i, body.c_str());
        });
    }
    for (std::thread &thread : threads) thread.join();
    std::vector<std::string> messages = trace_messages(path);
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string &m : messages) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m.c_str(), "thread %d line %d", &t, &i), 2) << m;
        std::string expected = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                               std::string(200, static_cast<char>('a' + t));
        ASSERT_EQ(m, expected);
    }
}

}  // namespace
