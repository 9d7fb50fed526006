/* The replacement of a user's prefixed credentials, with its undo. See
 * credential_replace.h for the contract.
 *
 * Everything the undo needs is allocated before the first deletion: the
 * copies of the listed credentials and the array that remembers the ids
 * created. Once the registry has been changed, putting it back allocates
 * nothing, so running out of memory can stop a replacement but never leave
 * it half done. */
#include "credential_replace.h"

#include "alloc.h"
#include "copy_text.h"
#include "registry_message.h"
#include "resource_id.h"
#include "secure_wipe.h"
#include "settings.h"
#include "trace.h"

namespace {

/* A prefixed credential as the listing showed it, and whether this call
 * deleted it. */
struct Removed {
    char *id;
    char *sso_user;
    char *sso_password;
    bool deleted;
};

/* What one replacement has changed so far. */
struct Changes {
    Removed *removed; /* the listed prefixed credentials, in listing order */
    size_t removed_count;
    char **created; /* ids created by this call, one slot per entry */
    size_t created_count;
};

void changes_release(Changes *changes) {
    for (size_t i = 0; i < changes->removed_count; ++i) {
        Removed *r = &changes->removed[i];
        secure_free_text(r->sso_password);
        secure_free_text(r->sso_user);
        adapter_free(r->id);
    }
    adapter_free(changes->removed);
    for (size_t i = 0; i < changes->created_count; ++i) adapter_free(changes->created[i]);
    adapter_free(changes->created);
}

/* Copies the prefixed credentials of the listing into changes->removed and
 * makes room for `entry_count` created ids. Returns false when memory runs
 * out; what was copied is released by changes_release. */
bool prepare(Changes *changes, const znadmin_ssocred *list, uint32_t count, size_t entry_count) {
    const char *prefix = adapter_settings.credential_prefix;
    size_t prefixed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (resource_id_has_prefix(znadmin_ssocred_getid(list[i]), prefix)) ++prefixed;
    }
    if (prefixed > 0) {
        changes->removed = static_cast<Removed *>(adapter_calloc(prefixed, sizeof(Removed)));
        if (changes->removed == nullptr) return false;
    }
    bool failed = false;
    for (uint32_t i = 0; i < count && !failed; ++i) {
        const char *id = znadmin_ssocred_getid(list[i]);
        if (!resource_id_has_prefix(id, prefix)) continue;
        Removed *r = &changes->removed[changes->removed_count++];
        r->id = copy_text(id, &failed);
        r->sso_user = copy_text(znadmin_ssocred_getssouser(list[i]), &failed);
        r->sso_password = copy_text(znadmin_ssocred_getssopassword(list[i]), &failed);
    }
    if (failed) return false;
    if (entry_count > 0) {
        changes->created = static_cast<char **>(adapter_calloc(entry_count, sizeof(char *)));
        if (changes->created == nullptr) return false;
    }
    return true;
}

/* Deletes each copied credential, marking those the registry removed. A
 * refused deletion is reported and the others go on. */
int32_t delete_listed(znadmin_context context, const char *username, Changes *changes,
                      char **error_message) {
    int32_t result = RC_OK;
    for (size_t i = 0; i < changes->removed_count; ++i) {
        Removed *r = &changes->removed[i];
        znadmin_response response = nullptr;
        if (znadmin_ssocred_delete(context, r->id, 0, username, &response) == 1) {
            r->deleted = true;
        } else {
            result = registry_refusal(error_message, response,
                                      "SecuritySetUserInfo8(): error deleting credential",
                                      RC_USERINFO_FAILED);
        }
        znadmin_free(response);
    }
    return result;
}

/* Creates one credential per entry until the first that cannot be written.
 * Returns true when every entry was written. */
bool create_entries(znadmin_context context, const char *username,
                    AdapterCredential *const *entries, Changes *changes, char **error_message) {
    const char *prefix = adapter_settings.credential_prefix;
    for (size_t i = 0; entries[i] != nullptr; ++i) {
        const AdapterCredential *entry = entries[i];
        char *resource_id = resource_id_build(prefix, entry->data_source);
        if (resource_id == nullptr) {
            trace_write("SecuritySetUserInfo8(): error setting credential: no resource id for %s",
                        trace_text(entry->data_source));
            return false;
        }
        znadmin_response response = nullptr;
        const int created = znadmin_ssocred_create(context, resource_id, 0, username,
                                                   entry->username, entry->password, &response);
        if (created != 1) {
            registry_refusal(error_message, response,
                             "SecuritySetUserInfo8(): error setting credential",
                             RC_USERINFO_FAILED);
            znadmin_free(response);
            adapter_free(resource_id);
            return false;
        }
        znadmin_free(response);
        changes->created[changes->created_count++] = resource_id;
    }
    return true;
}

/* Puts the user's credentials back as the listing showed them: the new ones
 * go first (latest first), since a new one may hold the id of an old one. */
void undo(znadmin_context context, const char *username, const Changes *changes) {
    trace_write("SecuritySetUserInfo8(): undoing the credential replacement.");
    size_t failures = 0;
    for (size_t i = changes->created_count; i-- > 0;) {
        const char *id = changes->created[i];
        znadmin_response response = nullptr;
        if (znadmin_ssocred_delete(context, id, 0, username, &response) == 1) {
            trace_write("SecuritySetUserInfo8(): undo: removed new credential %s", id);
        } else {
            ++failures;
            trace_write("SecuritySetUserInfo8(): undo: error removing new credential %s: %s (%d)",
                        id, trace_text(znadmin_response_getmessage(response, 0)),
                        static_cast<int>(znadmin_response_getcode(response, 0)));
        }
        znadmin_free(response);
    }
    for (size_t i = 0; i < changes->removed_count; ++i) {
        const Removed *r = &changes->removed[i];
        if (!r->deleted) continue;
        znadmin_response response = nullptr;
        if (znadmin_ssocred_create(context, r->id, 0, username, r->sso_user, r->sso_password,
                                   &response) == 1) {
            trace_write("SecuritySetUserInfo8(): undo: restored credential %s", r->id);
        } else {
            ++failures;
            trace_write("SecuritySetUserInfo8(): undo: error restoring credential %s: %s (%d)",
                        r->id, trace_text(znadmin_response_getmessage(response, 0)),
                        static_cast<int>(znadmin_response_getcode(response, 0)));
        }
        znadmin_free(response);
    }
    if (failures == 0) {
        trace_write("SecuritySetUserInfo8(): undo complete.");
    } else {
        trace_write("SecuritySetUserInfo8(): undo incomplete: %zu step(s) failed.", failures);
    }
}

} /* namespace */

int32_t credentials_replace(znadmin_context context, const char *username,
                            AdapterCredential *const *entries, char **error_message) {
    int32_t result = RC_OK;
    uint32_t count = 0;
    znadmin_ssocred *list = nullptr;
    znadmin_response response = nullptr;
    /* A refused listing deletes nothing; the creations still run, and an
     * undo then only removes what they made. */
    if (znadmin_ssocred_list(context, username, &count, &list, &response) != 1) {
        result = registry_refusal(error_message, response,
                                  "SecuritySetUserInfo8(): error listing credentials",
                                  RC_USERINFO_FAILED);
        count = 0;
    }
    znadmin_free(response);
    if (list == nullptr) count = 0;

    size_t entry_count = 0;
    while (entries[entry_count] != nullptr) ++entry_count;

    Changes changes = {};
    const bool prepared = prepare(&changes, list, count, entry_count);
    for (uint32_t i = 0; i < count; ++i) znadmin_free(list[i]);
    znadmin_free(list);
    if (!prepared) {
        trace_write("SecuritySetUserInfo8(): memory allocation failure (credentials).");
        changes_release(&changes);
        return RC_USERINFO_FAILED;
    }

    if (delete_listed(context, username, &changes, error_message) != RC_OK) {
        result = RC_USERINFO_FAILED;
    }
    if (!create_entries(context, username, entries, &changes, error_message)) {
        result = RC_USERINFO_FAILED;
        undo(context, username, &changes);
    }
    changes_release(&changes);
    return result;
}
