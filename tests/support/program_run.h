/* Running a built program as a child process with chosen standard input and
 * extra environment, capturing its output and how it ended. */
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tavrel_test {

struct ProgramResult {
    bool started = false; /* posix_spawn succeeded */
    bool exited = false;  /* ended through exit (not a signal) */
    int exit_status = -1; /* when exited */
    int signal = 0;       /* when killed by a signal */
    long max_rss_kib = 0; /* the child's peak resident set, in KiB */
    std::string out;      /* standard output */
    std::string err;      /* standard error */
};

/* Longest a run may take: a program still running then is killed with SIGKILL
 * (the result shows signal 9). */
constexpr std::chrono::seconds kProgramDeadline{120};

/* Runs `program` with `args` (argv[1..]), feeding `input` on standard input
 * and adding `environment` to the inherited environment (same names replaced). */
ProgramResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &input = std::string(),
                          const std::map<std::string, std::string> &environment = {});

} /* namespace tavrel_test */
