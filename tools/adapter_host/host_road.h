/* The calls a host makes, one export at a time, each written down as a step
 * of a report: the export, its result code with the code's name, the records
 * it gave (passwords as "*****" unless secrets are shown) and its error
 * message. Every block the adapter hands out is given back before the step
 * ends, except the user record, which the road's owner releases with
 * road_release_user once the user's calls are done.
 *
 * A step fails when its export returns a code other than 0 (or, for
 * SecurityAdapterVersion, a version other than 20008); road.failed is then
 * set. Functions may throw std::bad_alloc; callers catch it. */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "host_kit.h"

namespace adapter_host {

struct Road {
    const host_kit::AdapterExports *api = nullptr;
    bool show_secrets = false;
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    host_kit::ReleaseCounts released;
    bool failed = false;
};

/* "RC_OK", "RC_NO_CREDENTIAL", ...; "unknown result" for codes no adapter gives. */
const char *result_name(int32_t rc);
/* What the code means for this export, in a few words. */
const char *result_meaning(const std::string &export_name, int32_t rc);
/* "ACCOUNT_ACTIVE", ...; "unknown status" otherwise. */
const char *status_name(int32_t status);

void road_version(Road *road);
/* SecurityLogin8. Returns the user record when the login succeeded (rc 0 and
 * a record); otherwise gives back whatever record came and returns null. */
AdapterUser *road_login(Road *road, const char *user_name, const AdapterParam *params);
/* SecurityGetUsername8 and SecurityGetAccountStatus8 on the record. */
void road_read_user(Road *road, const AdapterUser *user);
void road_credentials(Road *road, const AdapterUser *user, const std::string &data_source);
void road_roles(Road *road, const AdapterUser *user);
void road_user_info(Road *road, const AdapterUser *user);
/* SecuritySetUserInfo8 with `info` (owned by the caller); the step shows the
 * record's account status afterwards. */
void road_set_user_info(Road *road, AdapterUser *user, const AdapterUserInfo &info);
void road_change_password(Road *road, const AdapterUser *user, const char *new_password);
void road_release_user(Road *road, AdapterUser *user);

/* {"steps": [...], "released": {...}, "ok": bool} */
nlohmann::ordered_json road_report(const Road &road);

} /* namespace adapter_host */
