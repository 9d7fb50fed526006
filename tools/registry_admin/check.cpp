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
 * there is one or the file cannot be opened. With --json the same findings
 * are one JSON document instead: {"file":PATH,"ok":BOOL,"problems":[LINE...]},
 * each LINE the text the plain output prints. Opening the file with write
 * access brings an old format up to date, as every writer does.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"
#include "listing.h"
#include "registry_store.h"

namespace registry_admin {
namespace {

/* The findings so far, each a line of the plain output without its line
 * feed, and the file they are about. */
struct Findings {
    std::string path;
    std::vector<std::string> problems;
};

/* Notes a problem of the file's mode; an absent companion is none. */
void check_mode(const std::string &path, bool must_exist, Findings *findings) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (must_exist || errno != ENOENT) {
            findings->problems.push_back(path + ": cannot read its mode: " + strerror(errno));
        }
        return;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        findings->problems.push_back(path + ": group or others may read or write it (mode " + mode +
                                     "); it holds stored passwords: chmod 600 " + path);
    }
}

void note_problem(void *context, const char *problem) {
    Findings *findings = static_cast<Findings *>(context);
    findings->problems.push_back(findings->path + ": " + problem);
}

/* Prints the findings as lines ("ok" when there are none) or as one JSON
 * document; returns the exit status. */
int report(const Request &request, const Findings &findings) {
    const bool ok = findings.problems.empty();
    if (request.json) {
        std::string out = "{\"file\":" + json_string(findings.path.c_str()) +
                          ",\"ok\":" + (ok ? "true" : "false") + ",\"problems\":[";
        for (size_t i = 0; i < findings.problems.size(); ++i) {
            if (i > 0) out += ',';
            out += json_string(findings.problems[i].c_str());
        }
        printf("%s]}\n", out.c_str());
    } else if (ok) {
        printf("%s: ok\n", findings.path.c_str());
    } else {
        for (const std::string &problem : findings.problems) printf("%s\n", problem.c_str());
    }
    return ok ? kExitOk : kExitFailed;
}

} /* namespace */

int check_registry(const Request &request) {
    Findings findings;
    findings.path = registry_file(request);
    const std::string &path = findings.path;
    if (path.empty()) return kExitFailed;
    check_mode(path, true, &findings);
    if (!findings.problems.empty()) {
        /* No file (or none we may look at): nothing more to check. */
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return report(request, findings);
    }
    check_mode(path + "-wal", false, &findings);
    check_mode(path + "-shm", false, &findings);

    regstore *store = nullptr;
    char *error = nullptr;
    int status = regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, &error);
    if (status == REGSTORE_OK) {
        size_t found = 0;
        status = regstore_check(store, note_problem, &findings, &found, &error);
        regstore_close(store);
    }
    if (status != REGSTORE_OK) {
        findings.problems.push_back(path + ": " +
                                    (error != nullptr ? error : regstore_status_name(status)));
        free(error);
    }
    return report(request, findings);
}

} /* namespace registry_admin */
