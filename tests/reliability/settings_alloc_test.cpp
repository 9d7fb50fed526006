/* The reading of the registry adapter's settings when a copy cannot be
 * allocated (a fault the allocation-failure sweep found): a setting whose
 * text cannot be copied must fail the reading, never leave the setting absent
 * or at its default while the reading reports success. Without a prefix,
 * for instance, every group would count as a role. */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "adapter_interface.h"
#include "alloc.h"
#include "alloc_fault.h"
#include "param_list.h"
#include "settings.h"

namespace {

const std::vector<std::pair<const char *, const char *>> kSettings = {
    {"adminname", "admin"},
    {"adminpassword", "admin-pw"},
    {"domain", "corp"},
    {"rolegroupprefix", "Role-"},
    {"credentialtypeprefix", "Cred-"},
    {"defaultcredentialuserid", "shared"}};

/* Back to the settings before any initialisation. */
void reset_settings() {
    AdapterSettings *s = &adapter_settings;
    for (char **text : {&s->vxadmin_id, &s->vxadmin_pw, &s->key_path, &s->domain_id,
                        &s->role_prefix, &s->credential_prefix, &s->default_credential_user}) {
        adapter_free(*text);
        *text = nullptr;
    }
    s->decrypt_flag = 0;
    s->pool_size = 0;
    s->retry_timeout = DEFAULT_RETRY_TIMEOUT;
    s->strip_role_prefix = 1;
    s->disable_change_password = 0;
    s->disable_set_user_info = 0;
}

bool is(const char *text, const char *expected) {
    return text != nullptr && std::string(text) == expected;
}

TEST(SettingsAlloc, ATextThatCannotBeCopiedFailsTheReading) {
    ParamList list;
    param_list_init(&list);
    for (const auto &setting : kSettings)
        ASSERT_EQ(param_list_add(&list, setting.first, setting.second), 0);

    std::vector<uint64_t> failed_readings; /* the allocations whose failure failed the reading */
    for (uint64_t n = 1;; ++n) {
        reset_settings();
        tavrel_test::alloc_fail_at(n);
        int32_t rc = settings_read(&list);
        bool injected = tavrel_test::alloc_failure_happened();
        tavrel_test::alloc_reset();
        const AdapterSettings &s = adapter_settings;
        bool complete = is(s.vxadmin_id, "admin") && is(s.vxadmin_pw, "admin-pw") &&
                        is(s.domain_id, "corp") && is(s.role_prefix, "Role-") &&
                        is(s.credential_prefix, "Cred-") && is(s.default_credential_user, "shared");
        if (!injected) {
            EXPECT_EQ(rc, RC_OK);
            EXPECT_TRUE(complete);
            break;
        }
        if (rc == RC_OK) {
            EXPECT_TRUE(complete) << "allocation " << n
                                  << " failed, a setting is missing, and the reading succeeded";
        } else {
            EXPECT_EQ(rc, RC_NO_CONNECTION) << "allocation " << n;
            failed_readings.push_back(n);
        }
        ASSERT_LT(n, 100u);
    }
    EXPECT_EQ(failed_readings.size(), kSettings.size())
        << "one copy per text setting; the reading failed at allocations "
        << testing::PrintToString(failed_readings);
    reset_settings();
    param_list_clear(&list);
}

} /* namespace */
