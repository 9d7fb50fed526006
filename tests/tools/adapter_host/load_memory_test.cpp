/* adapter-host's load mode needs the same memory for a long run as for a
 * short one: ten times the sessions, the peak resident set within 10 %. */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host_fixture.h"

namespace tavrel_test {
namespace {

long peak_kib_for(const std::string &sessions) {
    /* An administrator asking for the gateway login: every call succeeds. */
    ProgramResult result =
        run_host({"-a", "lite", "--param", "administrators=ops", "--json", "load", "ops",
                  "GatewayDataSrc", "--threads", "4", "--requests", sessions});
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    nlohmann::json report = report_of(result);
    EXPECT_EQ(report["load"]["sessions"], std::stoull(sessions));
    return result.max_rss_kib;
}

TEST(LoadMemory, TenTimesTheSessionsInTheSameMemory) {
    long short_run = peak_kib_for("100000");
    long long_run = peak_kib_for("1000000");
    std::printf(
        "peak resident set of adapter-host load: %ld KiB for 100000 sessions, %ld KiB for "
        "1000000\n",
        short_run, long_run);
    ASSERT_GT(short_run, 0);
    EXPECT_LE(long_run, short_run + short_run / 10)
        << "peak resident set: " << short_run << " KiB for 10^5 sessions, " << long_run
        << " KiB for 10^6";
}

} /* namespace */
} /* namespace tavrel_test */
