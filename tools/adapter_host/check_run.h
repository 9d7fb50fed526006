/* adapter-host check: the pre-flight check of a configuration. It loads the
 * adapter as the host does, runs the first login with the given settings and
 * tells the operator, step by step, what is right and what is wrong, with the
 * fix. What the adapter did is learnt from its own answers and from its trace
 * (a trace file of the check's own, in a private temporary folder, when the
 * settings name none); what the adapter cannot see (file modes, the
 * environment the platform libraries read) the check looks at itself.
 *
 * Results: 0 when a login would succeed and nothing must be fixed; 1 when a
 * step failed; 2 for a bad command line; 3 when the adapter cannot be loaded.
 * Never prints a password, a key or a ciphertext. With `json` the report is
 * one JSON object: the adapter, the parameter file, the user, every finding
 * (verdict "ok", "note", "warn" or "fail", step, what, fix), the number of
 * problems and whether a login would succeed. */
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace adapter_host {

struct CheckRequest {
    std::string adapter_path;               /* resolved already */
    std::string params_file;                /* required */
    std::vector<std::string> param_options; /* --param name=value, applied after the file */
    std::string user;                       /* empty: a made-up user name is logged in */
    bool json = false;                      /* the report as one JSON object */
};

/* The name logged in when the operator gives none: a user no registry holds. */
extern const char kMadeUpUser[];

int run_check(const CheckRequest &request, std::ostream &out, std::ostream &err);

} /* namespace adapter_host */
