/* The commands of adapter-host, each a road of export calls made in the
 * host's order: every command that concerns a user logs the user in first
 * (with the parameters) and stops when that login fails; the user record is
 * given back at the end. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_road.h"

namespace adapter_host {

/* One DATASOURCE=user argument of set-credentials, with the password that
 * was read for it (never from the command line). */
struct CredentialSpec {
    std::string data_source;
    std::string username;
    std::string password;
};

/* Splits at the first '='. Returns false with *error for a missing '=', an
 * empty data-source name, or a ':' (a password on the command line, which is
 * refused); the message never shows what follows the ':'. */
bool parse_credential_spec(const std::string &text, CredentialSpec *spec, std::string *error);

struct Command {
    std::string name; /* "version", "login", "session", ... */
    std::string user;
    std::vector<std::string> data_sources;   /* credentials, session */
    int32_t account_status = 0;              /* set-status: ACCOUNT_ACTIVE or ACCOUNT_SUSPENDED */
    std::vector<CredentialSpec> credentials; /* set-credentials, passwords filled in */
    std::string new_password;                /* change-password */
};

/* Runs the command's road. `params` is the host's array (null end). */
void run_command(const Command &command, const AdapterParam *params, Road *road);

} /* namespace adapter_host */
