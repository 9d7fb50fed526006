#include "adapter_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace adapter_host {

namespace {

/* The folder this program lives in, from /proc/self/exe; empty if unknown. */
std::string program_folder() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::string();
    std::string path(buffer, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} /* namespace */

std::string resolve_adapter_path(const std::string &name_or_path) {
    const char *file = nullptr;
    if (name_or_path == "tavrel") file = "libTavrel.so";
    if (name_or_path == "lite") file = "libTavrelLite.so";
    if (file == nullptr) return name_or_path;
    std::string folder = program_folder();
    if (folder.empty()) return file;
    /* A build keeps the adapters in ../lib, an installed tree in its own
     * library folder (cmake/TavrelInstall.cmake); the first that exists is
     * taken. */
    const std::string candidates[] = {folder + "/../lib/" + file,
                                      folder + "/../" TAVREL_INSTALL_LIBDIR "/" + file};
    for (const std::string &path : candidates) {
        /* Shown in reports, so without the "bin/.." detour. */
        char *canonical = realpath(path.c_str(), nullptr);
        if (canonical == nullptr) continue;
        std::string result(canonical);
        free(canonical);
        return result;
    }
    return candidates[0];
}

} /* namespace adapter_host */
