/* The set of followed groups: each DN once, ASCII case aside, through the
 * table's growth. */
#include <string>

#include <gtest/gtest.h>

#include "ldap_dn_set.h"

namespace {

using vxadmin::directory::dn_set_add;
using vxadmin::directory::DnSet;

// The expected count is 1 + 20000: the second spelling of G1 adds nothing. The later pass asks
// again for 21 stored names (0, 997, up to 19940) in the other case, so an entry lost or doubled
// while the table grew would show.
TEST(DnSetTest, EachDnOnceWhateverItsCaseThroughGrowth) {
    DnSet set;
    bool added = false;
    ASSERT_TRUE(dn_set_add(&set, "cn=G1,ou=groups,dc=example,dc=com", &added));
    EXPECT_TRUE(added);
    ASSERT_TRUE(dn_set_add(&set, "CN=g1,OU=Groups,DC=example,DC=com", &added));
    EXPECT_FALSE(added);
    for (int i = 0; i < 20000; ++i) {
        std::string dn = "cn=N" + std::to_string(i) + ",ou=groups,dc=example,dc=com";
        ASSERT_TRUE(dn_set_add(&set, dn.c_str(), &added));
        EXPECT_TRUE(added) << dn;
    }
    EXPECT_EQ(set.count, 20001u);
    for (int i = 0; i < 20000; i += 997) {
        std::string dn = "CN=n" + std::to_string(i) + ",ou=groups,dc=example,dc=com";
        ASSERT_TRUE(dn_set_add(&set, dn.c_str(), &added));
        EXPECT_FALSE(added) << dn;
    }
    EXPECT_EQ(set.count, 20001u);
    // Clearing must forget G1 and leave the set ready for use, so the next add counts as new.
    vxadmin::directory::dn_set_clear(&set);
    EXPECT_EQ(set.count, 0u);
    ASSERT_TRUE(dn_set_add(&set, "cn=G1,ou=groups,dc=example,dc=com", &added));
    EXPECT_TRUE(added);
}

} /* namespace */
