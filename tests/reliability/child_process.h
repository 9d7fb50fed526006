/* Runs a test's helper program as a child process and waits for it. */
#pragma once

#include <string>
#include <vector>

namespace reliability {

struct ChildRun {
    bool started = false;
    bool exited = false; /* ended by exit (not by a signal) */
    int status = -1;     /* exit status, or the signal number when !exited */
    std::string output;  /* standard output and standard error together */
};

/* Runs `argv` (argv[0] is the program's path) with this process's
 * environment plus `extra_env` ("NAME=value" entries, which win), its
 * output collected in `output_path`. */
ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                   const std::string &output_path);

/* "exit status 3" or "killed by signal 11 (Segmentation fault)". */
std::string describe(const ChildRun &run);

} /* namespace reliability */
