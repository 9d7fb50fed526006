/* adapter-host check, the steps of the lite adapter: the data-source
 * settings found, the gateway login, the administrator list, the login.
 *
 * The settings the adapter took are read from its trace lines
 * ("GatewayDataSrc Username = ...", "Administrator list = ..."); whether a
 * data source gets a login is asked of the adapter itself, as the host asks. */
#include <cstring>
#include <set>

#include "check_state.h"
#include "host_road.h"

namespace adapter_host {

namespace {

using diagnosis::add;
using diagnosis::Verdict;

const char kSourcesStep[] = "data sources";
const char kGatewayStep[] = "gateway login";
const char kAdminsStep[] = "administrators";
const char kUserStep[] = "login";
const char kGateway[] = "gatewaydatasrc";

/* "<source>username" / "<source>password" settings, by source, in order of
 * first appearance. */
std::vector<std::string> data_sources(const CheckState &state) {
    std::vector<std::string> sources;
    // The set filters repeats while the vector keeps the order, so a source with both settings is
    // listed once, where its first one stood.
    std::set<std::string> seen;
    for (const auto &pair : state.params.pairs) {
        const std::string &name = pair.first;
        if (has_capital(name)) continue;
        for (const char *suffix : {"username", "password"}) {
            const size_t n = std::strlen(suffix);
            // A name that is nothing but the suffix has no source and is skipped.
            // "serverdatasrcusername" has 21 characters and the suffix 8, so the first 13 give
            // "serverdatasrc".
            if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0) continue;
            const std::string source = name.substr(0, name.size() - n);
            // The gateway is left out because its login is judged from the trace in a later step.
            if (source != kGateway && seen.insert(source).second) sources.push_back(source);
        }
    }
    return sources;
}

void check_sources(CheckState *state) {
    const std::vector<std::string> sources = data_sources(*state);
    // A missing data source is a warning rather than a failure, since the login itself can succeed
    // without one.
    if (sources.empty()) {
        add(&state->findings, Verdict::kWarn, kSourcesStep,
            "no data-source settings (NAMEusername and NAMEpassword): the adapter gives no "
            "login for any data source but GatewayDataSrc",
            "add serverdatasrcusername and serverdatasrcpassword to " + state->params_file);
        return;
    }
    for (const std::string &source : sources) {
        std::string username;
        // The adapter's own answer decides, not the presence of the settings; they are looked at
        // only to explain a refusal.
        const int32_t rc = ask_credentials(*state, source, &username);
        if (rc == RC_OK) {
            add(&state->findings, Verdict::kOk, kSourcesStep,
                source + ": the adapter gives the login of '" + username + "'");
            continue;
        }
        const bool has_user = param_value(*state, (source + "username").c_str()) != nullptr;
        const std::string missing = source + (has_user ? "password" : "username");
        add(&state->findings, Verdict::kFail, kSourcesStep,
            source + ": the adapter gives no login (answer " + std::to_string(rc) +
                "): it needs both " + source + "username and " + source + "password, and " +
                missing + " is missing",
            "add " + missing + " to " + state->params_file);
    }
}

void check_gateway_and_admins(CheckState *state) {
    std::string gateway_user;
    const bool has_user = trace_after(*state, "GatewayDataSrc Username = ", &gateway_user);
    // Only the presence of the password line matters; its text is not copied into a finding.
    const bool has_password = trace_line(*state, "GatewayDataSrc Password = ") != nullptr;
    if (has_user && has_password) {
        add(&state->findings, Verdict::kOk, kGatewayStep,
            "GatewayDataSrc: the login of '" + gateway_user + "' for administrators");
    } else if (has_user || has_password) {
        // Exactly one of the two lines was traced here, so the one that was found tells which
        // setting to name.
        const char *missing = has_user ? "gatewaydatasrcpassword" : "gatewaydatasrcusername";
        add(&state->findings, Verdict::kWarn, kGatewayStep,
            std::string("GatewayDataSrc: ") + missing +
                " is not set: administrators get a login without it",
            std::string("add ") + missing + " to " + state->params_file);
    } else {
        add(&state->findings, Verdict::kNote, kGatewayStep,
            "no GatewayDataSrc login is configured");
    }

    std::string list;
    if (!trace_after(*state, "Administrator list = ", &list)) {
        // With half or all of a gateway login configured, a missing list makes that login useless
        // and is worth a warning. With none configured it is a mere note without advice.
        add(&state->findings, has_user || has_password ? Verdict::kWarn : Verdict::kNote,
            kAdminsStep, "no administrators setting: nobody receives the GatewayDataSrc login",
            has_user || has_password ? "add administrators=name,name to " + state->params_file
                                     : std::string());
        return;
    }
    add(&state->findings, Verdict::kOk, kAdminsStep, "administrators: " + list);
    size_t begin = 0;
    // The last entry sets end to the list size and begin one past it, which ends the loop. For
    // "ann, bob" (8 characters) the entries are "ann" and " bob"; begin goes 0, 4, 9, and the
    // second entry is reported for its leading blank. A trailing comma leaves begin equal to the
    // size, where substr still gives a valid empty entry.
    while (begin <= list.size()) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(begin, end - begin);
        // The empty test must come first, because front and back may not be called on an empty
        // string.
        if (!entry.empty() && (entry.front() == ' ' || entry.back() == ' ' ||
                               entry.front() == '\t' || entry.back() == '\t')) {
            add(&state->findings, Verdict::kWarn, kAdminsStep,
                "the entry '" + entry +
                    "' has a blank at its start or end: it never matches a user name",
                "write the list without blanks: administrators=name,name");
        }
        begin = end + 1;
    }
    // Membership is asked only for a user the caller really named; for a made-up one the answer
    // would tell nothing.
    if (!state->made_up_user) {
        std::string username;
        const bool admin = ask_credentials(*state, "GatewayDataSrc", &username) == RC_OK;
        add(&state->findings, Verdict::kNote, kAdminsStep,
            "'" + state->user +
                (admin ? "' is an administrator: receives the GatewayDataSrc login"
                       : "' is not an administrator"));
    }
}

} /* namespace */

// Needs a finished login in the state. The source and gateway steps put questions to the adapter
// for the logged-in user, so they run only when the login answered RC_OK and left a record.
// Otherwise the single finding is the failed login, with the adapter's message if it gave one, and
// login_would_succeed is left as it was.
void check_lite_adapter(CheckState *state) {
    if (state->login_rc == RC_OK && state->record != nullptr) {
        check_sources(state);
        check_gateway_and_admins(state);
        // Warnings or failures about data sources do not change this result: the user still logs
        // in, even if a source gets no login.
        add(&state->findings, Verdict::kOk, kUserStep, "'" + state->user + "' logs in (answer 0)");
        state->login_would_succeed = true;
        return;
    }
    add(&state->findings, Verdict::kFail, kUserStep,
        "the login answers " + std::to_string(state->login_rc) + " (" +
            result_name(state->login_rc) + ")" +
            (state->login_message.empty() ? std::string() : ": " + state->login_message));
}

} /* namespace adapter_host */
