/*
 * Makes a uniquely named folder under TMPDIR, or /tmp when that is unset, and deletes it on
 * destruction; an empty path_ marks a folder that could not be made.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tavrel_test {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tavrel-test-XXXXXX";
    char *made = mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // Taking an error code keeps remove_all from reporting a failure by exception out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

} /* namespace tavrel_test */
