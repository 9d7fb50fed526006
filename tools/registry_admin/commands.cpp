/*
 * registry-admin's commands. Each opens the registry file, works through
 * the store (the same code as libvxadminapi.so) and closes it again.
 * Passwords come from the shared prompt (standard input or a terminal
 * without echo), never from the command line, and are wiped once the store
 * has them. The prompt refuses an empty password and one with a zero byte,
 * which the store would keep as a password anybody can type or cut short.
 */
#include "commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "command_support.h"
#include "listing.h"
#include "registry_store.h"
#include "secret_input.h"

namespace registry_admin {
namespace {

// A unique_ptr calls its deleter only for a non-null pointer, so a Store that was never filled
// closes nothing, and a filled one is closed on every way out of a command.
struct StoreCloser {
    void operator()(regstore *store) const { regstore_close(store); }
};
using Store = std::unique_ptr<regstore, StoreCloser>;

/* The registry holds stored credential passwords as given, so it must not
 * be readable by anyone but its owner. */
void warn_if_exposed(const std::string &path) {
    struct stat st;
    // Mask 077 keeps the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0 and
    // stays quiet. A failed stat gives no warning; this check never stops a command.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        fprintf(stderr,
                "registry-admin: warning: %s can be read or written by others (mode %04o); it "
                "holds stored passwords: chmod 600 %s\n",
                path.c_str(), static_cast<unsigned>(st.st_mode & 07777), path.c_str());
    }
}

/* Opens the existing registry and settles the domain: --domain, or the only
 * domain the registry has. */
int open_registry(const Request &request, Store *store, std::string *domain) {
    std::string path = registry_file(request);
    if (path.empty()) return kExitFailed;
    regstore *opened = nullptr;
    char *error = nullptr;
    int status = regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &opened, &error);
    if (status != REGSTORE_OK) return finish(status, error);
    // From here the caller's Store owns the handle, so the later error returns need no close of
    // their own.
    store->reset(opened);
    warn_if_exposed(path);
    // A null domain is how a caller says it works on the registry as a whole. Adding the first
    // domain depends on it, since the count below would refuse a registry that has none.
    if (domain == nullptr) return kExitOk;
    // The given name is not looked up here; the store call that follows receives it as typed.
    if (!request.domain.empty()) {
        *domain = request.domain;
        return kExitOk;
    }
    char **names = nullptr;
    size_t count = 0;
    status = regstore_list_domains(opened, &names, &count, &error);
    if (status != REGSTORE_OK) return finish(status, error);
    // The name is copied into the string before the list is freed. With 0 or 2 names nothing is
    // copied, and the message below tells the two cases apart.
    if (count == 1) *domain = names[0];
    regstore_free_names(names, count);
    if (count != 1) {
        return complain(count == 0 ? "the registry has no domain: add one with 'domain add'"
                                   : "the registry has several domains: choose one with --domain");
    }
    return kExitOk;
}

using secret_input::wipe;

/* How a command asks for its password; `skip` asks for none and hands the
 * store NULL ("no password"). */
struct Prompt {
    const char *text;
    // True where a password is being set, so that a mistyped one is caught on a terminal; false
    // where one is only compared.
    bool confirm;
    bool skip;
};
// With skip set, the text and confirm fields are never read.
constexpr Prompt kNoPassword = {"", false, true};

/* Opens the registry and its domain, reads the password the prompt asks for
 * and runs call(store, domain, password, &error), one store call, wiping the
 * password afterwards. Returns the exit status. */
template <typename Call>
int run_with_password(const Request &request, const Prompt &prompt, Call call) {
    Store store;
    std::string domain;
    // The registry and domain are settled before the prompt, so a missing file or an ambiguous
    // domain fails before the operator has typed a password.
    int rc = open_registry(request, &store, &domain);
    if (rc != kExitOk) return rc;
    std::string password;
    if (!prompt.skip && !get_password(prompt.text, prompt.confirm, &password)) {
        return kExitFailed;
    }
    char *error = nullptr;
    // The skipped prompt must give null and not the empty string's c_str(), because the store is
    // to see "no password" and not a password of length zero. Both pointers belong to locals of
    // this function, so they hold only for the length of the call.
    int status =
        call(store.get(), domain.c_str(), prompt.skip ? nullptr : password.c_str(), &error);
    // Wiped whatever the status is, and before finish reports it. The Store closes the registry
    // only on return, after the message has been printed and freed.
    wipe(&password);
    return finish(status, error);
}

/* The same for a store call without a password: call(store, domain, &error). */
template <typename Call>
int run_in_domain(const Request &request, Call call) {
    // The wrapper drops the password argument, which is null here. Capturing the call by reference
    // is enough, since run_with_password runs it before it returns.
    return run_with_password(request, kNoPassword,
                             [&call](regstore *store, const char *domain, const char *,
                                     char **error) { return call(store, domain, error); });
}

/* Runs a listing of names, call(store, domain, &names, &count, &error), and
 * prints what it found under `key` (listing.h). */
template <typename Call>
int print_listing(const Request &request, const char *key, Call call) {
    return run_in_domain(request, [&](regstore *store, const char *domain, char **error) {
        char **names = nullptr;
        size_t count = 0;
        // The error argument is already the address of run_with_password's variable, so it is
        // passed on as it is; the message is reported there by finish, after this lambda has
        // returned the status.
        int status = call(store, domain, &names, &count, error);
        print_names(request, status, domain, key, names, count);
        // The names are freed only after they are printed; a failed call that left them untouched
        // comes here with null and 0.
        regstore_free_names(names, count);
        return status;
    });
}

} /* namespace */

int create_registry(const Request &request) {
    std::string path = registry_file(request);
    if (path.empty()) return kExitFailed;
    std::string password;
    // Asked for before the file is created, so a refused or mismatched password leaves no registry
    // behind.
    if (!get_password("Administrator password: ", true, &password)) return kExitFailed;
    regstore *opened = nullptr;
    char *error = nullptr;
    // The exclusive flag makes this an open of a new file only. The removal further down relies on
    // that: it is reached only after this open succeeded, so it cannot delete a registry that was
    // there before.
    int status = regstore_open(path.c_str(), REGSTORE_OPEN_CREATE | REGSTORE_OPEN_EXCLUSIVE,
                               &opened, &error);
    if (status != REGSTORE_OK) {
        wipe(&password);
        return finish(status, error);
    }
    Store store(opened);
    status = regstore_add_domain(opened, request.domain.c_str(), &error);
    // The administrator is added only once the domain exists. If the domain fails, this step is
    // skipped and its status and message are what finish reports.
    if (status == REGSTORE_OK) {
        status = regstore_add_admin(opened, request.domain.c_str(), request.name.c_str(),
                                    password.c_str(), &error);
    }
    wipe(&password);
    if (status != REGSTORE_OK) {
        // Closed first, so that the store no longer has the file open when it is removed. The
        // status and the message are held apart from the store and outlive it.
        store.reset();
        remove(path.c_str()); /* a half-made registry is of no use */
    }
    return finish(status, error);
}

int add_domain(const Request &request) {
    Store store;
    int rc = open_registry(request, &store, nullptr);
    if (rc != kExitOk) return rc;
    char *error = nullptr;
    // The variable is passed to finish by reference, so it is read after the store call has set
    // it, whatever order the arguments are evaluated in.
    return finish(regstore_add_domain(store.get(), request.name.c_str(), &error), error);
}

int list_domains(const Request &request) {
    Store store;
    int rc = open_registry(request, &store, nullptr);
    if (rc != kExitOk) return rc;
    char **names = nullptr;
    size_t count = 0;
    char *error = nullptr;
    int status = regstore_list_domains(store.get(), &names, &count, &error);
    // The null domain goes with a listing that belongs to no single domain.
    print_names(request, status, nullptr, "domains", names, count);
    regstore_free_names(names, count);
    return finish(status, error);
}

int add_admin(const Request &request) {
    return run_with_password(
        request, {"Administrator password: ", true, false},
        [&request](regstore *store, const char *domain, const char *password, char **error) {
            return regstore_add_admin(store, domain, request.name.c_str(), password, error);
        });
}

int add_user(const Request &request) {
    return run_with_password(
        request, {"Password: ", true, request.no_password},
        [&request](regstore *store, const char *domain, const char *password, char **error) {
            // With no_password set the prompt is skipped and the password arrives here as null.
            // The store takes a valid flag, the opposite of suspended, hence 0 for a suspended
            // user and 1 otherwise.
            return regstore_add_user(store, domain, request.name.c_str(), password,
                                     request.suspended ? 0 : 1, error);
        });
}

int list_users(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        regstore_user *users = nullptr;
        size_t count = 0;
        int status = regstore_list_users(store, domain, &users, &count, error);
        // The rows are built from the store's array, turning its integer flags into bools, and are
        // printed before that array is freed. On failure the count stays as the store left it, and
        // the status goes to the printer too.
        std::vector<UserRow> rows;
        for (size_t i = 0; i < count; ++i) {
            rows.push_back({users[i].name, users[i].valid != 0, users[i].has_password != 0});
        }
        print_users(request, status, domain, rows);
        regstore_free_users(users, count);
        return status;
    });
}

int remove_user(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        return regstore_remove_user(store, domain, request.name.c_str(), error);
    });
}

int set_user_valid(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        // Only the exact text "yes" makes the user valid; every other value that reaches this line
        // makes the user invalid.
        return regstore_set_user_valid(store, domain, request.name.c_str(),
                                       request.validity == "yes" ? 1 : 0, error);
    });
}

int set_user_password(const Request &request) {
    return run_with_password(
        request, {"New password: ", true, request.no_password},
        [&request](regstore *store, const char *domain, const char *password, char **error) {
            return regstore_set_user_password(store, domain, request.name.c_str(), password, error);
        });
}

int check_user_password(const Request &request) {
    // One entry is enough, as nothing is stored: a typing mistake only makes the check fail.
    return run_with_password(
        request, {"Password: ", false, false},
        [&request](regstore *store, const char *domain, const char *password, char **error) {
            int status =
                regstore_check_user_password(store, domain, request.name.c_str(), password, error);
            // Only a match prints to standard output. Any other status goes back to finish, which
            // writes to standard error and gives the failing exit status, so a script can rely on
            // the status alone.
            if (status == REGSTORE_OK) printf("password matches\n");
            return status;
        });
}

int add_group(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        return regstore_add_group(store, domain, request.name.c_str(), error);
    });
}

int remove_group(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        return regstore_remove_group(store, domain, request.name.c_str(), error);
    });
}

int list_groups(const Request &request) {
    // The store function takes exactly the arguments print_listing passes, so it needs no lambda
    // around it.
    return print_listing(request, "groups", regstore_list_groups);
}

int add_member(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        return regstore_add_member(store, domain, request.group.c_str(), request.user.c_str(),
                                   error);
    });
}

int remove_member(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        return regstore_remove_member(store, domain, request.group.c_str(), request.user.c_str(),
                                      error);
    });
}

int list_memberships(const Request &request) {
    // The user is one argument more than print_listing passes, so the lambda supplies it from the
    // request.
    return print_listing(request, "groups",
                         [&request](regstore *store, const char *domain, char ***names,
                                    size_t *count, char **error) {
                             return regstore_list_memberships(store, domain, request.user.c_str(),
                                                              names, count, error);
                         });
}

int set_credential(const Request &request) {
    return run_with_password(
        request, {"Stored password: ", true, false},
        [&request](regstore *store, const char *domain, const char *password, char **error) {
            // Two different names go in: user is the registry's user who owns the credential,
            // sso_user the name stored in it. The password here is always a real one, since this
            // prompt is never skipped.
            return regstore_set_credential(store, domain, request.user.c_str(),
                                           request.resource.c_str(), request.type,
                                           request.sso_user.c_str(), password, error);
        });
}

int list_credentials(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        regstore_credential *list = nullptr;
        size_t count = 0;
        int status =
            regstore_list_credentials(store, domain, request.user.c_str(), &list, &count, error);
        // Printed straight from the store's array, so the free has to stay after it.
        print_credentials(request, status, domain, list, count);
        regstore_free_credentials(list, count);
        return status;
    });
}

int remove_credential(const Request &request) {
    return run_in_domain(request, [&request](regstore *store, const char *domain, char **error) {
        // The resource and the type are both passed, as in set_credential, to say which of the
        // user's credentials goes; no password is asked for.
        return regstore_remove_credential(store, domain, request.user.c_str(),
                                          request.resource.c_str(), request.type, error);
    });
}

} /* namespace registry_admin */
