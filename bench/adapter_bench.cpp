/*
 * Lets a benchmark load an adapter's exports, drive one session through them and count the line
 * feeds in a file.
 */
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

bool run_session(const host_kit::AdapterExports &adapter, const char *name) {
    AdapterUser *user = nullptr;
    char *error = nullptr;
    int32_t rc = adapter.Login(name, nullptr, nullptr, &user, &error);
    // The message is given back after every call, failed or not, before `error` is handed to the
    // next one.
    host_kit::release_message(adapter, &error);
    AdapterCredential *credential = nullptr;
    // rc keeps the first failure: if Login fails, the three later calls are skipped, while the
    // releases still run on pointers left null.
    if (rc == RC_OK) rc = adapter.GetCredentials(user, "ServerDataSrc", &credential, &error);
    host_kit::release_credential(adapter, credential);
    host_kit::release_message(adapter, &error);
    char **roles = nullptr;
    if (rc == RC_OK) rc = adapter.GetRoles(user, &roles, &error);
    host_kit::release_roles(adapter, roles);
    host_kit::release_message(adapter, &error);
    AdapterUserInfo *info = nullptr;
    if (rc == RC_OK) rc = adapter.GetUserInfo(user, nullptr, &info, &error);
    host_kit::release_user_info(adapter, info);
    host_kit::release_message(adapter, &error);
    // The user goes last, because the three calls above take it as their argument.
    host_kit::release_user(adapter, user);
    return rc == RC_OK;
}

long count_lines(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return -1;
    long lines = 0;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        // An unfinished last line is not counted: "a\nb" gives 1.
        for (size_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
    }
    std::fclose(file);
    return lines;
}

} /* namespace tavrel_bench */
