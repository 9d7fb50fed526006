/*
 * Turns the JSON report of a command into lines on a stream. Each step becomes one line with its
 * mark and outcome, then indented details chosen by the export's name; after the steps come the
 * released blocks, summed over the exports, and a verdict counted from the steps' own ok flags.
 * The helpers read through const references, where operator[] needs the key to be present, so a
 * key that only some steps carry is tested with contains() or read under the export name that
 * implies it.
 */
#include "report_text.h"

#include <iomanip>
#include <string>

namespace adapter_host {

using json = nlohmann::ordered_json;

namespace {

std::string show(const json &value) {
    if (value.is_null()) return "(null)";
    // Strings are taken out as they are, because dump() would quote and escape them and throws on
    // text that is not valid UTF-8.
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::string credential_text(const json &credential) {
    if (credential.is_null()) return "(null)";
    return "user " + show(credential["username"]) + ", password " + show(credential["password"]) +
           ", data source " + show(credential["data_source"]);
}

void detail(std::ostream &out, const char *label, const std::string &value) {
    // setw() holds for the next item only, so just the label is padded; the longest label used
    // here, "new password", fills the 12 columns exactly.
    out << "        " << std::left << std::setw(12) << label << ' ' << value << '\n';
}

std::string status_text(const json &record) {
    return std::to_string(record["account_status"].get<int>()) + " " + show(record["status"]);
}

void print_step(const json &step, std::ostream &out) {
    const std::string name = step["export"].get<std::string>();
    out << "  " << std::left << std::setw(5) << (step["ok"].get<bool>() ? "ok" : "FAIL")
        << std::setw(27) << name;
    // The keys present choose the layout: a step with rc must also carry result and meaning, one
    // with status an integer value. rc is tested first, so it wins when a step has both.
    if (step.contains("rc")) {
        if (step.contains("data_source")) out << show(step["data_source"]) << ": ";
        out << "rc " << step["rc"].get<int>() << ' ' << show(step["result"]) << " ("
            << show(step["meaning"]) << ")\n";
    } else if (step.contains("status")) {
        out << step["value"].get<int>() << ' ' << show(step["status"]) << '\n';
    } else {
        out << show(step["value"]);
        if (step.contains("meaning")) out << " (" << show(step["meaning"]) << ")";
        out << '\n';
    }

    if (name == "SecurityLogin8") {
        const json &user = step["user"];
        detail(
            out, "user record",
            user.is_null() ? "(none)" : show(user["username"]) + ", status " + status_text(user));
    } else if (name == "SecurityGetCredentials8") {
        detail(out, "credential", credential_text(step["credential"]));
    } else if (name == "SecurityGetRoles8") {
        const json &roles = step["roles"];
        std::string list;
        // Choosing between a fresh array and roles yields a temporary, a copy when roles is set,
        // which the range-for keeps alive until the loop ends.
        for (const json &role : roles.is_null() ? json::array() : roles) {
            list += (list.empty() ? "" : ", ") + show(role);
        }
        // A null list and an empty one are told apart, since both leave the joined text empty.
        detail(out, "roles",
               roles.is_null() ? "(no role list)"
               : list.empty()  ? "(empty list)"
                               : list);
    } else if (name == "SecurityGetUserInfo8") {
        const json &info = step["info"];
        if (info.is_null()) {
            detail(out, "user info", "(none)");
        } else {
            detail(out, "status", status_text(info));
            // Only null prints "(none)"; an empty array leaves no line about credentials.
            if (info["credentials"].is_null()) detail(out, "credentials", "(none)");
            for (const json &credential :
                 info["credentials"].is_null() ? json::array() : info["credentials"]) {
                detail(out, "credential", credential_text(credential));
            }
            detail(out, "password", info["password"].is_null() ? "(none)" : show(info["password"]));
        }
    } else if (name == "SecuritySetUserInfo8") {
        const json &input = step["input"];
        detail(out, "sent status", status_text(input));
        if (input["credentials"].is_null()) detail(out, "sent creds", "(none: left alone)");
        for (const json &credential :
             input["credentials"].is_null() ? json::array() : input["credentials"]) {
            detail(out, "sent cred", credential_text(credential));
        }
        if (!step["user"].is_null()) detail(out, "user now", "status " + status_text(step["user"]));
    } else if (name == "SecurityChangePassword8") {
        detail(out, "new password", show(step["new_password"]));
    }
    if (step.contains("error_message") && !step["error_message"].is_null()) {
        detail(out, "error", show(step["error_message"]));
    }
}

} /* namespace */

void print_report_text(const json &report, std::ostream &out) {
    out << "adapter " << show(report["adapter"]) << '\n';
    unsigned failed = 0;
    for (const json &step : report["steps"]) {
        print_step(step, out);
        if (!step["ok"].get<bool>()) ++failed;
    }
    unsigned total = 0;
    std::string by_export;
    // With released {"A": 2, "B": 1} total becomes 3 and the line reads "released 3 blocks (A 2, B
    // 1)". The names come in insertion order, which ordered_json keeps.
    for (const auto &entry : report["released"].items()) {
        unsigned count = entry.value().get<unsigned>();
        total += count;
        by_export += (by_export.empty() ? "" : ", ") + entry.key() + " " + std::to_string(count);
    }
    out << "released " << total << (total == 1 ? " block" : " blocks");
    if (total != 0) out << " (" << by_export << ")";
    out << '\n';
    if (failed == 0) {
        out << "result: every export succeeded\n";
    } else {
        out << "result: " << failed << (failed == 1 ? " export" : " exports")
            << " returned a failure\n";
    }
}

} /* namespace adapter_host */
