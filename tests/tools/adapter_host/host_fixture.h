/* Shared helpers for the adapter-host tests: run the built tool, read its
 * JSON report, write parameter files. */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "program_run.h"
#include "temp_dir.h"

namespace tavrel_test {

inline ProgramResult run_host(const std::vector<std::string> &args, const std::string &input = "",
                              const std::map<std::string, std::string> &environment = {}) {
    return run_program(ADAPTER_HOST_PROGRAM, args, input, environment);
}

/* The report on standard output; a failed expectation when it is not JSON. */
inline nlohmann::json report_of(const ProgramResult &result) {
    nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << "not JSON: " << result.out << result.err;
    return report;
}

/* The exports of the report's steps, in order. */
inline std::vector<std::string> exports_of(const nlohmann::json &report) {
    std::vector<std::string> names;
    if (!report.contains("steps")) return names;
    for (const auto &step : report["steps"]) names.push_back(step["export"].get<std::string>());
    return names;
}

/* Writes a parameter file with the given mode and returns its path. */
inline std::string write_params(const TempDir &dir, const std::string &name,
                                const std::string &content, mode_t mode = 0600) {
    std::string path = dir.file(name);
    EXPECT_TRUE(write_file(path, content));
    chmod(path.c_str(), mode);
    return path;
}

/* A finished process that did not crash: exit through exit(), not a signal. */
#define EXPECT_CLEAN_EXIT(result, status)                                              \
    do {                                                                               \
        ASSERT_TRUE((result).started);                                                 \
        ASSERT_TRUE((result).exited) << "killed by signal " << (result).signal << "\n" \
                                     << (result).err;                                  \
        EXPECT_EQ((result).exit_status, (status)) << (result).out << (result).err;     \
    } while (0)

} /* namespace tavrel_test */
