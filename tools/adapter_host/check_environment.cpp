/* adapter-host check, the environment (check_environment.h).
 *
 * Why a misspelled name fails the check rather than warns: the operator set
 * it to change how the registry is reached (TLS, a CA, a timeout), and the
 * library goes on without it, often in a way that only shows on another
 * host or under load. */
#include "check_environment.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ldap_cache.h"
#include "ldap_connect.h"
#include "spelling.h"

namespace adapter_host {

namespace {

using diagnosis::add;
using diagnosis::Verdict;

// Looks through the environment for settings meant for the libraries and reports those that would
// be ignored or refused. check_environment splits each entry and keeps names with one of the two
// prefixes; a known name may go on to check_value, while an unknown one is compared with the known
// names to find what was meant. trace_folder_fault stands apart: it tests where a trace file would
// be created and returns a text instead of adding a finding.
const char kStep[] = "environment";

std::string upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Compared in capitals so that "znadmin_registry" is caught as well, which the libraries would
// pass over. rfind from position 0 can match only at the very start.
bool has_prefix(const std::string &name) {
    const std::string up = upper(name);
    return up.rfind("ZNADMIN_", 0) == 0 || up.rfind("QRX_", 0) == 0;
}

/* A whole number from `low` to `high`, as the library reads its numbers. */
bool whole_number(const std::string &text, long low, long high) {
    // Without this an empty text would be read as 0 and refused wherever the lowest value is 1.
    if (text.empty()) return true; /* unset: the default */
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older error would otherwise make
    // a good number fail.
    errno = 0;
    const long value = strtol(text.c_str(), &end, 10);
    // "30s" fails because reading stops at the "s", and a number too large for long fails through
    // errno.
    return *end == '\0' && errno == 0 && value >= low && value <= high;
}

void check_value(const std::string &name, const std::string &value, diagnosis::Findings *findings) {
    static const struct {
        const char *name;
        long low;
        long high;
        const char *meaning;
        const char *unit;
    } kNumbers[] = {
        {"ZNADMIN_LDAP_TIMEOUT_MS", 1, vxadmin::directory::kMaxTimeoutMs,
         "the wait for the directory's answers", "milliseconds"},
        {"ZNADMIN_LDAP_RETRY_MS", 0, vxadmin::directory::kMaxRetryMs,
         "how long a server that did not answer rests", "milliseconds"},
        {"ZNADMIN_LDAP_CACHE_SECONDS", 0, vxadmin::directory::kMaxCacheSeconds,
         "how long the directory's answers are kept", "seconds"},
    };
    for (const auto &number : kNumbers) {
        // Skips both other names and good values, so what follows runs only for a bad number.
        // ZNADMIN_LDAP_TIMEOUT_MS=0 is refused, its range starting at 1, while
        // ZNADMIN_LDAP_RETRY_MS=0 passes.
        if (name != number.name || whole_number(value, number.low, number.high)) continue;
        add(findings, Verdict::kFail, kStep,
            name + "='" + value + "' is not a number of " + number.unit + " from " +
                std::to_string(number.low) + " to " + std::to_string(number.high) + " (" +
                number.meaning + "): the registry library refuses every context",
            "set " + name + " to a whole number of " + number.unit +
                ", or unset it for the default");
        return;
    }
    // Values such as "yes" or "true" look like on but would count as off, so they are reported;
    // "0" is accepted as a plain off.
    if ((name == "ZNADMIN_LDAP_STARTTLS" || name == "ZNADMIN_LDAP_ALLOW_PLAIN") && !value.empty() &&
        value != "1" && value != "0") {
        add(findings, Verdict::kFail, kStep,
            name + "='" + value + "' reads as off: only '1' turns it on",
            "set " + name + "=1 to turn it on, or unset it");
        return;
    }
    // Compared in capitals, so "gssapi" is accepted too.
    if (name == "ZNADMIN_LDAP_SASL_MECH" && !value.empty() && upper(value) != "GSSAPI" &&
        upper(value) != "EXTERNAL") {
        add(findings, Verdict::kFail, kStep,
            name + "='" + value +
                "' is neither GSSAPI nor EXTERNAL: the registry library refuses every context",
            "set " + name + " to GSSAPI or EXTERNAL, or unset it to bind with the password");
        return;
    }
    // Tested with the account running this check, and only for being readable; the content of the
    // file is not looked at.
    if (name == "ZNADMIN_LDAP_CA" && !value.empty() && access(value.c_str(), R_OK) != 0) {
        add(findings, Verdict::kFail, kStep,
            name + " names " + value + ", which cannot be read: " + std::strerror(errno),
            "set " + name + " to the CA certificate file (PEM) the host's account can read");
    }
}

/* Is `name` set in `environment`? */
bool is_set(const char *const *environment, const std::string &name) {
    for (const char *const *entry = environment; *entry != nullptr; ++entry) {
        // The "=" has to follow directly, or ZNADMIN_LDAP_CA would be found in
        // "ZNADMIN_LDAP_CACHE_SECONDS=30". A variable set to an empty value counts as set.
        if (strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

} /* namespace */

const std::vector<std::string> &known_environment_names() {
    // The list both recognises exact names and supplies the candidates for a misspelling. A
    // variable the libraries start to read has to be added here, or it is reported as one they do
    // not read.
    static const std::vector<std::string> names = {
        "ZNADMIN_REGISTRY",         "ZNADMIN_LDAP_CONFIG",      "ZNADMIN_LDAP_CA",
        "ZNADMIN_LDAP_STARTTLS",    "ZNADMIN_LDAP_ALLOW_PLAIN", "ZNADMIN_LDAP_TIMEOUT_MS",
        "ZNADMIN_LDAP_RETRY_MS",    "ZNADMIN_LDAP_SASL_MECH",   "ZNADMIN_LDAP_CACHE_SECONDS",
        "ZNADMIN_HASH_COST",        "ZNADMIN_SNAPSHOT_MS",      "ZNADMIN_SQLITE_READ_LOCK",
        "ZNADMIN_SQLITE_MEMSTATUS", "ZNADMIN_SQLITE_SPIN",      "QRX_HOME",
    };
    return names;
}

std::string trace_folder_fault(const std::string &path) {
    struct stat info;
    // lstat looks at a link itself, so even a link that leads nowhere counts as present and ends
    // the check here.
    if (lstat(path.c_str(), &info) == 0) return std::string(); /* the trace's own rule */
    const size_t slash = path.find_last_of('/');
    // "trace.log" gives ".", "/trace.log" gives "/" and "/var/log/t.log" gives "/var/log". The
    // root needs its own case because cutting at position 0 would leave an empty name.
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    if (stat(folder.c_str(), &info) != 0) {
        // Kept at once, since building the text below may change errno.
        const int error = errno;
        return "is in the folder " + folder +
               (error == ENOENT ? std::string(", which does not exist")
                                : ", which cannot be reached: " + std::string(strerror(error)));
    }
    if (!S_ISDIR(info.st_mode)) return "is in " + folder + ", which is not a folder";
    // Creating a file takes both rights on the folder: write to add the entry and execute to reach
    // it.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return "is in the folder " + folder +
               ", which this account cannot write: " + std::string(strerror(errno));
    }
    return std::string();
}

void check_environment(const char *const *environment, bool directory,
                       diagnosis::Findings *findings) {
    const std::vector<std::string> &known = known_environment_names();
    // A null environment is treated as an empty one.
    for (const char *const *entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const char *equals = strchr(*entry, '=');
        if (equals == nullptr) continue;
        const std::string name(*entry, static_cast<size_t>(equals - *entry));
        const std::string value(equals + 1);
        if (!has_prefix(name)) continue;
        if (std::find(known.begin(), known.end(), name) != known.end()) {
            // Values are judged only when the caller says a directory is in use; the spelling of
            // the names is checked in either case.
            if (directory) check_value(name, value, findings);
            continue;
        }
        /* Capitals count: the libraries read the names exactly. */
        const bool capitals = std::find(known.begin(), known.end(), upper(name)) != known.end();
        // The exact name has already been ruled out, so a match in capitals means that only the
        // case differs. Otherwise the nearest known name is sought, and an empty result means none
        // is close.
        const std::string near =
            capitals ? upper(name) : diagnosis::near_known_name(upper(name), known);
        if (capitals) {
            add(findings, Verdict::kFail, kStep,
                name + " is not read: the libraries read " + near + ", in capitals",
                "rename it to " + near + " in the host's environment");
        } else if (!near.empty()) {
            // Whether the intended name is also set is added to the message: if it is unset, the
            // setting has no effect at all.
            add(findings, Verdict::kFail, kStep,
                name + " is not a variable the libraries read; it looks like a misspelling of " +
                    near + (is_set(environment, near) ? "" : ", which is unset"),
                "rename it to " + near + " in the host's environment");
        } else {
            // Nothing known resembles the name, so it may belong to another program and is only
            // noted.
            add(findings, Verdict::kNote, kStep,
                name + " is not a variable the libraries read, and is ignored");
        }
    }
}

} /* namespace adapter_host */
