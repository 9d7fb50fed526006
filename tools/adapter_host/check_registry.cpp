/* adapter-host check, the steps of the registry adapter: the required
 * settings, the registry location (and for a directory its kind and the
 * mapping, check_directory_kind.h), QRX_HOME, the key file, the decryption,
 * the administrator's login to the registry, the domain and the user.
 *
 * The adapter's own lines tell what it did ("Decrypt Password is enabled.",
 * "QRX_HOME_PATH = NULL", "context pool created.", the registry's message
 * when a context could not be made); the check adds what the adapter cannot
 * see: the environment the platform libraries read and the files' modes. */
#include <ctype.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "check_directory_kind.h"
#include "check_servers.h"
#include "check_state.h"
#include "host_road.h"
#include "password_diagnosis.h"
#include "storage.h"

namespace adapter_host {

namespace {

using diagnosis::add;
using diagnosis::Verdict;

// Turns one login that run_check has already made into findings on the registry adapter.
// check_registry_adapter starts with the settings, then judges the registry location, the
// directory, the decryption, the administrator, the domain and the user, taking its evidence from
// the settings, the environment, the files and the adapter's trace. Every step appends to the same
// findings list, and the later steps depend on the earlier ones: a refused login is traced back to
// the first fault already named, and becomes a note instead of a second failure. Moving a step
// therefore changes how the ones after it are worded and counted.
const char kSettingsStep[] = "settings";
const char kRegistryStep[] = "registry location";
const char kQrxStep[] = "QRX_HOME";
const char kKeyStep[] = "key file";
const char kAdminStep[] = "administrator";
const char kDomainStep[] = "domain";
const char kUserStep[] = "login";

// A setting given as "name=" counts as missing. With duplicates the last one decides, since
// param_value returns that one, so "domain=a" followed by "domain=" is not present.
bool present(const CheckState &state, const char *name) {
    const std::string *value = param_value(state, name);
    return value != nullptr && !value->empty();
}

// Declared ahead because the wrapper below calls it. The wrapper turns the findings of its many
// early returns into one answer, so that check_location needs no result of its own.
void check_location(bool reached, DirectoryProbe *probe, diagnosis::Findings *findings);

/* Returns false when it found the location at fault. */
bool check_registry_location(bool reached, DirectoryProbe *probe, diagnosis::Findings *findings) {
    // The list already holds findings of earlier steps, so only the entries from this index on
    // belong to the location. An index is kept rather than an iterator because appending may move
    // the vector's storage.
    const size_t before = findings->size();
    check_location(reached, probe, findings);
    for (size_t i = before; i < findings->size(); ++i) {
        // Notes and warnings leave the location usable; a single failure is enough to blame it for
        // a later refusal.
        if ((*findings)[i].verdict == Verdict::kFail) return false;
    }
    return true;
}

// Goes from the coarsest fault to the finest and stops at the first: variable unset, path missing,
// wrong kind of file, no access, too open a mode. For a directory check_servers takes over and
// receives the probe, which the branches for a plain file do not touch.
void check_location(bool reached, DirectoryProbe *probe, diagnosis::Findings *findings) {
    const char *location = getenv("ZNADMIN_REGISTRY");
    if (location == nullptr || location[0] == '\0') {
        // A pool that was made proves that the library found a registry, so the missing variable
        // is then worth a note and not a failure.
        if (reached) {
            add(findings, Verdict::kNote, kRegistryStep,
                "ZNADMIN_REGISTRY is not set, yet the registry library found its registry");
        } else {
            add(findings, Verdict::kFail, kRegistryStep,
                "ZNADMIN_REGISTRY is not set: libvxadminapi.so finds the registry through it",
                "set ZNADMIN_REGISTRY in the host's environment to the registry file, or to "
                "an ldap:// or ldaps:// URL");
        }
        return;
    }
    const std::string value = location;
    if (vxadmin::storage_is_directory(location)) {
        check_servers(location, probe, findings);
        return;
    }
    struct stat info;
    if (stat(location, &info) != 0) {
        // Kept at once, because building the message allocates and calls other functions that may
        // change errno.
        const int error = errno;
        add(findings, Verdict::kFail, kRegistryStep,
            "ZNADMIN_REGISTRY names " + value +
                (error == ENOENT
                     ? std::string(", which does not exist")
                     : ", which cannot be reached: " + std::string(std::strerror(error))),
            "set ZNADMIN_REGISTRY to the registry file (registry-admin makes one)");
        return;
    }
    // stat follows symbolic links, so a link to a regular file passes, while a folder, a socket or
    // a device stops here.
    if (!S_ISREG(info.st_mode)) {
        add(findings, Verdict::kFail, kRegistryStep,
            "ZNADMIN_REGISTRY names " + value + ", which is not a regular file",
            "set ZNADMIN_REGISTRY to the registry file itself");
        return;
    }
    const unsigned mode = static_cast<unsigned>(info.st_mode);
    // access asks for the real user of this process, which is why the advice is to run the check
    // as the host's account. Both rights are asked for together, so a file that is merely readable
    // fails too.
    if (access(location, R_OK | W_OK) != 0) {
        add(findings, Verdict::kFail, kRegistryStep,
            "this account cannot read and write the registry file " + value + ": " +
                std::strerror(errno),
            "run the check as the host's account, and give that account read and write access");
    } else if ((mode & S_IRWXO) != 0) {
        // Any permission bit for others leads here: mode 0644 & 0007 is 4 and fails, while 0660 &
        // 0007 is 0 and passes, which is why the advice allows 660.
        add(findings, Verdict::kFail, kRegistryStep,
            "others can read the registry file " + value + " (mode " + diagnosis::mode_text(mode) +
                "): it holds the users' stored logins",
            "chmod 600 " + value + " (or 660 with the host's group)");
    } else {
        add(findings, Verdict::kOk, kRegistryStep,
            "ZNADMIN_REGISTRY names the file " + value + ", mode " + diagnosis::mode_text(mode));
    }
}

/* The adapter starts its cryptographic library from QRX_HOME. Returns
 * false when it could not, and so fell back to the placeholder password. */
bool check_qrx_home(const CheckState &state, diagnosis::Findings *findings) {
    // Two sources are joined: the environment as this process sees it and the adapter's own trace
    // line. Either one is enough, and the return keeps a null home from reaching stat below.
    const char *home = getenv("QRX_HOME");
    if (home == nullptr || trace_line(state, "QRX_HOME_PATH = NULL") != nullptr) {
        add(findings, Verdict::kFail, kQrxStep,
            "QRX_HOME is not set: the adapter cannot start its cryptographic library, so it "
            "logs in to the registry with the placeholder password instead of the decrypted one",
            "set QRX_HOME in the host's environment to the folder of the cryptographic library");
        return false;
    }
    struct stat info;
    if (stat(home, &info) != 0) {
        const int error = errno;
        add(findings, Verdict::kFail, kQrxStep,
            std::string(error == ENOENT ? "QRX_HOME names a folder that does not exist: "
                                        : "QRX_HOME names a folder that cannot be reached: ") +
                home + ": the adapter falls back to the placeholder password",
            "create the folder, or set QRX_HOME to the folder of the cryptographic library");
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        add(findings, Verdict::kFail, kQrxStep,
            std::string("QRX_HOME names ") + home +
                ", which is not a folder: the adapter falls back to the placeholder password",
            "set QRX_HOME to the folder of the cryptographic library");
        return false;
    }
    // Asked last, so that a missing folder or a path that is no folder gets its own plainer
    // finding before this general failure to start.
    if (trace_line(state, "QRX Init Error") != nullptr) {
        add(findings, Verdict::kFail, kQrxStep,
            std::string("the cryptographic library could not start from QRX_HOME=") + home +
                ": the adapter falls back to the placeholder password",
            "let the host's account use that folder, or point QRX_HOME at the right one");
        return false;
    }
    add(findings, Verdict::kOk, kQrxStep, std::string("QRX_HOME names the folder ") + home);
    return true;
}

/* The key file and the ciphertext. True when the password decrypts. */
bool check_decryption(const CheckState &state, diagnosis::Findings *findings) {
    // Works through the key setting, the key file and the ciphertext in that order, and stops at
    // the first that fails, since each needs the one before it.
    const std::string *key_path = param_value(state, "keylocation");
    if (key_path == nullptr || key_path->empty() ||
        trace_line(state, "Key location NOT found") != nullptr) {
        add(findings, Verdict::kFail, kKeyStep,
            "keylocation is not set: the adapter cannot decrypt adminpassword (the login answers "
            "19)",
            "add keylocation=PATH of the key file to " + state.params_file);
        return false;
    }
    tavrel_password::Key key;
    // diagnose_key_file is handed the findings, so a failure returns without adding another one
    // here.
    if (!diagnosis::diagnose_key_file(*key_path, &key, findings)) return false;
    // The check has read the key file itself by now, yet the adapter may have met something else
    // at the same path. Its complaint in the trace therefore overrules the check's own success.
    for (const char *line :
         {"Cannot Read Key File", "Key File is empty", "Key in Key File is too short"}) {
        if (trace_line(state, line) != nullptr) {
            add(findings, Verdict::kFail, kKeyStep,
                std::string("the adapter reports: ") + line + " (" + *key_path + ")",
                "make sure the host's account reads the same file the check reads");
            return false;
        }
    }
    const std::string *text = param_value(state, "adminpassword");
    // No finding is needed: the loop over the required settings in check_registry_adapter has
    // already reported a missing adminpassword.
    if (text == nullptr) return false;
    return diagnosis::diagnose_ciphertext(key, text->data(), text->size(), findings);
}

/* A fault that keeps the login from succeeding has been named already (the
 * parameter file's mode does not). */
bool cause_named(const diagnosis::Findings &findings) {
    // Decides whether a failed login still needs a failure of its own. The step name is compared
    // as text and must stay equal to kFileStep in check_run.cpp. The one failure of that step that
    // gets this far is the one about the mode, because run_check ends early on the others.
    for (const diagnosis::Finding &finding : findings) {
        if (finding.verdict == Verdict::kFail && finding.step != "parameter file") return true;
    }
    return false;
}

const char *status_word(int32_t status) {
    return status == ACCOUNT_ACTIVE      ? "active"
           : status == ACCOUNT_SUSPENDED ? "suspended"
                                         : "unknown";
}

} /* namespace */

/* The adapter reads its integer settings like atoi: optional blanks and a
 * sign, then the digits up to the first other character, so "TRUE" reads as
 * 0 and "5 contexts" as 5, without a word from the adapter. The behaviour
 * stays; the check says what a value that is not wholly a number reads as.
 * A count with no number at all, or a negative pool size, is a failure:
 * "contextpoolsize=abc" silently gives the default pool of 5, and a negative
 * size makes pool creation fail. Returns false after a failure. */
bool check_integer_settings(const CheckState &state, diagnosis::Findings *findings) {
    // The flag column separates switches from counts. A switch with no digits still has a meaning,
    // off, and gets a warning; a count with no digits fails the step.
    static const struct {
        const char *name;
        bool flag; /* on when non-zero */
    } kIntegers[] = {
        {"decryptadminpassword", true}, {"striproleprefix", true},  {"disablechangepassword", true},
        {"disablesetuserinfo", true},   {"contextpoolsize", false}, {"vxmgrretrytimeout", false},
    };
    bool usable = true;
    for (const auto &setting : kIntegers) {
        const std::string *value = param_value(state, setting.name);
        // An absent setting is left to the adapter's default and draws no finding.
        if (value == nullptr) continue;
        // The scan walks the text as atoi does, to learn where atoi stops, which its result alone
        // does not tell.
        size_t at = 0;
        while (at < value->size() && isspace(static_cast<unsigned char>((*value)[at]))) ++at;
        if (at < value->size() && ((*value)[at] == '+' || (*value)[at] == '-')) ++at;
        // Marks where the digits should begin. If the position has not moved past it after the
        // next loop, the value holds no number.
        const size_t digits = at;
        while (at < value->size() && isdigit(static_cast<unsigned char>((*value)[at]))) ++at;
        const int read = atoi(value->c_str());
        const bool pool = strcmp(setting.name, "contextpoolsize") == 0;
        // Tested before the check for a whole number, since "-5" is one and would otherwise be
        // accepted. A negative vxmgrretrytimeout is not caught here.
        if (pool && read < 0) {
            add(findings, Verdict::kFail, kSettingsStep,
                "contextpoolsize=" + *value +
                    " is negative: the pool reads it as a size above 2147483647, and its "
                    "creation fails",
                "write contextpoolsize as a whole number of contexts, such as 5");
            usable = false;
            continue;
        }
        // Wholly a number: for "5" the scan ends at 1, past the start 0 and equal to the size 1.
        // "5 contexts" also stops at 1, but its size is 10, so it goes on to the warning; a
        // trailing blank has the same effect.
        if (at > digits && at == value->size()) continue;
        // Takes the counts without a digit, the empty value among them: for "abc" the scan stays
        // at 0, where the digits should begin.
        if (!setting.flag && at == digits) {
            add(findings, Verdict::kFail, kSettingsStep,
                std::string(setting.name) + "=" + *value + " is not a number: the adapter reads 0" +
                    (pool ? ", and so makes the default pool of 5 contexts" : "") +
                    ", without a word",
                std::string("write ") + setting.name + " as a whole number, or remove it");
            usable = false;
            continue;
        }
        std::string reads = std::to_string(read);
        if (setting.flag) reads += read != 0 ? ", i.e. on" : ", i.e. off";
        // Reached by a value such as "0x10", which reads as 0 because the scan stops at the x. A
        // plain "0" was accepted above and is not remarked on.
        if (pool && read == 0) reads += ", which gives the default pool of 5 contexts";
        add(findings, Verdict::kWarn, kSettingsStep,
            std::string(setting.name) + "=" + *value + " reads as " + reads +
                ": the adapter reads a number and stops at the first character that is not a "
                "digit",
            setting.flag ? std::string("write ") + setting.name + "=1 for on or " + setting.name +
                               "=0 for off"
                         : std::string("write ") + setting.name + " as a whole number");
    }
    return usable;
}

/* The administrator's password as the adapter gives it to the registry:
 * the setting itself, or its decryption under the key file. False when
 * there is none to give. */
bool admin_password(const CheckState &state, bool decrypt_on, tavrel_password::Password *out) {
    // Repeats quietly what the adapter does, so that check_registry_adapter can bind to the
    // directory itself. With decryption on, the key error and warning are dropped here because
    // check_decryption has already reported on the key.
    const std::string *text = param_value(state, "adminpassword");
    if (text == nullptr || text->empty()) return false;
    if (!decrypt_on) {
        // The password must be strictly shorter than the buffer; one that would fill it to the
        // last byte is refused, not cut short.
        if (text->size() >= sizeof out->bytes) return false;
        // Only the characters are copied and no end mark is written, so readers must go by size,
        // as the call of check_mapping_bases does.
        memcpy(out->bytes, text->data(), text->size());
        out->size = text->size();
        return true;
    }
    const std::string *key_path = param_value(state, "keylocation");
    if (key_path == nullptr) return false;
    tavrel_password::Key key;
    std::string error;
    std::string warning;
    return tavrel_password::read_key_file(*key_path, &key, &error, &warning) &&
           diagnosis::decrypt_hex_password(key, text->data(), text->size(), out);
}

// Lets a later step blame an earlier one by name. Warnings and notes do not count, and the name
// must match the step's text exactly.
bool step_failed(const diagnosis::Findings &findings, const char *step) {
    for (const diagnosis::Finding &finding : findings) {
        if (finding.verdict == Verdict::kFail && finding.step == step) return true;
    }
    return false;
}

// Expects run_check to have filled in the settings, the trace, the login's result and the record.
// Evidence comes first, then the verdicts on administrator, domain and user, and last
// login_would_succeed, which run_check uses for the report and the exit code.
void check_registry_adapter(CheckState *state) {
    diagnosis::Findings *findings = &state->findings;
    const bool values_ok = check_integer_settings(*state, findings);
    bool settings_ok = true;
    // The loop does not stop at the first gap, so one run names each of the three settings that is
    // missing.
    for (const char *name : {"adminname", "adminpassword", "domain"}) {
        if (!present(*state, name)) {
            add(findings, Verdict::kFail, kSettingsStep,
                std::string("the required setting ") + name + " is missing or empty",
                std::string("add ") + name + "=... to " + state->params_file);
            settings_ok = false;
        }
    }
    if (settings_ok) {
        add(findings, Verdict::kOk, kSettingsStep, "adminname, adminpassword and domain are set");
    }

    // The trace is the direct evidence. Without it the login's answer has to do: both success and
    // an unknown user mean that the registry was asked and replied, which takes a working pool.
    const bool pool_created = state->traced
                                  ? trace_line(*state, "context pool created.") != nullptr
                                  : state->login_rc == RC_OK || state->login_rc == RC_UNKNOWN_USER;
    DirectoryProbe probe;
    const bool location_ok = check_registry_location(pool_created, &probe, findings);
    /* A directory: which server it is, whether the mapping fits it, and
     * whether the base DN is the server's. */
    const char *location = getenv("ZNADMIN_REGISTRY");
    const bool on_directory = location != nullptr && vxadmin::storage_is_directory(location);
    // Stays true for a registry file, which has no mapping, so the branch that blames the mapping
    // is then passed over.
    bool mapping_ok = true;
    if (on_directory) {
        mapping_ok = check_directory_kind(probe, findings);
        check_base_dn(&probe, findings);
    }

    const std::string *decrypt = param_value(*state, "decryptadminpassword");
    // Without a trace the value is read with atoi, the way check_integer_settings describes: "1"
    // is on, while "TRUE" reads as 0 and is off.
    const bool decrypt_on = state->traced
                                ? trace_line(*state, "Decrypt Password is enabled.") != nullptr
                                : decrypt != nullptr && atoi(decrypt->c_str()) != 0;
    bool crypto_started = true;
    bool decrypted = true;
    if (decrypt_on) {
        // Both checks run even when the first fails, so a bad QRX_HOME and a bad key file show up
        // in the same report.
        crypto_started = check_qrx_home(*state, findings);
        decrypted = check_decryption(*state, findings);
    }

    const std::string admin = present(*state, "adminname") ? *param_value(*state, "adminname") : "";
    const std::string domain = present(*state, "domain") ? *param_value(*state, "domain") : "";
    std::string refusal;
    const std::string *failed_line = nullptr;
    // The registry's message stands on the line after the marker line, hence i + 1. Writing the
    // bound as i + 1 < size also keeps an empty trace from wrapping around, as size - 1 would.
    for (size_t i = 0; i + 1 < state->trace.size(); ++i) {
        if (state->trace[i].find("could not create context") != std::string::npos) {
            failed_line = &state->trace[i + 1];
            break;
        }
    }
    if (failed_line != nullptr) {
        const char marker[] = "vxadmin_pool_new(): ";
        const size_t at = failed_line->find(marker);
        // The array's size counts its closing null, so one is taken off: the marker has 20
        // characters and sizeof gives 21. A line without the marker is kept whole as the refusal.
        refusal =
            at == std::string::npos ? *failed_line : failed_line->substr(at + sizeof marker - 1);
    }

    // Remains true unless check_mapping_bases runs and finds a fault, so a lookup that could not
    // be tried is not held against the mapping.
    bool bases_ok = true;
    // The branches run from the earliest cause to the latest and the first match wins. Those that
    // point to a fault above add notes, so that one mistake is not counted twice; the branches
    // left at the end add the failures.
    if (pool_created) {
        add(findings, Verdict::kOk, kAdminStep,
            "the registry accepted the administrator '" + admin + "'");
        const char *mechanism = getenv("ZNADMIN_LDAP_SASL_MECH");
        tavrel_password::Password password;
        // The bases are tried with the administrator's name and password, so the test is left out
        // when a SASL mechanism is set. admin_password stands last in the condition, and so reads
        // the key file only when its result is used.
        if (on_directory && (mechanism == nullptr || *mechanism == '\0') &&
            admin_password(*state, decrypt_on, &password)) {
            bases_ok = check_mapping_bases(probe, admin, domain,
                                           reinterpret_cast<const char *>(password.bytes),
                                           password.size, findings);
        }
        if (bases_ok) {
            add(findings, Verdict::kOk, kDomainStep,
                "'" + domain + "' is a domain of the registry");
        } else {
            add(findings, Verdict::kNote, kDomainStep,
                "the entry of '" + domain +
                    "' is found, but lookups in it fail on the mapping's bases above",
                "fix the directory entries above");
        }
    } else if (state->login_rc == RC_NO_KEY) {
        add(findings, Verdict::kNote, kAdminStep,
            "not reached: the login stopped at the key (result 19)", "fix the key file above");
    } else if (!refusal.empty() && !location_ok) {
        add(findings, Verdict::kNote, kAdminStep,
            "not reached: the registry could not be used: " + refusal,
            "fix the registry location above");
    } else if (!refusal.empty() && !mapping_ok) {
        add(findings, Verdict::kNote, kAdminStep,
            "not reached: the registry could not be used: " + refusal, "fix the mapping above");
    } else if (!refusal.empty() && !probe.base_ok) {
        add(findings, Verdict::kNote, kAdminStep,
            "the registry refused the administrator '" + admin + "': " + refusal +
                " (the bind name lies below the wrong base DN)",
            "fix the base DN above");
    } else if (!refusal.empty() && !values_ok) {
        add(findings, Verdict::kNote, kAdminStep, "the registry could not be used: " + refusal,
            "fix the settings above");
    } else if (!refusal.empty() && refusal.find("ZNADMIN_") != std::string::npos &&
               step_failed(*findings, "environment")) {
        // Needs both signs: the refusal speaks of a ZNADMIN_ variable and the environment step has
        // failed. The step's name is given as text here and must match the one check_environment
        // uses.
        add(findings, Verdict::kNote, kAdminStep, "the registry could not be used: " + refusal,
            "fix the environment above");
    } else if (!refusal.empty()) {
        // Asked for a directory only; for a registry file the empty text sends the refusal on to
        // the general advice at the end.
        const std::string bind_fix = on_directory ? bind_refusal_fix(refusal) : std::string();
        // Compared in lower case, so "Unknown Domain" is caught as well. It comes before the
        // password causes because the refusal itself names the domain.
        if (lower_case(refusal).find("domain") != std::string::npos) {
            add(findings, Verdict::kFail, kDomainStep,
                "the registry refused the domain '" + domain + "': " + refusal,
                "set domain to a domain that the registry holds (names are matched exactly)");
        } else if (decrypt_on && !crypto_started) {
            // Goes before the branch on decryption: if the library did not start, the placeholder
            // was sent and the state of the ciphertext made no difference.
            add(findings, Verdict::kNote, kAdminStep,
                "the registry refused the administrator '" + admin + "': " + refusal +
                    " (the adapter gave it the placeholder password)",
                "fix QRX_HOME above");
        } else if (decrypt_on && !decrypted) {
            add(findings, Verdict::kNote, kAdminStep,
                "the registry refused the administrator '" + admin + "': " + refusal +
                    " (the password it got is not the one that was meant)",
                "fix the decryption above");
        } else if (!bind_fix.empty()) {
            /* On a directory only "Invalid credentials" is about the name or
             * the password; any other refusal has a cause of its own. */
            add(findings, Verdict::kFail, kAdminStep,
                "the registry refused the administrator '" + admin + "': " + refusal, bind_fix);
        } else {
            add(findings, Verdict::kFail, kAdminStep,
                "the registry refused the administrator '" + admin + "': " + refusal,
                "check adminname and adminpassword against the registry's administrator of "
                "domain '" +
                    domain + "'");
        }
    } else if (settings_ok) {
        // No refusal was found in the trace, so the login's message is what is left to show. With
        // a required setting missing nothing is added, since that failure is already listed.
        add(findings, Verdict::kFail, kAdminStep,
            "the adapter made no context pool" +
                (state->login_message.empty() ? std::string() : ": " + state->login_message),
            "see the trace for the adapter's own account");
    }

    const int32_t rc = state->login_rc;
    // A login may leave no record, and 0 then stands in. The status is used below only together
    // with RC_OK.
    const int32_t status = state->record != nullptr ? state->record->account_status : 0;
    const bool active = status == ACCOUNT_ACTIVE;
    if (rc == RC_OK && active) {
        add(findings, Verdict::kOk, kUserStep,
            "'" + state->user + "' logs in; the account is active");
    } else if (rc == RC_OK) {
        /* The host turns a suspended account away, so the user would not
         * get in. */
        add(findings, Verdict::kFail, kUserStep,
            "'" + state->user + "' is found, but the account is " + status_word(status) +
                ": the host turns it away" +
                (state->login_message.empty() ? std::string() : " (" + state->login_message + ")"),
            on_directory
                ? "activate the account in the directory (the mapping's lockout decides "
                  "what counts as suspended; see the directory kind step)"
                : "make the account valid: registry-admin user set-valid " + state->user + " yes");
    } else if (rc == RC_UNKNOWN_USER && pool_created && state->made_up_user && bases_ok) {
        // An unknown user is the good outcome here: the invented name was looked up and the
        // registry replied, which is as far as a check without a real user can get.
        add(findings, Verdict::kOk, kUserStep,
            "the made-up user '" + state->user +
                "' is unknown to the registry, as it should be: the registry answers lookups");
    } else if (rc == RC_UNKNOWN_USER && pool_created && bases_ok) {
        add(findings, Verdict::kFail, kUserStep,
            "'" + state->user + "' is not found in domain '" + domain + "'" +
                (state->login_message.empty() ? std::string() : ": " + state->login_message),
            "check the user's name, or add the user to the registry");
    } else {
        /* The consequence of a fault named above is not counted again. */
        add(findings, cause_named(*findings) ? Verdict::kNote : Verdict::kFail, kUserStep,
            "the host would get " + std::to_string(rc) + " (" + result_name(rc) + ")" +
                (state->login_message.empty() ? std::string() : ": " + state->login_message));
    }
    // RC_OK alone is not enough: a suspended account or a fault in the mapping's bases makes this
    // false. The unknown user counts as success only when the check made the name up.
    state->login_would_succeed =
        pool_created && bases_ok &&
        ((rc == RC_OK && active) || (rc == RC_UNKNOWN_USER && state->made_up_user));
}

} /* namespace adapter_host */
