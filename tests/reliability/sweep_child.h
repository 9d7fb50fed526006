/* What an allocation-sweep child program shares with the driver that runs it
 * (alloc_sweep_test.cpp), and the set-up its road uses. The road gives every
 * block back with the host kit's release helpers (host_kit.h).
 *
 * A child runs one host road against one adapter with the nth adapter
 * allocation made to fail, checks that every export answered one of the
 * results its contract gives it, with outputs that match the result, releases
 * every block it was handed, and exits normally so that the sanitizer's leak
 * check runs. Its exit status tells the driver what happened (below); a
 * sanitizer report, a crash or an unexpected status is a fault.
 *
 * Command line of a child: <n> [trace] [decrypt]
 *   n        the allocation to fail (1 = the first); 0 injects nothing
 *   trace    the road's parameters name a trace file
 *   decrypt  the administrator password is configured encrypted (registry
 *            adapter only) */
#pragma once

#include <cstdint>
#include <string>

#include "host_kit.h"

namespace sweep {

/* Exit statuses of a child. */
enum ChildStatus {
    kInjected = 0,    /* the road ran, an allocation failed, every check held */
    kCheckFailed = 1, /* some check did not hold (the reasons are on stderr) */
    kUsage = 2,       /* bad command line or set-up failure */
    kClean = 3        /* the road ran to its end with no failure injected */
};

/* Collects failed checks; each one is written to stderr at once. */
class Checker {
  public:
    void expect(bool ok, const std::string &what);
    bool failed() const { return failures_ > 0; }

  private:
    int failures_ = 0;
};

struct ChildOptions {
    uint64_t fail_at = 0;
    bool trace = false;
    bool decrypt = false;
};

/* Parses the command line; false (after a line on stderr) when it is bad. */
bool parse_child_options(int argc, char **argv, ChildOptions *options);

/* Loads the adapter from the build's library folder; false (after a line on
 * stderr) when it cannot be loaded. */
bool load(const char *file_name, host_kit::AdapterExports *api);

/* Whether `text` is present and equal to `expected`. */
bool text_is(const char *text, const char *expected);

/* Ends the child: kCheckFailed when a check failed, otherwise kInjected or
 * kClean as an injected failure did or did not happen. */
int finish(const Checker &checker);

} /* namespace sweep */
