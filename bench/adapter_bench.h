/* Loading an adapter for the benchmarks with the host kit (host_kit.h),
 * which also gives its blocks back. */
#pragma once

#include <string>

#include "host_kit.h"

namespace tavrel_bench {

/* Loads the built adapter TAVREL_LIB_DIR/file; prints why and returns false
 * on failure. */
bool load_bench_adapter(const std::string &file, host_kit::AdapterExports *adapter);

/* One whole session of `user` as the host runs it (login, credentials,
 * roles, user info), every block given back; false when a call failed. */
bool run_session(const host_kit::AdapterExports &adapter, const char *user);

/* Line feeds in the file at `path`, or -1 when it cannot be read. */
long count_lines(const std::string &path);

} /* namespace tavrel_bench */
