/* What the steps of adapter-host check share: the settings as the host passes
 * them, the adapter's answers to the first login, and the lines the adapter
 * wrote to the trace during the check. Each adapter has its own steps
 * (check_registry.cpp, check_lite.cpp); the parameter file and the spelling
 * of the settings are common (check_run.cpp).
 *
 * Conventions: one thread; the state owns the user record and gives it back
 * through the host kit when it goes. Steps only append findings. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "finding.h"
#include "host_kit.h"
#include "host_params.h"

namespace adapter_host {

struct CheckState {
    const host_kit::AdapterExports *api = nullptr;
    const AdapterParam *host_params = nullptr; /* the array the login got */
    HostParams params;
    std::string params_file;
    std::string user;
    bool made_up_user = false;

    int32_t login_rc = -1;
    std::string login_message;      /* the login's error message, "" for none */
    AdapterUser *record = nullptr;  /* the login's user record, or null */
    bool traced = false;            /* the trace could be read */
    std::vector<std::string> trace; /* the lines written during the check */
    diagnosis::Findings findings;
    bool login_would_succeed = false; /* set by the adapter's steps */
};

/* The value of the last pair named exactly `name`, or null. */
const std::string *param_value(const CheckState &state, const char *name);

/* The first trace line that contains `text`, or null. */
const std::string *trace_line(const CheckState &state, const char *text);

/* What follows `marker` in the first trace line that contains it; false when
 * no line does. */
bool trace_after(const CheckState &state, const char *marker, std::string *rest);

/* SecurityGetCredentials8 for the login's user, as the host asks it: the
 * result code and the credential's user name (empty when none); the blocks
 * are given back at once. */
int32_t ask_credentials(const CheckState &state, const std::string &data_source,
                        std::string *username);

void check_registry_adapter(CheckState *state);
void check_lite_adapter(CheckState *state);

} /* namespace adapter_host */
