/* Load mode: the host's session road run by several threads at once against
 * one loaded adapter, with latency percentiles per export from fixed-size
 * histograms (memory independent of the run's length), and the calls slow
 * enough to have waited for a context (100 ms, the pool's first back-off).
 *
 * One SecurityLogin8 with the parameters starts the adapter on the calling
 * thread before the workers begin; the workers' logins carry no parameters,
 * as a host's do once the adapter has started. (The configuration-backed
 * adapter requires this: a login with parameters must not overlap its other
 * calls.) Each session: SecurityAdapterVersion, SecurityLogin8,
 * SecurityGetUsername8, SecurityGetAccountStatus8, SecurityGetCredentials8
 * per data source, SecurityGetRoles8, SecurityGetUserInfo8, then every block
 * released; a failed login ends its session early. */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "host_kit.h"

namespace adapter_host {

struct LoadOptions {
    unsigned threads = 4;
    double duration_seconds = 10.0; /* used when requests is 0 */
    uint64_t requests = 0;          /* total sessions over all threads; 0: run for the duration */
    std::string user;
    std::vector<std::string> data_sources;
    /* Every worker's login carries the parameters, as a host may pass them
     * on every login: after a rebuild of libTavrel.so's pool that failed
     * (every server out), only such a login starts the adapter again. Not
     * for libTavrelLite.so, whose logins with parameters must not overlap
     * its other calls. */
    bool params_each_login = false;
};

/* Runs the load and fills *report ({"load": {...}, "exports": [...], "ok"}).
 * Writes a progress line to standard error once a second. Returns false with
 * *error when the adapter could not be started (the first login failed); the
 * report then holds that login's step. Ctrl-C ends the run early with a
 * report of what ran. */
bool run_load(const host_kit::AdapterExports &api, const AdapterParam *params,
              const LoadOptions &options, bool show_secrets, nlohmann::ordered_json *report,
              std::string *error);

/* The table of a load report as text. */
void print_load_text(const nlohmann::ordered_json &report, std::ostream &out);

} /* namespace adapter_host */
