/* A second host for the shared-directory test: a process of its own with its
 * own libTavrel.so, pointed by ZNADMIN_REGISTRY at the same directory.
 *
 *   registry_ldap_host get USER DATASOURCE
 *       stdin: the administrator's password, then the stored password the
 *       caller expects. Logs USER in and prints
 *       "rc=<rc> user=<stored user> password=<same|different>".
 *   registry_ldap_host set USER DATASOURCE STOREDUSER
 *       stdin: the administrator's password, then the new stored password.
 *       Logs USER in, replaces the user's credentials with that one through
 *       SecuritySetUserInfo8 and prints "rc=<rc>".
 *
 * The administrator is "admin" of domain "corp". Passwords come on standard
 * input, never on the command line, and are never printed. Exit status 0
 * when every call answered, 1 otherwise. */
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <string>

#include "adapter_interface.h"
#include "host_library.h"

namespace {

bool read_line(std::string *line) { return static_cast<bool>(std::getline(std::cin, *line)); }

} /* namespace */

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s get|set USER DATASOURCE [STOREDUSER]\n", argv[0]);
        return 2;
    }
    std::string command = argv[1];
    std::string admin_password, secret;
    if (!read_line(&admin_password) || !read_line(&secret)) {
        fprintf(stderr, "two lines expected on standard input\n");
        return 2;
    }
    host_kit::AdapterExports api;
    std::string error;
    if (!host_kit::load_adapter(tavrel_test::library_path("libTavrel.so"), &api, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    AdapterParam params[] = {{"adminname", "admin"},
                             {"adminpassword", admin_password.c_str()},
                             {"domain", "corp"},
                             {"contextpoolsize", "1"},
                             {nullptr, nullptr}};
    AdapterUser *user = nullptr;
    char *message = nullptr;
    int32_t rc = api.Login(argv[2], "", params, &user, &message);
    api.FreeErrMessage(message);
    message = nullptr;
    if (rc != RC_OK) {
        printf("login rc=%d\n", rc);
        host_kit::release_user(api, user);
        return 1;
    }

    int status = 0;
    if (command == "get") {
        AdapterCredential *credential = nullptr;
        rc = api.GetCredentials(user, argv[3], &credential, &message);
        bool same = credential != nullptr && credential->password != nullptr &&
                    secret == credential->password;
        printf("rc=%d user=%s password=%s\n", rc,
               credential != nullptr && credential->username != nullptr ? credential->username
                                                                        : "(null)",
               same ? "same" : "different");
        host_kit::release_credential(api, credential);
    } else if (command == "set" && argc == 5) {
        AdapterCredential entry = {const_cast<char *>(secret.c_str()), argv[3], argv[4]};
        AdapterCredential *entries[] = {&entry, nullptr};
        AdapterUserInfo info = {};
        info.account_status = ACCOUNT_UNKNOWN; /* validity left alone */
        info.credentials = entries;
        rc = api.SetUserInfo(user, nullptr, &info, &message);
        printf("rc=%d\n", rc);
    } else {
        fprintf(stderr, "unknown command %s\n", command.c_str());
        status = 2;
    }
    api.FreeErrMessage(message);
    host_kit::release_user(api, user);
    return status;
}
