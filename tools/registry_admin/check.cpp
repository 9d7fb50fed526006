/*
 * registry-admin check: looks the registry file over and prints each
 * problem on a line of its own to standard output:
 *  - the file's mode, and that of its -wal and -shm companions when they
 *    exist: group or others may read or write them (they hold stored
 *    passwords as given);
 *  - SQLite's integrity check, a schema that is not the registry's (a table,
 *    column, constraint or index missing, changed or added), rows whose
 *    owner is gone and an old format (regstore_check). A file that holds a
 *    trigger or view is not opened at all; the open's message, printed as
 *    the problem, names them.
 * Exit status 0 only when there is no problem ("ok" is printed), 1 when
 * there is one or the file cannot be opened. Opening the file with write
 * access brings an old format up to date, as every writer does.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "command_support.h"
#include "commands.h"
#include "registry_store.h"

namespace registry_admin {
namespace {

/* Counts a problem of the file's mode; an absent companion is none. */
void check_mode(const std::string &path, bool must_exist, size_t *problems) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (must_exist || errno != ENOENT) {
            printf("%s: cannot read its mode: %s\n", path.c_str(), strerror(errno));
            ++*problems;
        }
        return;
    }
    if ((st.st_mode & 077) != 0) {
        printf(
            "%s: group or others may read or write it (mode %04o); it holds stored passwords: "
            "chmod 600 %s\n",
            path.c_str(), static_cast<unsigned>(st.st_mode & 07777), path.c_str());
        ++*problems;
    }
}

void print_problem(void *context, const char *problem) {
    printf("%s: %s\n", static_cast<const char *>(context), problem);
}

} /* namespace */

int check_registry(const Request &request) {
    const std::string path = registry_file(request);
    if (path.empty()) return kExitFailed;
    size_t problems = 0;
    check_mode(path, true, &problems);
    if (problems != 0) {
        /* No file (or none we may look at): nothing more to check. */
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return kExitFailed;
    }
    check_mode(path + "-wal", false, &problems);
    check_mode(path + "-shm", false, &problems);

    regstore *store = nullptr;
    char *error = nullptr;
    int status = regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, &error);
    if (status == REGSTORE_OK) {
        size_t found = 0;
        status =
            regstore_check(store, print_problem, const_cast<char *>(path.c_str()), &found, &error);
        problems += found;
        regstore_close(store);
    }
    if (status != REGSTORE_OK) {
        printf("%s: %s\n", path.c_str(), error != nullptr ? error : regstore_status_name(status));
        free(error);
        return kExitFailed;
    }
    if (problems != 0) return kExitFailed;
    printf("%s: ok\n", path.c_str());
    return kExitOk;
}

} /* namespace registry_admin */
