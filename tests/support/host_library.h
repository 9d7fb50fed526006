/* The built adapters for end-to-end tests, loaded with the host kit
 * (host_kit.h) as the host loads them. */
#pragma once

#include <string>

#include "host_kit.h"

namespace tavrel_test {

/* Full path of a built library in the build's library folder, e.g.
 * library_path("libTavrelLite.so"). */
std::string library_path(const std::string &file_name);

/* Loads the built adapter `file_name`, or records a test failure and returns
 * an empty table (handle null). */
host_kit::AdapterExports load_adapter_or_die(const std::string &file_name);

} /* namespace tavrel_test */
