/* adapter-host check, the environment the platform libraries read: a
 * ZNADMIN_* or QRX_* variable that no library reads (a misspelling of one
 * that does, named with the nearest known name, as for the settings), and a
 * known variable whose value the library refuses or reads otherwise than
 * meant. The libraries read these silently, so a misspelled
 * ZNADMIN_LDAP_STARTTLS simply leaves StartTLS off.
 *
 * Conventions: pure over the given environment (a null-terminated array of
 * "NAME=VALUE" texts, as environ), apart from the file tests of
 * ZNADMIN_LDAP_CA; findings are only appended; values are quoted only for
 * variables that hold no secret (none of these does). */
#pragma once

#include <string>
#include <vector>

#include "finding.h"

namespace adapter_host {

/* The variables of the platform libraries, in upper case. */
const std::vector<std::string> &known_environment_names();

/* Findings of the step "environment". `directory` says whether
 * ZNADMIN_REGISTRY names a directory, whose variables then count. */
void check_environment(const char *const *environment, bool directory,
                       diagnosis::Findings *findings);

/* Why the adapter could not write the trace file `path` for want of its
 * folder: "" when the file exists or its folder lets this account make it,
 * otherwise a phrase to follow the path ("is in the folder F, which does not
 * exist", "... which this account cannot write"). */
std::string trace_folder_fault(const std::string &path);

} /* namespace adapter_host */
