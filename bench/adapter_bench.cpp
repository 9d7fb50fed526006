#include "adapter_bench.h"

#include <cstdio>

namespace tavrel_bench {

bool load_bench_adapter(const std::string &file, host_kit::AdapterExports *adapter) {
    std::string error;
    if (host_kit::load_adapter(std::string(TAVREL_LIB_DIR) + "/" + file, adapter, &error))
        return true;
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
}

} /* namespace tavrel_bench */
