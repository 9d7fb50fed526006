/* adapter-host check: the steps every adapter shares (the parameter file,
 * the spelling of the settings) and the run itself: settings read, the
 * adapter loaded, the first login made, the trace read, the adapter's own
 * steps, the report. */
#include "check_run.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "check_environment.h"
#include "check_state.h"
#include "check_trace.h"
#include "host_road.h"
#include "secret_input.h"
#include "spelling.h"
#include "storage.h"
#include "trace.h"

namespace adapter_host {

// Carries out one check from start to end and gives the process its exit code. run_check loads the
// adapter, reads the settings, looks at their spelling, the environment and the trace file, then
// makes a single login under a captured trace and hands the result to the steps for the lite or
// the registry adapter. All of them share one CheckState, which collects the findings and from
// which the report is printed. The trace capture has to begin before the login and be read after
// it, and a cleanup object releases the record and wipes the secrets on every return.
const char kMadeUpUser[] = "adapter-host-check-no-such-user";

namespace {

using diagnosis::add;
using diagnosis::Verdict;

// kExitFailed also covers a login that would succeed while some finding is a failure, so a script
// that tests for 0 learns of both.
enum { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoAdapter = 3 };

// cause_named in check_registry.cpp compares with this text; change the two together.
const char kFileStep[] = "parameter file";
const char kSettingsStep[] = "settings";

/* The lite adapter is told apart by its library's name; everything else is
 * checked as the registry adapter. */
bool is_lite_adapter(const std::string &path) {
    // Only the file name counts: "/opt/lite/libreg.so" is cut to "libreg.so" and is not lite. In a
    // path without a slash the search gives npos, and npos + 1 wraps to 0, which keeps the whole
    // text.
    return lower_case(path.substr(path.find_last_of('/') + 1)).find("lite") != std::string::npos;
}

// Entries must be in lower case, since check_spelling compares a setting with them exactly. The
// lists are static, so the returned reference stays valid after the call.
const std::vector<std::string> &known_names(bool lite) {
    static const std::vector<std::string> registry = {"adminname",
                                                      "adminpassword",
                                                      "decryptadminpassword",
                                                      "keylocation",
                                                      "domain",
                                                      "contextpoolsize",
                                                      "vxmgrretrytimeout",
                                                      "rolegroupprefix",
                                                      "credentialtypeprefix",
                                                      "striproleprefix",
                                                      "disablechangepassword",
                                                      "disablesetuserinfo",
                                                      "defaultcredentialuserid",
                                                      "placeholderpassword",
                                                      "tracefile"};
    static const std::vector<std::string> lite_names = {
        "tracefile",      "gatewaydatasrcusername", "gatewaydatasrcpassword",
        "administrators", "serverdatasrcusername",  "serverdatasrcpassword"};
    return lite ? lite_names : registry;
}

// The text must be longer than the tail: "salespassword" matches "password", but "password" alone
// does not, as it would name no data source.
bool ends_with(const std::string &text, const char *tail) {
    const size_t n = std::strlen(tail);
    return text.size() > n && text.compare(text.size() - n, n, tail) == 0;
}

/* Readable and closed to others: the file holds a password. Returns false
 * when the file cannot be read at all. */
bool check_params_file(const CheckRequest &request, CheckState *state) {
    std::string error;
    if (!read_params_file(request.params_file, &state->params, &error)) {
        add(&state->findings, Verdict::kFail, kFileStep, error,
            "give --params a readable file of name=value lines");
        return false;
    }
    // Options are applied after the file is read. The first bad one ends the check, because a
    // login with half the intended settings would prove nothing.
    for (const std::string &text : request.param_options) {
        if (!apply_param_option(text, &state->params, &error)) {
            add(&state->findings, Verdict::kFail, kFileStep, error);
            return false;
        }
    }
    struct stat info;
    const unsigned mode =
        stat(request.params_file.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode) : 0;
    std::string secret;
    for (const auto &pair : state->params.pairs) {
        // Keeps the name of the first secret setting, for the message; the value is not shown.
        if (is_secret_name(pair.first) && secret.empty()) secret = pair.first;
    }
    const std::string &file = request.params_file;
    // Others are tested before the group, so the graver fault is the one reported. With a password
    // in the file, 0644 fails (0644 & 0007 is 4), 0640 only warns (its group bits are 0040) and
    // 0600 is accepted.
    if (!secret.empty() && (mode & S_IRWXO) != 0) {
        add(&state->findings, Verdict::kFail, kFileStep,
            "others can read " + file + " (mode " + diagnosis::mode_text(mode) +
                "), and it holds a password (" + secret + ")",
            "chmod 600 " + file);
    } else if (!secret.empty() && (mode & S_IRWXG) != 0) {
        add(&state->findings, Verdict::kWarn, kFileStep,
            file + " is open to its group (mode " + diagnosis::mode_text(mode) +
                ") and holds a password (" + secret + ")",
            "chmod 600 " + file + " unless only the host's account is in that group");
    } else {
        // The number is that of the pairs held, so settings from the command line and repeated
        // names are counted too.
        add(&state->findings, Verdict::kOk, kFileStep,
            file + ": " + std::to_string(state->params.pairs.size()) + " settings, mode " +
                diagnosis::mode_text(mode));
    }
    return true;
}

/* Names the adapter would ignore: capitals, near misses, unknown names. */
void check_spelling(bool lite, CheckState *state) {
    const std::vector<std::string> &known = known_names(lite);
    for (const auto &pair : state->params.pairs) {
        const std::string &name = pair.first;
        // An exact match needs no remark; everything below deals with names the adapter would pass
        // over.
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        // The lite adapter takes a name and password for each data source under names that cannot
        // be listed, so any lower-case name with such an ending is accepted.
        if (lite && !has_capital(name) &&
            (ends_with(name, "username") || ends_with(name, "password")))
            continue; /* a data source's setting */
        const std::string near = diagnosis::near_known_name(name, known);
        const std::string lower = lower_case(name);
        // Capitals get their own message when they are the whole mistake, that is, when the name
        // in lower case is the known name found or, for the lite adapter, has a data source's
        // ending. "AdminNme" has a spelling fault as well and belongs to the next branch if a near
        // name is found.
        if (has_capital(name) && (lower == near || (lite && (ends_with(lower, "username") ||
                                                             ends_with(lower, "password"))))) {
            add(&state->findings, Verdict::kWarn, kSettingsStep,
                "'" + name +
                    "' has capitals: the adapter matches lower-case names only and "
                    "ignores it",
                "write it as '" + lower + "' in " + state->params_file);
        } else if (!near.empty()) {
            add(&state->findings, Verdict::kWarn, kSettingsStep,
                "'" + name +
                    "' is not a setting of this adapter and is ignored; it looks like a "
                    "misspelling of '" +
                    near + "'",
                "rename it to '" + near + "' in " + state->params_file);
        } else {
            add(&state->findings, Verdict::kNote, kSettingsStep,
                "'" + name + "' is not a setting of this adapter and is ignored");
        }
    }
}

/* Releases the user record and wipes the secret settings when the check
 * ends by any path. */
struct StateCleanup {
    // Holds pointers to objects of run_check and owns neither. The adapter's table must still be
    // loaded when the destructor runs, because the record is released through it.
    CheckState *state;
    TraceCapture *capture;
    ~StateCleanup() {
        if (state->record != nullptr) host_kit::release_user(*state->api, state->record);
        wipe_secret_params(&state->params);
        trace_end(capture);
    }
};

// These words are the verdicts in the JSON report, so scripts may depend on them. kFail leaves the
// switch for the return at the end, which gives a value outside the enumeration the gravest name.
const char *verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::kOk:
            return "ok";
        case Verdict::kNote:
            return "note";
        case Verdict::kWarn:
            return "warn";
        case Verdict::kFail:
            break;
    }
    return "fail";
}

// Writes a single object; its keys keep the order in which they are set here, because ordered_json
// does not sort them.
void print_json_report(const CheckRequest &request, const CheckState &state, std::ostream &out) {
    using json = nlohmann::ordered_json;
    json findings = json::array();
    size_t problems = 0;
    for (const diagnosis::Finding &finding : state.findings) {
        if (finding.verdict == Verdict::kFail) ++problems;
        findings.push_back({{"verdict", verdict_name(finding.verdict)},
                            {"step", finding.step},
                            {"what", finding.what},
                            {"fix", finding.fix}});
    }
    json report{{"command", "check"},
                {"adapter", request.adapter_path},
                {"params_file", request.params_file},
                {"user", state.user},
                {"made_up_user", state.made_up_user},
                {"findings", findings},
                {"problems", problems},
                {"login_would_succeed", state.login_would_succeed}};
    // Settings and the adapter's messages may hold bytes that are not valid UTF-8. By default dump
    // throws on those; with replace it writes a substitute character, so the report still comes
    // out.
    out << report.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

void print_report(const CheckRequest &request, const CheckState &state, std::ostream &out) {
    if (request.json) {
        print_json_report(request, state, out);
        return;
    }
    out << "check of " << request.adapter_path << " with " << request.params_file << ", user "
        << state.user << (state.made_up_user ? " (made up)" : "") << '\n';
    diagnosis::print_findings(state.findings, out);
    size_t problems = 0;
    for (const diagnosis::Finding &finding : state.findings) {
        if (finding.verdict == Verdict::kFail) ++problems;
    }
    const std::string count = std::to_string(problems) + (problems == 1 ? " problem" : " problems");
    // The login's outcome and the number of failures are told apart: a parameter file open to
    // others is a problem to fix although the login itself works.
    if (!state.login_would_succeed) {
        out << "result: a login would fail; " << count << " to fix\n";
    } else if (problems > 0) {
        out << "result: a login would succeed, but " << count << " must be fixed\n";
    } else {
        out << "result: a login would succeed\n";
    }
}

} /* namespace */

// Goes through all the pairs without stopping, so the last of several equal names wins: "domain=a"
// then "domain=b" gives b. The pointer leads into state.params and holds only as long as the pairs
// are not changed; null means the name was not given.
const std::string *param_value(const CheckState &state, const char *name) {
    const std::string *value = nullptr;
    for (const auto &pair : state.params.pairs) {
        if (pair.first == name) value = &pair.second;
    }
    return value;
}

// Finds the first line that contains the text anywhere. Null can also mean that no trace was read,
// so a caller for whom that matters has to look at state.traced first.
const std::string *trace_line(const CheckState &state, const char *text) {
    for (const std::string &line : state.trace) {
        if (line.find(text) != std::string::npos) return &line;
    }
    return nullptr;
}

// Takes what follows the marker's first occurrence in the first line that has it: marker "size: "
// in "pool size: 5" gives "5". On false, rest is left as it was.
bool trace_after(const CheckState &state, const char *marker, std::string *rest) {
    const std::string *line = trace_line(state, marker);
    if (line == nullptr) return false;
    *rest = line->substr(line->find(marker) + std::strlen(marker));
    return true;
}

// Asks the adapter for one data source with the record of the earlier login. Only the name is
// handed out, and the caller judges the returned code.
int32_t ask_credentials(const CheckState &state, const std::string &data_source,
                        std::string *username) {
    AdapterCredential *credential = nullptr;
    char *message = nullptr;
    const int32_t rc =
        state.api->GetCredentials(state.record, data_source.c_str(), &credential, &message);
    // Cleared first, so that an answer without a credential or a name does not leave an earlier
    // call's name in place.
    username->clear();
    // The name has to be copied before the credential is released on the next line, since it
    // belongs to the adapter's structure.
    if (credential != nullptr && credential->username != nullptr) *username = credential->username;
    host_kit::release_credential(*state.api, credential);
    host_kit::release_message(*state.api, &message);
    return rc;
}

int run_check(const CheckRequest &request, std::ostream &out, std::ostream &err) {
    CheckState state;
    TraceCapture capture;
    host_kit::AdapterExports api;
    state.api = &api;
    // Declared after state, capture and api, so it is destroyed before them and finds them intact.
    // It is also in place before the first early return, so trace_end has to cope with a capture
    // that was never begun.
    StateCleanup cleanup{&state, &capture};
    state.params_file = request.params_file;
    state.user = request.user.empty() ? kMadeUpUser : request.user;
    state.made_up_user = request.user.empty();
    const bool lite = is_lite_adapter(request.adapter_path);

    std::string error;
    // Without the library there is nothing to check: the error goes to err, no report is printed
    // and the exit code is one of its own.
    if (!host_kit::load_adapter(request.adapter_path, &api, &error)) {
        err << "adapter-host: " << error << '\n';
        return kExitNoAdapter;
    }
    if (!check_params_file(request, &state)) {
        // The report is printed even here, as the finding that ended the check is in it.
        print_report(request, state, out);
        return kExitFailed;
    }
    check_spelling(lite, &state);
    {
        const char *location = getenv("ZNADMIN_REGISTRY");
        check_environment(environ, location != nullptr && vxadmin::storage_is_directory(location),
                          &state.findings);
    }
    /* A trace file the adapter would refuse (a link, another user's file,
     * one others may write): the adapter then writes no trace at all. */
    /* The last "tracefile" given is the one the adapter takes. */
    if (const std::string *tracefile = param_value(state, "tracefile");
        tracefile != nullptr && !tracefile->empty()) {
        // Stays 0 when the refusal has no system error behind it, and the message then leaves out
        // the part in brackets.
        int why = 0;
        const char *refusal = trace_refusal(tracefile->c_str(), &why);
        const std::string folder_fault = trace_folder_fault(*tracefile);
        /* The folder's fault is the plainer account of "cannot be created". */
        if (!folder_fault.empty()) {
            add(&state.findings, Verdict::kFail, "trace",
                "tracefile " + *tracefile + " " + folder_fault + ": the adapter writes no trace",
                "create the folder for the host's account, or name a file in a folder it may "
                "write");
        } else if (refusal != nullptr) {
            add(&state.findings, Verdict::kFail, "trace",
                "tracefile " + *tracefile + " " + refusal +
                    (why != 0 ? std::string(" (") + std::strerror(why) + ")" : std::string()) +
                    ": the adapter writes no trace",
                "name a regular file of the host's account that only it may write, in a folder "
                "only it may write, or a path where the adapter may make one");
        }
    }
    // Has to come before the parameter array is built and the login made: it is handed the
    // settings by pointer, and the login's lines are what it is to capture.
    if (!trace_begin(&state.params, &capture, &error)) {
        err << "adapter-host: " << error << '\n';
        return kExitFailed;
    }

    // state.host_params points into this vector, which must therefore keep its size and outlive
    // the adapter's steps below. It is gone before the cleanup runs, so the cleanup must not use
    // host_params.
    std::vector<AdapterParam> array = host_param_array(state.params);
    state.host_params = array.data();
    char *message = nullptr;
    state.login_rc =
        api.Login(state.user.c_str(), nullptr, state.host_params, &state.record, &message);
    // Copied before the adapter's text is released; the steps and the report use the copy.
    if (message != nullptr) state.login_message = message;
    host_kit::release_message(api, &message);
    // Read only now, when the login has written its lines. A failure does not end the check: the
    // registry steps then judge by the login's result code.
    state.traced = trace_read(capture, &state.trace);
    if (!state.traced) {
        add(&state.findings, Verdict::kNote, "trace",
            "the trace " + capture.path +
                " cannot be read: the check knows only the login's "
                "answer");
    }

    // Either call appends its findings to the shared state, and the registry one also sets
    // login_would_succeed, so the report has to wait until it returns.
    if (lite) {
        check_lite_adapter(&state);
    } else {
        check_registry_adapter(&state);
    }
    print_report(request, state, out);
    out.flush();
    // Both conditions are needed: a login may work while a failure remains, such as a refused
    // trace file, and the exit code is then still kExitFailed.
    return state.login_would_succeed && !diagnosis::any_failed(state.findings) ? kExitOk
                                                                               : kExitFailed;
}

} /* namespace adapter_host */
