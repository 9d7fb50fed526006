/* The directory storage's escapes on their own (ldap/ldap_text.cpp compiled in):
 * filter values (RFC 4515) and DN values (RFC 4514), each checked against
 * its expected text and, for DNs, read back with OpenLDAP's own DN parser;
 * and the removal of a secret from a message. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <ldap.h>

#include "ldap_text.h"

namespace {

std::string take(char *text) {
    std::string out = text != nullptr ? text : "(null)";
    free(text);
    return out;
}

TEST(LdapTextTest, FilterValuesMatchOnlyThemselves) {
    struct Case {
        const char *value;
        const char *escaped;
    } cases[] = {
        {"alice", "alice"},
        {"*", "\\2a"},
        {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
        {"a\\b", "a\\5cb"},
        {"x)(|(objectClass=*", "x\\29\\28|\\28objectClass=\\2a"},
        {"caf\xc3\xa9", "caf\\c3\\a9"},
        {"tab\there", "tab\\09here"},
        {"\x7f", "\\7f"},
        {"a,b=c+d;<>\"#", "a,b=c+d;<>\"#"}, /* nothing special in a filter value */
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take(vxadmin::ldap_filter_value(c.value)), c.escaped) << c.value;
    }
}

/* libldap's own filter escape (ldap_bv2escaped_filter_value) escapes
 * exactly the same bytes, every one from 1 to 255 and the hostile names
 * above, but writes its hex digits in upper case: not the same bytes, so the
 * storage keeps its own (both mean the same to a server, RFC 4515). */
TEST(LdapTextTest, FilterValuesEscapeWhatLibldapEscapes) {
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    const std::string values[] = {every,  "*)(uid=*",    "x)(|(objectClass=*",
                                  "a\\b", "caf\xc3\xa9", "nul\x01\x1f\x7f\xff",
                                  "alice"};
    for (const std::string &value : values) {
        struct berval in = {static_cast<ber_len_t>(value.size()), const_cast<char *>(value.data())};
        struct berval out = {0, nullptr};
        ASSERT_EQ(ldap_bv2escaped_filter_value(&in, &out), 0);
        std::string theirs(out.bv_val, out.bv_len);
        ber_memfree(out.bv_val);
        std::string ours = take(vxadmin::ldap_filter_value(value.c_str()));
        for (size_t i = 0; i < ours.size(); ++i) {
            if (ours[i] == '\\' && i + 2 < ours.size()) {
                ours[i + 1] = static_cast<char>(toupper(static_cast<unsigned char>(ours[i + 1])));
                ours[i + 2] = static_cast<char>(toupper(static_cast<unsigned char>(ours[i + 2])));
                i += 2;
            }
        }
        EXPECT_EQ(ours, theirs);
    }
}

TEST(LdapTextTest, DnValuesStayOneValueOfOneRdn) {
    struct Case {
        const char *value;
        const char *escaped;
    } cases[] = {
        {"alice", "alice"},
        {"a,b=c", "a\\,b\\=c"},
        {"admin,ou=admins,ou=corp", "admin\\,ou\\=admins\\,ou\\=corp"},
        {"x+cn=y", "x\\+cn\\=y"},
        {"\"q\" <a>; b\\", "\\\"q\\\" \\<a\\>\\; b\\\\"},
        {"#hash", "\\#hash"},
        {"in#side", "in#side"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {" ", "\\ "},
        {"in side", "in side"},
        {"*)(uid=*", "*)(uid\\=*"},
        {"caf\xc3\xa9", "caf\\c3\\a9"},
        {"nl\n", "nl\\0a"},
    };
    for (const Case &c : cases) {
        std::string escaped = take(vxadmin::ldap_dn_value(c.value));
        EXPECT_EQ(escaped, c.escaped) << c.value;
        /* OpenLDAP reads it back as one RDN of one AVA holding the value. */
        std::string dn = "cn=" + escaped + ",ou=users,dc=example,dc=com";
        LDAPDN parsed = nullptr;
        ASSERT_EQ(ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << dn;
        size_t rdns = 0;
        while (parsed[rdns] != nullptr) ++rdns;
        EXPECT_EQ(rdns, 4u) << dn;
        EXPECT_EQ(parsed[0][1], nullptr) << dn;
        const struct berval &value = parsed[0][0]->la_value;
        EXPECT_EQ(std::string(value.bv_val, value.bv_len), c.value) << dn;
        ldap_dnfree(parsed);
    }
}

TEST(LdapTextTest, SecretsAreStarredOutOfMessages) {
    struct Case {
        const char *text;
        const char *secret;
        const char *clean;
    } cases[] = {
        {"bad password s3cret for x", "s3cret", "bad password ***** for x"},
        {"s3crets3cret", "s3cret", "**********"},
        {"nothing here", "s3cret", "nothing here"},
        {"empty secret", "", "empty secret"},
        {"aaaa", "aa", "**********"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take(vxadmin::text_without_secret(strdup(c.text), c.secret)), c.clean);
    }
    EXPECT_EQ(vxadmin::text_without_secret(nullptr, "x"), nullptr);
}

} /* namespace */
