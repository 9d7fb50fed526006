/* The commands of registry-admin, each a function over the registry store.
 * They print results to standard output, errors to standard error, and
 * return the exit status: 0 done, 1 refused or failed (unknown name,
 * duplicate, missing file, unreadable password). */
#pragma once

#include <string>
#include <vector>

namespace registry_admin {

/* Everything the command line can give; each command reads what it needs. */
struct Request {
    std::string file;   /* --file, else ZNADMIN_REGISTRY */
    std::string domain; /* --domain, else the registry's only domain */
    std::string name;   /* user, group, domain or administrator name */
    std::string group;
    std::string user;
    std::string resource; /* resource id of a stored credential */
    int type = 0;         /* resource type of a stored credential */
    std::string sso_user; /* stored user name of a credential */
    std::string validity; /* "yes" or "no" */
    bool suspended = false;
    bool no_password = false;
    bool show_secrets = false;
    bool json = false; /* --json on a listing: one JSON document (listing.h) */
    /* On a directory (directory_commands.h). */
    std::string admin;         /* --admin: the administrator id to bind as */
    std::string password_file; /* --password-file: the administrator's password */
    /* export (export_ldif.h). */
    std::string base;              /* --base: the directory's base DN */
    std::string mapping;           /* --mapping: a mapping file */
    std::string output;            /* --output: a new file instead of standard output */
    long gid_base = 10000;         /* --gid-base: the first posixGroup's gidNumber */
    std::vector<std::string> skip; /* --skip: names left out when they cannot be carried */
};

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int create_registry(const Request &request);
int add_domain(const Request &request);
int list_domains(const Request &request);
int add_admin(const Request &request);
int add_user(const Request &request);
int list_users(const Request &request);
int remove_user(const Request &request);
int set_user_valid(const Request &request);
int set_user_password(const Request &request);
int check_user_password(const Request &request);
int add_group(const Request &request);
int remove_group(const Request &request);
int list_groups(const Request &request);
int add_member(const Request &request);
int remove_member(const Request &request);
int list_memberships(const Request &request);
int set_credential(const Request &request);
int list_credentials(const Request &request);
int remove_credential(const Request &request);
/* check.cpp: the file's mode, integrity and orphaned rows; 0 only when all
 * is well. */
int check_registry(const Request &request);

} /* namespace registry_admin */
