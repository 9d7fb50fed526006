/*
 * Stored single-sign-on credentials of the users of a context's domain.
 * A credential object carries its resource id, stored user name and stored
 * password; the password is wiped when the object is released. Each call is
 * one operation on the context's storage session.
 */
#include <stdint.h>
#include <stdlib.h>

#include "api.h"
#include "vxadminapi_codes.h"

using namespace vxadmin;

namespace {

// A null handle must be dealt with before this call, because object_check reads the header that
// sits just before the pointer. A live object of another kind, such as a user passed as a
// credential, aborts the process rather than giving an error result.
const Credential *as_credential(znadmin_ssocred credential, const char *caller) {
    object_check(credential, Kind::kCredential, caller);
    return reinterpret_cast<const Credential *>(credential);
}

} /* namespace */

extern "C" {

int znadmin_ssocred_get(znadmin_context context, const char *resource_id, int resource_type,
                        const char *user_name, znadmin_ssocred *credential,
                        znadmin_response *response) {
    // The output is cleared before anything can fail, so after an injected fault, a bad argument
    // or a storage error the caller finds NULL here and not a stale pointer.
    if (credential != nullptr) *credential = nullptr;
    Fault fault;
    // An injected fault comes before the argument checks, so it wins even when the call's
    // arguments are wrong, and the storage is not touched.
    if (control_enter(Op::kSsocredGet, &fault)) return respond_fault(response, fault);
    if (credential == nullptr) return respond_bad_argument(response, "credential output");
    Storage *storage = context_storage(context, response, "znadmin_ssocred_get");
    if (storage == nullptr) return 0;
    if (resource_id == nullptr) return respond_bad_argument(response, "resource id");
    if (user_name == nullptr) return respond_bad_argument(response, "user name");

    regstore_credential record = {};
    char *error = nullptr;
    int status = storage->ops->get_credential(storage, user_name, resource_id, resource_type,
                                              &record, &error);
    if (status != REGSTORE_OK) return respond_store(response, status, error);
    // credential_new copies the three texts into one block of its own, so the storage's record can
    // be released straight away. Doing that before the null test covers the success path and the
    // out-of-memory path with one call.
    znadmin_ssocred made = credential_new(&record);
    regstore_free_credential(&record);
    if (made == nullptr) return respond_store(response, REGSTORE_NOMEM, nullptr);
    *credential = made;
    return respond_ok(response);
}

// The returned text lies inside the credential's block and stays valid until that credential goes
// to znadmin_free. The null fault pointer is allowed because control_enter returns for operations
// from kFree onwards before it would write a fault.
const char *znadmin_ssocred_getssouser(znadmin_ssocred credential) {
    control_enter(Op::kSsocredGetSsoUser, nullptr);
    if (credential == nullptr) return "";
    return as_credential(credential, "znadmin_ssocred_getssouser")->sso_user;
}

const char *znadmin_ssocred_getssopassword(znadmin_ssocred credential) {
    control_enter(Op::kSsocredGetSsoPassword, nullptr);
    if (credential == nullptr) return "";
    // znadmin_free overwrites these very bytes, so a caller that needs the password for longer
    // must copy it before releasing the credential.
    return as_credential(credential, "znadmin_ssocred_getssopassword")->sso_password;
}

const char *znadmin_ssocred_getid(znadmin_ssocred credential) {
    control_enter(Op::kSsocredGetId, nullptr);
    if (credential == nullptr) return "";
    return as_credential(credential, "znadmin_ssocred_getid")->resource_id;
}

int znadmin_ssocred_list(znadmin_context context, const char *user_name, uint32_t *count,
                         znadmin_ssocred **credentials, znadmin_response *response) {
    if (count != nullptr) *count = 0;
    if (credentials != nullptr) *credentials = nullptr;
    Fault fault;
    if (control_enter(Op::kSsocredList, &fault)) return respond_fault(response, fault);
    if (count == nullptr) return respond_bad_argument(response, "count output");
    if (credentials == nullptr) return respond_bad_argument(response, "credential output");
    Storage *storage = context_storage(context, response, "znadmin_ssocred_list");
    if (storage == nullptr) return 0;
    if (user_name == nullptr) return respond_bad_argument(response, "user name");

    regstore_credential *records = nullptr;
    size_t found = 0;
    char *error = nullptr;
    int status = storage->ops->list_credentials(storage, user_name, &records, &found, &error);
    if (status != REGSTORE_OK) return respond_store(response, status, error);
    // A user without credentials is a success: the count stays 0 and the array stays NULL, as set
    // at the top, so there is no array to release.
    if (found == 0) return respond_ok(response);
    // The count goes out as 32 bits, and this bound also leaves room for the terminating entry:
    // the largest accepted value is 4294967294, which makes 4294967295 slots.
    if (found > UINT32_MAX - 1) {
        regstore_free_credentials(records, found);
        return respond_store(response, REGSTORE_NOMEM, nullptr);
    }

    // With two records the array gets three slots, and the last is the terminating NULL because
    // object_new returns zeroed memory. Each entry is an independent copy, so the records can be
    // released next, whether or not the array was made.
    znadmin_ssocred *array = object_array_new<znadmin_ssocred>(
        Kind::kCredentialArray, found, [records](size_t i) { return credential_new(&records[i]); });
    regstore_free_credentials(records, found);
    if (array == nullptr) return respond_store(response, REGSTORE_NOMEM, nullptr);
    *count = static_cast<uint32_t>(found);
    *credentials = array;
    return respond_ok(response);
}

// Only null texts are refused here; the resource type and empty texts go to the storage as they
// are. A REGSTORE_NO_CREDENTIAL status reaches the caller as ZNADMIN_CODE_UNKNOWN_CREDENTIAL with
// return value 0.
int znadmin_ssocred_delete(znadmin_context context, const char *resource_id, int resource_type,
                           const char *user_name, znadmin_response *response) {
    Fault fault;
    if (control_enter(Op::kSsocredDelete, &fault)) return respond_fault(response, fault);
    Storage *storage = context_storage(context, response, "znadmin_ssocred_delete");
    if (storage == nullptr) return 0;
    if (resource_id == nullptr) return respond_bad_argument(response, "resource id");
    if (user_name == nullptr) return respond_bad_argument(response, "user name");
    char *error = nullptr;
    int status =
        storage->ops->remove_credential(storage, user_name, resource_id, resource_type, &error);
    if (status != REGSTORE_OK) return respond_store(response, status, error);
    return respond_ok(response);
}

// No credential object is handed back, so the caller learns the outcome from the return value and
// the response alone. REGSTORE_DUPLICATE becomes ZNADMIN_CODE_DUPLICATE_CREDENTIAL in
// respond_store.
int znadmin_ssocred_create(znadmin_context context, const char *resource_id, int resource_type,
                           const char *user_name, const char *sso_user, const char *sso_password,
                           znadmin_response *response) {
    Fault fault;
    if (control_enter(Op::kSsocredCreate, &fault)) return respond_fault(response, fault);
    Storage *storage = context_storage(context, response, "znadmin_ssocred_create");
    if (storage == nullptr) return 0;
    if (resource_id == nullptr) return respond_bad_argument(response, "resource id");
    if (user_name == nullptr) return respond_bad_argument(response, "user name");
    if (sso_user == nullptr) return respond_bad_argument(response, "stored user name");
    if (sso_password == nullptr) return respond_bad_argument(response, "stored password");
    char *error = nullptr;
    int status = storage->ops->create_credential(storage, user_name, resource_id, resource_type,
                                                 sso_user, sso_password, &error);
    if (status != REGSTORE_OK) return respond_store(response, status, error);
    return respond_ok(response);
}

} /* extern "C" */
