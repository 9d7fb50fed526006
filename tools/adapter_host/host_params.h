/* The adapter's configuration as the host hands it over: name/value pairs,
 * read from a parameter file and from --param options, passed to
 * SecurityLogin8 as an AdapterParam array that ends with a null pair.
 *
 * Parameter file format: one "name=value" per line; blank lines and lines
 * whose first non-blank character is '#' are skipped; white space around the
 * name and around the value is dropped; the first '=' separates them, so a
 * value may itself contain '='. Names are passed exactly as written (the
 * adapters match them in lower case). */
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "adapter_interface.h"

namespace adapter_host {

/* A list, not a vector: pairs never move once made, so no copy of a secret
 * value is left behind in freed storage. */
struct HostParams {
    std::list<std::pair<std::string, std::string>> pairs; /* in order */
    std::vector<std::string> warnings;                    /* for standard error */
};

/* `text` in lower case (ASCII only), as the adapters compare setting names. */
std::string lower_case(std::string text);

/* True when `name` has an ASCII capital: the adapters do not recognise it. */
bool has_capital(const std::string &name);

/* True for setting names that hold a secret ("adminpassword",
 * "gatewaydatasrcpassword", "serverdatasrcpassword", ...): any name that
 * contains "password", without regard to case. */
bool is_secret_name(const std::string &name);

/* Appends the pairs of the file at `path`. Returns false with *error naming
 * the file (and line) when it cannot be read or a line is malformed. Adds a
 * warning when the file can be read by group or others and holds a secret. */
bool read_params_file(const std::string &path, HostParams *params, std::string *error);

/* Applies one "name=value" option: replaces every pair of that name read so
 * far (a file's value is overridden, not shadowed), or appends. Returns false
 * with *error when the text has no '=' or an empty name, and refuses a name
 * that holds a secret, since the command line is visible to other users (the
 * parameter file is the place for it). *error never shows the value. */
bool apply_param_option(const std::string &text, HostParams *params, std::string *error);

/* Overwrites the values of the secret settings (see is_secret_name). */
void wipe_secret_params(HostParams *params);

/* The host's array over `params` (which must outlive it): one AdapterParam per
 * pair, then {NULL, NULL}. */
std::vector<AdapterParam> host_param_array(const HostParams &params);

} /* namespace adapter_host */
