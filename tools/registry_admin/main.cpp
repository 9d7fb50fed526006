/*
 * registry-admin: creates and manages a registry file for libvxadminapi.so,
 * and the registry in a directory server.
 *
 *   registry-admin [--file PATH|URL] [--domain D] [--admin ID]
 *                  [--password-file FILE] COMMAND ...
 *
 * The location is --file or ZNADMIN_REGISTRY: a file, or an ldap:// or
 * ldaps:// URL, where the commands run through the library's storage seam
 * (directory_commands.h). Passwords are read from standard
 * input (one line) or, on a terminal, prompted for without echo; no
 * command takes one as an argument. Exit status: 0 done, 1 refused or
 * failed, 2 bad command line.
 */
#include <stdio.h>

#include <exception>
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "command_support.h"
#include "commands.h"
#include "directory_commands.h"
#include "export_ldif.h"
#include "refused_argument.h"

namespace {

using registry_admin::Request;

// The parser together with what it writes into. build binds options to fields of request and the
// callbacks hold a reference to the whole object, so it has to stay alive at one address until the
// parse is over.
struct Cli {
    CLI::App app{
        "Creates and manages a registry file of libvxadminapi.so, or the registry in a "
        "directory server (--file or ZNADMIN_REGISTRY an ldap:// or ldaps:// URL: give "
        "--domain and --admin; 'create', 'domain', 'admin', 'user check-password' and "
        "'export' work on a file only).\n"
        "Passwords are read from standard input, or prompted for without echo on a "
        "terminal; a directory administrator's also from --password-file.",
        "registry-admin"};
    // Filled in by the parser through the references bound in build. Several subcommands share a
    // field, such as name, which works because one command line selects exactly one of them.
    Request request;
    std::function<int(const Request &)> command;
    int (*file_command)(const Request &) = nullptr; /* the command chosen, by its file version */
};

/* A command whose callback selects `run`. */
CLI::App *command(Cli &cli, CLI::App *parent, const char *name, const char *description,
                  int (*run)(const Request &)) {
    CLI::App *sub = parent->add_subcommand(name, description);
    // Runs during the parse and only records the choice. main starts the command after parse has
    // returned, so an exception from a command reaches main's outer handlers instead of being
    // reported as a usage error.
    sub->callback([&cli, run] {
        cli.command = run;
        cli.file_command = run;
    });
    return sub;
}

/* --json on a listing (listing.h) or on check. */
CLI::Option *json_flag(CLI::App *listing, bool *json) {
    return listing->add_flag("--json", *json,
                             "Print one JSON document instead of lines (never a password)");
}

// A level that does nothing by itself: it has no callback, and a bare "user" without one of its
// subcommands is a parse error, so it ends as a bad command line.
CLI::App *group(CLI::App *parent, const char *name, const char *description) {
    CLI::App *sub = parent->add_subcommand(name, description);
    sub->require_subcommand(1);
    return sub;
}

void build(Cli &cli) {
    using namespace registry_admin;
    CLI::App &app = cli.app;
    Request &r = cli.request;
    app.require_subcommand(1);
    app.set_version_flag("--version", TAVREL_VERSION_LINE); /* set by cmake/TavrelInstall.cmake */
    app.add_option("-f,--file", r.file,
                   "Registry file, or a directory's ldap:// or ldaps:// URL (default: "
                   "$ZNADMIN_REGISTRY)");
    app.add_option("-d,--domain", r.domain,
                   "Domain to work in (default: the registry file's only domain; required "
                   "for a directory)");
    app.add_option("--admin", r.admin, "Directory only: the administrator id to bind as");
    app.add_option("--password-file", r.password_file,
                   "Directory only: a file of mode 0600 whose first line is the "
                   "administrator's password (default: prompt, or standard input)");

    CLI::App *create = command(cli, &app, "create",
                               "Create a new registry file with a domain "
                               "and its administrator (password from stdin or prompt); a file "
                               "only, never a directory URL",
                               create_registry);
    create->add_option("--domain", r.domain, "Name of the domain")->required();
    create->add_option("--admin", r.name, "Administrator id")->required();

    json_flag(command(cli, &app, "check",
                      "Check the file: its mode, its integrity, rows whose user or group is gone; "
                      "exit status 0 only when all is well",
                      check_registry),
              &r.json);

    CLI::App *domain = group(&app, "domain", "Domains of the registry (a file only)");
    command(cli, domain, "add", "Add a domain", add_domain)
        ->add_option("name", r.name, "Domain name")
        ->required();
    json_flag(command(cli, domain, "list", "List the domains", list_domains), &r.json);

    CLI::App *admin = group(&app, "admin", "Administrators of the domain (a file only)");
    command(cli, admin, "add", "Add an administrator (password from stdin or prompt)", add_admin)
        ->add_option("id", r.name, "Administrator id")
        ->required();

    CLI::App *user = group(&app, "user", "Users of the domain");
    CLI::App *user_add =
        command(cli, user, "add", "Add a user (password from stdin or prompt)", add_user);
    user_add->add_option("name", r.name, "User name")->required();
    user_add->add_flag("--suspended", r.suspended, "The account starts not valid");
    CLI::Option *no_password =
        user_add->add_flag("--no-password", r.no_password, "The user gets no password");
    user_add
        ->add_flag("--password-stdin",
                   "Read the password from standard input (the default when it is not "
                   "a terminal)")
        ->excludes(no_password);
    json_flag(command(cli, user, "list",
                      "List the users: name, active or suspended, password or not", list_users),
              &r.json);
    command(cli, user, "remove", "Remove a user with its memberships and credentials", remove_user)
        ->add_option("name", r.name, "User name")
        ->required();
    CLI::App *set_valid =
        command(cli, user, "set-valid", "Make an account valid (yes) or not (no)", set_user_valid);
    set_valid->add_option("name", r.name, "User name")->required();
    set_valid->add_option("valid", r.validity, "yes or no")
        ->required()
        ->check(CLI::IsMember({"yes", "no"}));
    CLI::App *set_password =
        command(cli, user, "set-password", "Set a user's password (from stdin or prompt)",
                set_user_password);
    set_password->add_option("name", r.name, "User name")->required();
    set_password->add_flag("--none", r.no_password, "Remove the password instead");
    command(cli, user, "check-password",
            "Check a password (from stdin or prompt) against the stored hash (a file only)",
            check_user_password)
        ->add_option("name", r.name, "User name")
        ->required();

    CLI::App *groups = group(&app, "group", "Groups of the domain");
    command(cli, groups, "add", "Add a group", add_group)
        ->add_option("name", r.name, "Group name")
        ->required();
    command(cli, groups, "remove", "Remove a group with its memberships", remove_group)
        ->add_option("name", r.name, "Group name")
        ->required();
    json_flag(command(cli, groups, "list", "List the groups", list_groups), &r.json);

    CLI::App *member = group(&app, "member", "Group memberships");
    CLI::App *member_add =
        command(cli, member, "add", "Make a user a member of a group", add_member);
    member_add->add_option("group", r.group, "Group name")->required();
    member_add->add_option("user", r.user, "User name")->required();
    CLI::App *member_remove = command(cli, member, "remove", "End a membership", remove_member);
    member_remove->add_option("group", r.group, "Group name")->required();
    member_remove->add_option("user", r.user, "User name")->required();
    CLI::App *member_list =
        command(cli, member, "list", "List a user's groups in membership order", list_memberships);
    member_list->add_option("user", r.user, "User name")->required();
    json_flag(member_list, &r.json);

    CLI::App *cred = group(&app, "cred", "Stored single-sign-on credentials of a user");
    CLI::App *cred_set = command(cli, cred, "set",
                                 "Create or replace a credential (stored password from stdin "
                                 "or prompt)",
                                 set_credential);
    cred_set->add_option("user", r.user, "User name")->required();
    cred_set->add_option("resource", r.resource, "Resource id, e.g. SiebelCred-ServerDataSrc")
        ->required();
    cred_set->add_option("--type", r.type, "Resource type")->capture_default_str();
    cred_set->add_option("--sso-user", r.sso_user, "Stored user name")->required();
    CLI::App *cred_list =
        command(cli, cred, "list", "List a user's credentials: resource, type, stored user",
                list_credentials);
    cred_list->add_option("user", r.user, "User name")->required();
    CLI::Option *show_secrets =
        cred_list->add_flag("--show-secrets", r.show_secrets, "Also print the stored passwords");
    json_flag(cred_list, &r.json)->excludes(show_secrets);
    CLI::App *cred_remove = command(cli, cred, "remove", "Remove a credential", remove_credential);
    cred_remove->add_option("user", r.user, "User name")->required();
    cred_remove->add_option("resource", r.resource, "Resource id")->required();
    cred_remove->add_option("--type", r.type, "Resource type")->capture_default_str();

    CLI::App *export_command =
        command(cli, &app, "export",
                "Write the domain of a registry file as LDIF for a directory server (users' "
                "and administrators' passwords cannot be carried: the output names who needs "
                "a new one)",
                export_ldif);
    export_command->add_option("--base", r.base, "The directory's base DN, e.g. dc=example,dc=com")
        ->required();
    export_command->add_option("--mapping", r.mapping,
                               "A mapping file (ZNADMIN_LDAP_CONFIG format) for another layout");
    export_command->add_option("--output", r.output,
                               "A new file (mode 0600) instead of standard output");
    export_command
        ->add_option("--gid-base", r.gid_base,
                     "gidNumber of the first group when the mapping writes posixGroup groups "
                     "(each next group in the file's order gets the next number)")
        ->capture_default_str()
        ->check(CLI::Range(0L, 2147483647L));
    export_command
        ->add_option("--skip", r.skip,
                     "Leave out a user, group, administrator or credential (by resource id) of "
                     "this name that a directory cannot take, instead of failing; repeatable")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

} /* namespace */

int main(int argc, char **argv) {
    try {
        Cli cli;
        build(cli);
        try {
            cli.app.parse(argc, argv);
        } catch (const CLI::ParseError &e) {
            /* A stray argument may be a password: never repeated. */
            int rc = secret_input::report_parse_error(cli.app, e, argc, argv);
            // Reduces the parser's own codes, such as 106 for a missing required option, to the
            // one usage status; help and version requests come back as 0.
            return rc == 0 ? 0 : registry_admin::kExitUsage;
        }
        // Calling an empty std::function would throw and end as kExitFailed; this keeps a command
        // line that selected nothing a usage error.
        if (!cli.command) return registry_admin::kExitUsage;
        // Asked for every command alike: main does not sort out the file-only ones, so
        // run_on_directory gets them too when the location is a directory.
        if (cli.file_command != nullptr &&
            registry_admin::is_directory_location(registry_admin::request_location(cli.request))) {
            return registry_admin::run_on_directory(cli.file_command, cli.request);
        }
        return cli.command(cli.request);
    } catch (const std::exception &e) {
        fprintf(stderr, "registry-admin: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "registry-admin: unexpected failure\n");
    }
    // Reached only from the two handlers above, as each path through the try block returns by
    // itself.
    return registry_admin::kExitFailed;
}
