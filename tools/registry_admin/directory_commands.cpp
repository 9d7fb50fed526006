/*
 * registry-admin's commands on a directory server (directory_commands.h).
 * Each opens one session of the storage seam, makes its calls and closes
 * it. Every secret (the administrator's, a user's, a stored one) is wiped
 * once the session has it.
 */
#include "directory_commands.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "admin_password.h"
#include "command_support.h"
#include "ldap_mapping.h"
#include "listing.h"
#include "secret_input.h"
#include "storage.h"
#include "vxadminapi_codes.h"

namespace registry_admin {
namespace {

using vxadmin::Storage;
using vxadmin::StorageUser;

// Runs the user, group, member and credential commands against a directory server, with one short
// session per command. run_on_directory finds the file command's address in kCommands and calls
// the matching dir_ function, which wraps its storage call in a lambda for in_session or
// with_secret. Those two open the session with open_session, run the lambda and hand its status
// and error text to finish. The session closes when its unique_ptr goes out of scope, on early
// returns too. Commands that make or remove users and groups pass refused_on_active_directory
// first.
struct StorageCloser {
    void operator()(Storage *storage) const { storage->ops->close(storage); }
};
using Session = std::unique_ptr<Storage, StorageCloser>;

/* Opens the session: the location, --domain and --admin given, the
 * administrator's password read and the bind made. */
int open_session(const Request &request, Session *session) {
    // Both options are tested before the password is read, so a missing one is reported without a
    // prompt.
    if (request.domain.empty()) return complain("a directory needs --domain");
    if (request.admin.empty()) return complain("a directory needs --admin, the administrator id");
    std::string password, error;
    if (!read_admin_password(request.password_file, &password, &error)) return complain(error);
    Storage *opened = nullptr;
    char *message = nullptr;
    // The call gives back a session in `opened`, or a code and perhaps a text in `message`. Both
    // pointers start as null, so the tests below hold whichever of them is set.
    uint32_t code =
        vxadmin::storage_open(request_location(request).c_str(), request.admin.c_str(),
                              password.c_str(), request.domain.c_str(), &opened, &message);
    // Wiped before the code is looked at, so that the failure path and the success path both pass
    // through the wipe.
    secret_input::wipe(&password);
    if (code != ZNADMIN_CODE_OK) {
        // A null message is taken as an allocation failure, hence the fixed text. It has to be
        // printed before the free; free itself accepts null.
        complain(message != nullptr ? message : "cannot open the registry (out of memory)");
        free(message);
        return kExitFailed;
    }
    free(message);
    // Ownership passes to the caller's Session before the next check, so a store refused for lack
    // of an admin table is still closed when the caller returns.
    session->reset(opened);
    if (opened->ops->admin == nullptr) return complain("this registry takes no administration");
    return kExitOk;
}

/* Opens the session and runs call(session, &error). */
template <typename Call>
int in_session(const Request &request, Call call) {
    Session session;
    int rc = open_session(request, &session);
    if (rc != kExitOk) return rc;
    char *error = nullptr;
    int status = call(session.get(), &error);
    // finish runs while the session is still open; the destructor closes it once the exit status
    // is known.
    return finish(status, error);
}

/* The same, with a secret read after the bind: call(session, secret, &error). */
template <typename Call>
int with_secret(const Request &request, const char *prompt, bool confirm, Call call) {
    Session session;
    int rc = open_session(request, &session);
    if (rc != kExitOk) return rc;
    std::string secret;
    // Asked only after the bind has succeeded, so a wrong administrator password fails before
    // anyone types a new secret. If reading fails, the return still closes the session.
    if (!get_password(prompt, confirm, &secret)) return kExitFailed;
    char *error = nullptr;
    // The pointer from c_str() is good only until the wipe below, so a call must not keep it for
    // later use.
    int status = call(session.get(), secret.c_str(), &error);
    secret_input::wipe(&secret);
    return finish(status, error);
}

/* Users and groups on Active Directory are made and removed with its own
 * tools; the refusal comes before any password is asked for. The mapping
 * file's own faults are left to the session, which names them. */
int refused_on_active_directory(const char *what) {
    const char *path = getenv("ZNADMIN_LDAP_CONFIG");
    // Without a mapping file named in the environment the command may go on; an empty variable
    // counts as unset.
    if (path == nullptr || *path == '\0') return kExitOk;
    vxadmin::directory::Mapping *mapping = vxadmin::directory::mapping_new();
    if (mapping == nullptr) return complain("out of memory");
    char *message = nullptr;
    // The order around && matters: lockout is looked at only after a successful read. A file that
    // cannot be read gives false, and the command goes on to the session.
    bool active_directory =
        vxadmin::directory::mapping_read(path, mapping, &message) == ZNADMIN_CODE_OK &&
        mapping->lockout == vxadmin::directory::Lockout::kActiveDirectory;
    free(message);
    vxadmin::directory::mapping_free(mapping);
    if (!active_directory) return kExitOk;
    fprintf(stderr,
            "registry-admin: on Active Directory (lockout active-directory in %s), %s with the "
            "directory's own tools (samba-tool, Active Directory Users and Computers); "
            "registry-admin sets members, validity, passwords and stored credentials there\n",
            path, what);
    return kExitFailed;
}

int dir_add_user(const Request &request) {
    if (int rc = refused_on_active_directory("users are made"); rc != kExitOk) return rc;
    // One lambda serves both ways below, a null password standing for none. The store takes
    // validity, not suspension, so suspended true becomes 0 and false becomes 1.
    auto add = [&request](Storage *s, const char *password, char **error) {
        return s->ops->admin->add_user(s, request.name.c_str(), password, request.suspended ? 0 : 1,
                                       error);
    };
    if (request.no_password) {
        return in_session(request,
                          [&add](Storage *s, char **error) { return add(s, nullptr, error); });
    }
    return with_secret(request, "Password: ", true, add);
}

int dir_list_users(const Request &request) {
    return in_session(request, [&request](Storage *s, char **error) {
        StorageUser *users = nullptr;
        size_t count = 0;
        int status = s->ops->admin->list_users(s, &users, &count, error);
        std::vector<UserRow> rows;
        for (size_t i = 0; i < count; ++i) {
            rows.push_back({users[i].name, users[i].valid != 0, users[i].has_password != 0});
        }
        // Printed before the array is freed, so the names are good however UserRow holds them. The
        // status is passed along here and also returned, for finish to use.
        print_users(request, status, request.domain.c_str(), rows);
        vxadmin::storage_free_users(users, count);
        return status;
    });
}

int dir_remove_user(const Request &request) {
    if (int rc = refused_on_active_directory("users are removed"); rc != kExitOk) return rc;
    return in_session(request, [&request](Storage *s, char **error) {
        return s->ops->admin->remove_user(s, request.name.c_str(), error);
    });
}

int dir_set_user_valid(const Request &request) {
    return in_session(request, [&request](Storage *s, char **error) {
        // Only the exact text "yes" gives 1. "no" gives 0, and so would "Yes" or an empty string,
        // as no other value is reported here.
        return s->ops->set_user_valid(s, request.name.c_str(), request.validity == "yes" ? 1 : 0,
                                      error);
    });
}

int dir_set_user_password(const Request &request) {
    // Refused before a session is opened, so no administrator password is asked for in vain.
    if (request.no_password) {
        return complain(
            "a directory keeps its users' passwords: 'set-password --none' works on "
            "a registry file only");
    }
    return with_secret(request, "New password: ", true,
                       [&request](Storage *s, const char *password, char **error) {
                           return s->ops->set_user_password(s, request.name.c_str(), password,
                                                            error);
                       });
}

int dir_add_group(const Request &request) {
    if (int rc = refused_on_active_directory("groups are made"); rc != kExitOk) return rc;
    return in_session(request, [&request](Storage *s, char **error) {
        return s->ops->admin->add_group(s, request.name.c_str(), error);
    });
}

int dir_remove_group(const Request &request) {
    if (int rc = refused_on_active_directory("groups are removed"); rc != kExitOk) return rc;
    return in_session(request, [&request](Storage *s, char **error) {
        return s->ops->admin->remove_group(s, request.name.c_str(), error);
    });
}

int dir_list_groups(const Request &request) {
    return in_session(request, [&request](Storage *s, char **error) {
        char **names = nullptr;
        size_t count = 0;
        int status = s->ops->admin->list_groups(s, &names, &count, error);
        print_names(request, status, request.domain.c_str(), "groups", names, count);
        regstore_free_names(names, count);
        return status;
    });
}

int dir_add_member(const Request &request) {
    return in_session(request, [&request](Storage *s, char **error) {
        // Group first, then user: both are plain strings, so swapped arguments would compile
        // without complaint.
        return s->ops->admin->add_member(s, request.group.c_str(), request.user.c_str(), error);
    });
}

int dir_remove_member(const Request &request) {
    return in_session(request, [&request](Storage *s, char **error) {
        return s->ops->admin->remove_member(s, request.group.c_str(), request.user.c_str(), error);
    });
}

int dir_list_memberships(const Request &request) {
    return in_session(request, [&request](Storage *s, char **error) {
        char **names = nullptr;
        size_t count = 0;
        int status = s->ops->list_memberships(s, request.user.c_str(), &names, &count, error);
        print_names(request, status, request.domain.c_str(), "groups", names, count);
        regstore_free_names(names, count);
        return status;
    });
}

int dir_set_credential(const Request &request) {
    return with_secret(request, "Stored password: ", true,
                       [&request](Storage *s, const char *password, char **error) {
                           return s->ops->admin->set_credential(
                               s, request.user.c_str(), request.resource.c_str(), request.type,
                               request.sso_user.c_str(), password, error);
                       });
}

int dir_list_credentials(const Request &request) {
    return in_session(request, [&request](Storage *s, char **error) {
        regstore_credential *list = nullptr;
        size_t count = 0;
        int status = s->ops->list_credentials(s, request.user.c_str(), &list, &count, error);
        print_credentials(request, status, request.domain.c_str(), list, count);
        regstore_free_credentials(list, count);
        return status;
    });
}

int dir_remove_credential(const Request &request) {
    return in_session(request, [&request](Storage *s, char **error) {
        // User, resource id and type together pick the credential, the same three that
        // set_credential is given; the stored user name takes no part.
        return s->ops->remove_credential(s, request.user.c_str(), request.resource.c_str(),
                                         request.type, error);
    });
}

/* The file command each directory command stands for. */
struct Pair {
    // Serves as a key only: run_on_directory compares this address and does not call it.
    int (*file_command)(const Request &);
    int (*directory_command)(const Request &);
};
// A command without a row here is refused on a directory, so a new one that is to work there needs
// its row. The functions share one signature, so the compiler cannot notice a row that pairs the
// wrong two.
const Pair kCommands[] = {
    {registry_admin::add_user, dir_add_user},
    {registry_admin::list_users, dir_list_users},
    {registry_admin::remove_user, dir_remove_user},
    {registry_admin::set_user_valid, dir_set_user_valid},
    {registry_admin::set_user_password, dir_set_user_password},
    {registry_admin::add_group, dir_add_group},
    {registry_admin::remove_group, dir_remove_group},
    {registry_admin::list_groups, dir_list_groups},
    {registry_admin::add_member, dir_add_member},
    {registry_admin::remove_member, dir_remove_member},
    {registry_admin::list_memberships, dir_list_memberships},
    {registry_admin::set_credential, dir_set_credential},
    {registry_admin::list_credentials, dir_list_credentials},
    {registry_admin::remove_credential, dir_remove_credential},
};

} /* namespace */

bool is_directory_location(const std::string &location) {
    return vxadmin::storage_is_directory(location.c_str());
}

int run_on_directory(int (*file_command)(const Request &), const Request &request) {
    // A file command stands in the table once, so the first match is the only one and the order of
    // the rows does not matter.
    for (const Pair &pair : kCommands) {
        if (pair.file_command == file_command) return pair.directory_command(request);
    }
    return complain(
        "this command works on a registry file only (create, domain, admin, "
        "check-password and export need a file; on a directory use its own tools)");
}

} /* namespace registry_admin */
