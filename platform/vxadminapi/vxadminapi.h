/*
 * vxadminapi: registry administration interface.
 *
 * Conventions
 *  - Every handle is opaque. Every call that takes a `znadmin_response *`
 *    stores a response there, on success and on failure; the caller releases
 *    it with znadmin_free.
 *  - Operations return 1 on success; any other value is a failure, explained
 *    by message 0 of the response (code and text).
 *  - Every handle, text and array handed out (contexts, responses, users,
 *    credentials, the group-name array and each of its texts, the credential
 *    array) is released with znadmin_free. znadmin_free(NULL) does nothing.
 *  - Texts returned by accessors belong to their handle: copy them before the
 *    handle is released.
 *  - A context is used by one thread at a time; distinct contexts may be used
 *    from distinct threads at once.
 */
#ifndef VXADMINAPI_H
#define VXADMINAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct znadmin_context_s *znadmin_context;
typedef struct znadmin_response_s *znadmin_response;
typedef struct znadmin_user_s *znadmin_user;
typedef struct znadmin_ssocred_s *znadmin_ssocred;

int znadmin_context_createdefault2(const char *admin_id, const char *admin_pw, const char *domain,
                                   znadmin_context *context, znadmin_response *response);
int znadmin_context_delete(znadmin_context context, znadmin_response *response);
void znadmin_free(void *object);
uint32_t znadmin_response_getcode(znadmin_response response, uint32_t index);
const char *znadmin_response_getmessage(znadmin_response response, uint32_t index);
int znadmin_user_get(znadmin_context context, const char *user_name, znadmin_user *user,
                     znadmin_response *response);
int znadmin_user_getaccountvalid(znadmin_user user);
int znadmin_user_setaccountvalid(znadmin_context context, const char *user_name, int valid,
                                 znadmin_response *response);
int znadmin_user_setpassword(znadmin_context context, const char *user_name, const char *password,
                             znadmin_response *response);
int znadmin_user_getmemberships(znadmin_context context, const char *user_name, uint32_t *count,
                                char ***group_names, znadmin_response *response);
int znadmin_ssocred_get(znadmin_context context, const char *resource_id, int resource_type,
                        const char *user_name, znadmin_ssocred *credential,
                        znadmin_response *response);
const char *znadmin_ssocred_getssouser(znadmin_ssocred credential);
const char *znadmin_ssocred_getssopassword(znadmin_ssocred credential);
int znadmin_ssocred_list(znadmin_context context, const char *user_name, uint32_t *count,
                         znadmin_ssocred **credentials, znadmin_response *response);
const char *znadmin_ssocred_getid(znadmin_ssocred credential);
int znadmin_ssocred_delete(znadmin_context context, const char *resource_id, int resource_type,
                           const char *user_name, znadmin_response *response);
int znadmin_ssocred_create(znadmin_context context, const char *resource_id, int resource_type,
                           const char *user_name, const char *sso_user, const char *sso_password,
                           znadmin_response *response);

#ifdef __cplusplus
}
#endif

#endif /* VXADMINAPI_H */
