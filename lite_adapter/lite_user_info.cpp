/* SecurityGetUserInfo8: a user's information record, holding the logins of
 * the server and the gateway data sources. */
#include "adapter_interface.h"
#include "alloc.h"
#include "lite_credentials.h"
#include "lite_settings.h"
#include "trace.h"

namespace {

/* The record's array has three slots. The logins that exist are packed at
 * its front, server first, so that a host which reads up to the first null
 * sees every one of them (the gateway login of an administrator without a
 * server login included); the last slot is always the terminator. */
const size_t kCredentialSlots = 3;

} /* namespace */

extern "C" int32_t SecurityGetUserInfo8(const AdapterUser *user, void *, AdapterUserInfo **info,
                                        char **error_message) {
    trace_write("GetUserInfo(): entry (%s).",
                trace_text(user != nullptr ? user->username : nullptr));
    if (error_message != nullptr) *error_message = nullptr;

    int32_t result = RC_USERINFO_FAILED;
    if (info != nullptr) {
        /* Every word zero: status 0, no password, the unused words zero. The
         * record is the host's from here on, also when the array fails below. */
        AdapterUserInfo *record =
            static_cast<AdapterUserInfo *>(adapter_calloc(1, sizeof(AdapterUserInfo)));
        *info = record;
        AdapterCredential **slots = record != nullptr
                                        ? static_cast<AdapterCredential **>(adapter_calloc(
                                              kCredentialSlots, sizeof(AdapterCredential *)))
                                        : nullptr;
        if (slots != nullptr) {
            record->credentials = slots;
            /* One shared hold for both lookups: the two logins come from the
             * same configuration, and the lock is never taken twice by one
             * reader (a waiting login would otherwise deadlock with it). */
            AdapterCredential *server = nullptr;
            AdapterCredential *gateway = nullptr;
            const LiteSettings *settings = lite_settings_read_begin();
            (void)lite_get_credentials(settings, user, "ServerDataSrc", &server, error_message);
            (void)lite_get_credentials(settings, user, "GatewayDataSrc", &gateway, error_message);
            lite_settings_read_end();
            size_t used = 0;
            if (server != nullptr) slots[used++] = server;
            if (gateway != nullptr) slots[used++] = gateway;
            result = RC_OK;
        }
    }
    trace_write("GetUserInfo(): exit. rc = %d", result);
    return result;
}
