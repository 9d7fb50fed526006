/* Roles: the user's registry groups whose names start with the role prefix.
 *
 * A role's name is the group's name without the prefix, or the whole group
 * name when stripping is off. The role list handed to the host is one block
 * of pointers ending with a null pointer, each role a block of its own. The
 * group names belong to the registry library and are freed with znadmin_free
 * while the context is still leased. */
#include <cstring>

#include "adapter_interface.h"
#include "alloc.h"
#include "pool_lease.h"
#include "prefix.h"
#include "registry_message.h"
#include "settings.h"
#include "trace.h"
#include "vxadminapi.h"

namespace {

/* Builds the role list from the registry's groups. The list stays null when
 * no group matches, when it cannot be allocated, or when no role could be
 * copied; a role whose copy cannot be allocated is left out, so the roles
 * that were copied all come before the first null. */
char **roles_from_groups(char **groups, uint32_t count) {
    const char *prefix =
        adapter_settings.role_prefix != nullptr ? adapter_settings.role_prefix : "";
    size_t prefix_length = std::strlen(prefix);

    size_t matches = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (name_has_prefix(groups[i], prefix)) ++matches;
    }
    if (matches == 0) return nullptr;

    char **roles = static_cast<char **>(adapter_calloc(matches + 1, sizeof(char *)));
    if (roles == nullptr) return nullptr;

    size_t filled = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!name_has_prefix(groups[i], prefix)) continue;
        const char *name = setting_int(&adapter_settings.strip_role_prefix) != 0
                               ? groups[i] + prefix_length
                               : groups[i];
        char *role = adapter_strdup(name);
        if (role == nullptr) continue;
        roles[filled++] = role;
        trace_write("SecurityGetRoles8(): Role returned (%s)", role);
    }
    if (filled == 0) {
        adapter_free(roles);
        return nullptr;
    }
    return roles;
}

} /* namespace */

extern "C" {

int32_t SecurityGetRoles8(const AdapterUser *user, char ***roles, char **error_message) {
    ExportCall call;
    export_begin(&call, user, error_message);
    trace_write("SecurityGetRoles8(): entry (%s)", trace_text(call.username));
    *call.message = nullptr;

    int32_t result = RC_NO_CONNECTION;
    PoolLease lease;
    /* The record of a failed login names nobody whose groups could be asked
     * for; a host that passes no address for the list gets no query. */
    if (roles != nullptr) {
        *roles = nullptr;
        if (call.username != nullptr && pool_lease_acquire(&lease) == 0) {
            uint32_t count = 0;
            char **groups = nullptr;
            znadmin_response response = nullptr;
            if (znadmin_user_getmemberships(lease.context, call.username, &count, &groups,
                                            &response) == 1) {
                if (groups == nullptr) count = 0;
                *roles = roles_from_groups(groups, count);
                for (uint32_t i = 0; i < count; ++i) znadmin_free(groups[i]);
                znadmin_free(groups);
                result = RC_OK;
            } else {
                result = registry_refusal(call.message, response,
                                          "SecurityGetRoles8(): Cannot get group memberships",
                                          RC_NO_CONNECTION);
            }
            znadmin_free(response);
            pool_lease_release(&lease);
        }
    }

    return export_exit(&call, "SecurityGetRoles8", result);
}

} /* extern "C" */
