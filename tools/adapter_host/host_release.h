// Giving the adapter's blocks back the way the host does: every record,
// array and text is a separate block and goes back through a release export
// on its own, texts before the record that points to them.
//
// Arrays are read up to their first null entry, as the host reads them; a
// block beyond such a gap is out of any host's reach. `counts`, when not
// null, is told the name of the release export for each non-null block.
#pragma once

#include <map>
#include <string>

#include "adapter_library.h"

namespace adapter_host {

using ReleaseCounts = std::map<std::string, unsigned>;

// The record's username text, then the record (SecurityFreeUser8).
void release_user(const AdapterApi &api, AdapterUser *user, ReleaseCounts *counts);
// The three texts, then the record (SecurityFreeCredentials8).
void release_credential(const AdapterApi &api, AdapterCredential *credential,
                        ReleaseCounts *counts);
// Each role text, then the array (SecurityFreeRoles8).
void release_roles(const AdapterApi &api, char **roles, ReleaseCounts *counts);
// Each credential of the array as above, the array, the password text, then
// the record (SecurityFreeUserInfo8).
void release_user_info(const AdapterApi &api, AdapterUserInfo *info, ReleaseCounts *counts);
// SecurityFreeErrMessage8; the pointer is set to null.
void release_message(const AdapterApi &api, char **message, ReleaseCounts *counts);

}  // namespace adapter_host
