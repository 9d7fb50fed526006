/* adapter-host: loads a security adapter as the host does and drives its
 * exports from the command line.
 *
 * Exit status: 0 when every export called succeeded, 1 when one returned a
 * failure, 2 for a bad command line or unreadable input, 3 when the adapter
 * cannot be loaded. Nothing escapes main as an exception. */
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "adapter_path.h"
#include "check_run.h"
#include "host_commands.h"
#include "host_kit.h"
#include "host_params.h"
#include "host_road.h"
#include "load_run.h"
#include "refused_argument.h"
#include "report_text.h"
#include "secret_input.h"
#include "secret_prompt.h"

namespace {

using adapter_host::Command;
using json = nlohmann::ordered_json;

// Part of the interface to scripts: fail() repeats the number in the JSON as exit_status.
// kExitUsage is also what main returns for an exception that reached it.
enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoAdapter = 3 };

// The parser is bound to these fields by reference and fills them during parse, so the object has
// to outlive it. Texts stay as typed here; run() and read_secrets() turn set_status and
// credential_specs into fields of Command.
struct Options {
    std::string adapter;
    std::string params_file;
    std::vector<std::string> params;
    bool json = false;
    bool show_secrets = false;
    std::string set_status;
    std::vector<std::string> credential_specs;
    // The parser fills threads, duration, requests and data sources; run() copies the user in
    // afterwards.
    adapter_host::LoadOptions load;
};

/* Adapter texts are bytes, not necessarily UTF-8: invalid sequences are
 * written as U+FFFD rather than failing the report. */
std::string dump(const json &report) {
    return report.dump(2, ' ', false, json::error_handler_t::replace);
}

// Goes to standard error so that standard output holds just the report and can be piped to a JSON
// parser.
void warn(const std::string &text) { std::cerr << "adapter-host: warning: " << text << '\n'; }

/* An error the command line or the input caused; in --json mode the script
 * also gets it on standard output. */
int fail(const Options &options, int status, const std::string &text) {
    // The message goes to standard error in both modes. The status is handed back unchanged, so a
    // caller can end with return fail(...).
    std::cerr << "adapter-host: " << text << '\n';
    if (options.json) {
        std::cout << dump(json{{"ok", false}, {"error", text}, {"exit_status", status}}) << '\n';
    }
    return status;
}

/* One password through the shared prompt; `what` names it in the prompt
 * and in the message for a missing line. */
bool read_secret(const std::string &what, bool confirm, std::string *secret, std::string *error) {
    // With "password of app for SALES" as `what`, the prompt reads "password of app for SALES: ".
    // confirm is true for change-password and false for stored credentials.
    const secret_input::PromptWording wording = {
        what + ": ",
        confirm ? "again: " : "",
        "the two passwords differ",
        "expected a password on standard input (" + what + ")",
        "cannot turn off echo on the terminal; send the password on standard input instead",
    };
    return secret_input::read_secret(wording, secret, error);
}

/* Reads the passwords the command needs before the adapter is loaded, so
 * that prompts and the adapter's own output do not mix. */
bool read_secrets(const Options &options, Command *command, std::string *error) {
    if (command->name == "change-password") {
        return read_secret("new password for " + command->user, true, &command->new_password,
                           error);
    }
    // The other commands need no password, so standard input is left unread for them.
    if (command->name != "set-credentials") return true;
    /* Every argument is checked before the first password is read. The
     * password is read straight into its place: no moved-from copy is left,
     * and the reserve keeps the vector from moving earlier ones. */
    command->credentials.reserve(options.credential_specs.size());
    for (const std::string &text : options.credential_specs) {
        adapter_host::CredentialSpec spec;
        if (!adapter_host::parse_credential_spec(text, &spec, error)) return false;
        // The copy is made while the password has not been read yet, so no second copy of a secret
        // arises.
        command->credentials.push_back(spec);
    }
    // Goes by reference, so the password lands in the element that SecretsWiper later wipes. Input
    // lines are matched by order: for A=u1 B=u2 the first line is u1's password for A and the
    // second u2's for B.
    for (adapter_host::CredentialSpec &spec : command->credentials) {
        if (!read_secret("password of " + spec.username + " for " + spec.data_source, false,
                         &spec.password, error)) {
            return false;
        }
    }
    return true;
}

/* Wipes every password the command holds, and the parameter values whose
 * names mark them as secrets, when run() returns by any path. */
struct SecretsWiper {
    // Neither pointer is owned. The wiper must be declared after both objects, so that it is
    // destroyed first and still finds them alive.
    Command *command;
    adapter_host::HostParams *params;
    ~SecretsWiper() {
        secret_input::wipe(&command->new_password);
        for (adapter_host::CredentialSpec &spec : command->credentials)
            secret_input::wipe(&spec.password);
        adapter_host::wipe_secret_params(params);
    }
};

int run(int argc, char **argv) {
    Options options;
    Command command;
    CLI::App app{"Loads a security adapter the way the host does and calls its exports.",
                 "adapter-host"};
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", TAVREL_VERSION_LINE); /* set by cmake/TavrelInstall.cmake */
    app.add_option("-a,--adapter", options.adapter,
                   "adapter library: a path, or 'tavrel' / 'lite' for the ones built next to this "
                   "program")
        ->required();
    app.add_option("--params", options.params_file,
                   "parameter file: name=value lines, '#' comments (keep it mode 0600 when it "
                   "holds a password)");
    app.add_option("--param", options.params,
                   "one more setting, name=value (repeatable; not for passwords, which belong in "
                   "the --params file)")
        ->allow_extra_args(false);
    app.add_flag("--json", options.json, "write the report as JSON");
    app.add_flag("--show-secrets", options.show_secrets,
                 "show passwords in the report instead of *****");

    auto user_arg = [&](CLI::App *sub) {
        sub->add_option("USER", command.user, "user name passed to SecurityLogin8")->required();
    };
    app.add_subcommand("version", "SecurityAdapterVersion");
    user_arg(app.add_subcommand("login", "SecurityLogin8, then read the user record"));
    CLI::App *credentials =
        app.add_subcommand("credentials", "login, then SecurityGetCredentials8");
    user_arg(credentials);
    credentials->add_option("DATASOURCE", command.data_sources, "data-source names")->required();
    user_arg(app.add_subcommand("roles", "login, then SecurityGetRoles8"));
    user_arg(app.add_subcommand("userinfo", "login, then SecurityGetUserInfo8"));
    CLI::App *set_status =
        app.add_subcommand("set-status", "login, then SecuritySetUserInfo8 with an account status");
    user_arg(set_status);
    set_status->add_option("STATUS", options.set_status, "active or suspended")
        ->required()
        ->check(CLI::IsMember({"active", "suspended"}));
    CLI::App *set_credentials = app.add_subcommand(
        "set-credentials",
        "login, then SecuritySetUserInfo8 replacing the user's stored credentials; passwords "
        "are read from standard input (or a prompt), one line per DATASOURCE=user");
    user_arg(set_credentials);
    set_credentials
        ->add_option("CREDENTIAL", options.credential_specs,
                     "DATASOURCE=user (a password on the command line is refused)")
        ->required();
    user_arg(app.add_subcommand(
        "change-password",
        "login, then SecurityChangePassword8 with a password from standard input (or a prompt)"));
    CLI::App *session = app.add_subcommand(
        "session", "the host's whole road: version, login, credentials, roles, user info, release");
    user_arg(session);
    session->add_option("DATASOURCE", command.data_sources,
                        "data-source names (default ServerDataSrc)");
    CLI::App *check = app.add_subcommand(
        "check",
        "pre-flight check: the first login with the --params settings, and what is right and "
        "wrong about the configuration, step by step, with the fix (exit status 0 only when a "
        "login would succeed)");
    check->add_option("USER", command.user,
                      "a user of the registry (default: a made-up name, which the registry must "
                      "answer as unknown)");
    CLI::App *load = app.add_subcommand("load", "the session road from several threads at once");
    user_arg(load);
    load->add_option("DATASOURCE", options.load.data_sources,
                     "data-source names (default ServerDataSrc)");
    load->add_option("--threads", options.load.threads, "worker threads (default 4)")
        ->check(CLI::Range(1u, 1024u));
    CLI::Option *duration =
        load->add_option("--duration", options.load.duration_seconds, "seconds to run (default 10)")
            ->check(CLI::PositiveNumber);
    load->add_flag("--params-each-login", options.load.params_each_login,
                   "every worker's login carries the parameters, as some hosts pass them "
                   "(libTavrel.so only)");
    load->add_option("--requests", options.load.requests,
                     "sessions to run in all, instead of a duration")
        ->check(CLI::PositiveNumber)
        ->excludes(duration);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        /* No argument's text is repeated: a stray one may be a password. */
        std::string text = secret_input::refused_argument_message(app, e, argc, argv);
        if (app.get_subcommands().empty() && !app.remaining().empty()) {
            const int position = secret_input::stray_argument_position(app, argc, argv);
            text = "unknown command" +
                   (position > 0 ? " (argument " + std::to_string(position) + ")" : std::string()) +
                   "; commands: version, login, credentials, roles, userinfo, set-status, "
                   "set-credentials, change-password, session, load, check";
        }
        std::cerr << "adapter-host: " << text << "\nRun with --help for more information.\n";
        return kExitUsage;
    }
    command.name = app.get_subcommands().front()->get_name();
    if (command.name == "set-status") {
        command.account_status =
            options.set_status == "active" ? ACCOUNT_ACTIVE : ACCOUNT_SUSPENDED;
    }
    if (command.name == "session" && command.data_sources.empty()) {
        command.data_sources.push_back("ServerDataSrc");
    }
    if (command.name == "load") {
        options.load.user = command.user;
        const std::string base = options.adapter.substr(options.adapter.find_last_of('/') + 1);
        if (options.load.params_each_login &&
            (base.find("Lite") != std::string::npos || base.find("lite") != std::string::npos)) {
            return fail(options, kExitUsage,
                        "--params-each-login is for libTavrel.so: a login of libTavrelLite.so "
                        "with parameters must not overlap its other calls");
        }
        if (options.load.data_sources.empty()) options.load.data_sources.push_back("ServerDataSrc");
    }

    if (command.name == "check") {
        if (options.params_file.empty()) {
            return fail(options, kExitUsage, "check needs the parameter file: --params FILE");
        }
        /* A malformed --param, or a password in one, is a bad command line
         * here as for every command, not a finding. */
        adapter_host::HostParams scratch;
        std::string refused;
        for (const std::string &text : options.params) {
            if (!adapter_host::apply_param_option(text, &scratch, &refused)) {
                return fail(options, kExitUsage, refused);
            }
        }
        adapter_host::CheckRequest request;
        request.adapter_path = adapter_host::resolve_adapter_path(options.adapter);
        request.params_file = options.params_file;
        request.param_options = options.params;
        request.user = command.user;
        request.json = options.json;
        return adapter_host::run_check(request, std::cout, std::cerr);
    }

    /* The configuration, as the host would pass it. */
    adapter_host::HostParams params;
    SecretsWiper wiper{&command, &params};
    std::string error;
    if (!options.params_file.empty() &&
        !adapter_host::read_params_file(options.params_file, &params, &error)) {
        return fail(options, kExitUsage, error);
    }
    for (const std::string &text : options.params) {
        if (!adapter_host::apply_param_option(text, &params, &error)) {
            return fail(options, kExitUsage, error);
        }
    }
    for (const std::string &text : params.warnings) warn(text);
    if (!read_secrets(options, &command, &error)) return fail(options, kExitUsage, error);

    std::string path = adapter_host::resolve_adapter_path(options.adapter);
    host_kit::AdapterExports api;
    if (!host_kit::load_adapter(path, &api, &error)) {
        return fail(options, kExitNoAdapter, error);
    }
    /* Without any setting the host passes no array at all. */
    std::vector<AdapterParam> array = adapter_host::host_param_array(params);
    const AdapterParam *host_params = params.pairs.empty() ? nullptr : array.data();

    if (command.name == "load") {
        json outcome;
        bool started = adapter_host::run_load(api, host_params, options.load, options.show_secrets,
                                              &outcome, &error);
        json report{{"adapter", path}, {"command", "load"}};
        report.update(outcome);
        if (!started) {
            std::cerr << "adapter-host: " << error << '\n';
            if (options.json) {
                std::cout << dump(report) << '\n';
            } else if (report.contains("steps")) {
                adapter_host::print_report_text(report, std::cout);
            }
            return kExitFailed;
        }
        if (options.json) {
            std::cout << dump(report) << '\n';
        } else {
            adapter_host::print_load_text(report, std::cout);
        }
        return report["ok"].get<bool>() ? kExitOk : kExitFailed;
    }

    adapter_host::Road road;
    road.api = &api;
    road.show_secrets = options.show_secrets;
    adapter_host::run_command(command, host_params, &road);

    json report{{"adapter", path}, {"command", command.name}};
    report.update(adapter_host::road_report(road));
    if (options.json) {
        std::cout << dump(report) << '\n';
    } else {
        adapter_host::print_report_text(report, std::cout);
    }
    std::cout.flush();
    return road.failed ? kExitFailed : kExitOk;
}

} /* namespace */

int main(int argc, char **argv) {
    try {
        // By the time a handler below runs, the stack of run() has been unwound and SecretsWiper
        // has done its work.
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        // A fixed text through stdio, so that reporting the lack of memory builds no string.
        // bad_alloc derives from std::exception and must be caught before it.
        std::fputs("adapter-host: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "adapter-host: %s\n", e.what());
    } catch (...) {
        std::fputs("adapter-host: unexpected failure\n", stderr);
    }
    // Reached after an exception alone, since the normal way returns the status of run().
    return kExitUsage;
}
