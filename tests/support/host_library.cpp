/*
 * Joins file names to the folder fixed by TAVREL_LIB_DIR and loads adapters from there; a load
 * error becomes a non-fatal test failure, so the caller still receives the table.
 */
#include "host_library.h"

#include <gtest/gtest.h>

namespace tavrel_test {

std::string library_path(const std::string &file_name) {
    return std::string(TAVREL_LIB_DIR) + "/" + file_name;
}

host_kit::AdapterExports load_adapter_or_die(const std::string &file_name) {
    host_kit::AdapterExports exports;
    std::string error;
    if (!host_kit::load_adapter(library_path(file_name), &exports, &error)) ADD_FAILURE() << error;
    return exports;
}

} /* namespace tavrel_test */
