/* Loading an adapter for the benchmarks with the host kit (host_kit.h),
 * which also gives its blocks back. */
#pragma once

#include <string>

#include "host_kit.h"

namespace tavrel_bench {

/* Loads the built adapter TAVREL_LIB_DIR/file; prints why and returns false
 * on failure. */
bool load_bench_adapter(const std::string &file, host_kit::AdapterExports *adapter);

} /* namespace tavrel_bench */
