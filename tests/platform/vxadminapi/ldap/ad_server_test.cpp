/* A private Samba Active Directory domain controller, and what the registry
 * relies on in it: userAccountControl, msDS-User-Account-Control-Computed
 * and accountExpires as searches return them, a lockout after wrong
 * passwords, groups found through member:1.2.840.113556.1.4.1941:, a paged
 * search over a group of 1,600 users, unicodePwd resets and the server's
 * refusals, and the registry's schema extension. Then the registry itself
 * through its C calls with the shipped active-directory.map: account
 * states, roles (nested, in-chain against a depth, the bulk group),
 * suspension flipping ACCOUNTDISABLE only, passwords and a stored
 * credential.
 *
 * One process for the whole program (a DC takes seconds to provision):
 * main() enters a private network namespace first, the DC is started once
 * for all tests and each test makes users and groups of its own. Without
 * root, namespaces or samba every test is skipped with the reason. Lines
 * starting "[ad] " record what the server did, for the reader of the log. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "private_network.h"
#include "samba_dc.h"
#include "temp_dir.h"
#include "vxadminapi.h"
#include "vxadminapi_codes.h"

/* The searches the program sends, the registry library's among them: the
 * program exports its symbols (ENABLE_EXPORTS), so libvxadminapi.so's calls
 * of ldap_search_ext_s reach this definition, which counts them and hands
 * them to libldap's. The server keeps no count that a test could read. */
static std::atomic<long> searches_sent{0};

// C linkage and libldap's exact parameter list are what let this definition stand in for the
// library's own. The paged search() helper below calls it as well, so every page that helper
// requests adds one to the count.
extern "C" int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter,
                                 char **attributes, int attributes_only, LDAPControl **server,
                                 LDAPControl **client, struct timeval *timeout, int size_limit,
                                 LDAPMessage **result) {
    using Search = int (*)(LDAP *, const char *, int, const char *, char **, int, LDAPControl **,
                           LDAPControl **, struct timeval *, int, LDAPMessage **);
    // RTLD_NEXT looks past this program to the next object that defines the symbol; a plain lookup
    // by name could return this very function, which would then call itself without end. As a
    // function-local static it is resolved once, on the first search, and C++ makes that
    // initialization thread-safe.
    static Search next = reinterpret_cast<Search>(dlsym(RTLD_NEXT, "ldap_search_ext_s"));
    // Counted before the call is made, so a search that fails counts as much as one that succeeds.
    ++searches_sent;
    return next(ld, base, scope, filter, attributes, attributes_only, server, client, timeout,
                size_limit, result);
}

namespace {

using adtest::Entry;
using adtest::SambaDc;
using Strings = std::vector<std::string>;

// Given to the DC as the number of users to load and then expected back by the bulk test. The page
// count of 4 asserted there follows from this figure and a page size of 500, so the two have to
// change together.
constexpr int kBulkUsers = 1600;
// Active Directory's in-chain matching rule. Written between an attribute and ":=" in a filter, it
// makes the server follow membership links through any number of groups instead of comparing
// direct values.
constexpr char kInChain[] = "1.2.840.113556.1.4.1941";

std::string g_skip; /* why every test skips, when set */
// Owned by DcEnvironment, which creates it in SetUp and deletes it in TearDown; the fixtures just
// borrow the pointer. It stays null when the run is skipped.
SambaDc *g_dc = nullptr;
// Kept apart from g_dc because the object exists even when its start failed; this flag is what the
// fixture checks before it hands the DC to a test.
bool g_started = false;
std::string g_start_error;

/* Starts the DC once, before the first test, and stops it after the last. */
class DcEnvironment : public ::testing::Environment {
  public:
    // A failed start is not reported here. It is left in g_started and g_start_error, so that each
    // test fails with the server's own error text in its SetUp.
    void SetUp() override {
        if (!g_skip.empty()) return;
        g_dc = new SambaDc();
        adtest::SambaOptions options;
        options.bulk_users = kBulkUsers;
        options.schema = true;
        struct timespec begun, now;
        clock_gettime(CLOCK_MONOTONIC, &begun);
        g_started = g_dc->start(options);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!g_started) g_start_error = g_dc->error();
        // Seconds and nanoseconds are subtracted separately and joined as milliseconds, which
        // stays right when the nanosecond part goes negative: from 10.9 s to 12.1 s gives 2 * 1000
        // - 800 = 1200 ms, printed as 1.2 s.
        std::cout << "[ad] provisioned, loaded " << kBulkUsers
                  << " users and the schema, and started in "
                  << static_cast<double>((now.tv_sec - begun.tv_sec) * 1000 +
                                         (now.tv_nsec - begun.tv_nsec) / 1000000) /
                         1000.0
                  << " s" << std::endl;
    }
    void TearDown() override {
        // Deleting a null pointer does nothing, so a skipped run, where SetUp returned early,
        // needs no test here.
        delete g_dc;
        g_dc = nullptr;
    }
};

// std::endl flushes, so a line is in the log even if the process dies right after it.
void note(const std::string &text) { std::cout << "[ad] " << text << std::endl; }

/* Search results: DN to entry. */
struct Found {
    // Starts at a value other than LDAP_SUCCESS, so a Found that was not filled in cannot pass for
    // a good search. After a paged search it holds the code of the last page asked for.
    int rc = -1;
    std::string diagnostic;
    // A list rather than a map: entries stay in the order the server sent them and a DN returned
    // twice stays twice, which lets a comparison of dns() with an expected list notice duplicates.
    std::vector<std::pair<std::string, Entry>> entries;
    int references = 0;

    // Compares the DN text without case but does not normalize it, so different spacing or
    // escaping counts as a different DN. The pointer leads into `entries` and holds until that
    // vector changes; null means the DN was not returned.
    const Entry *find(const std::string &dn) const {
        for (const auto &pair : entries) {
            if (strcasecmp(pair.first.c_str(), dn.c_str()) == 0) return &pair.second;
        }
        return nullptr;
    }
    // Sorted, because a server may return entries in any order. The sort is by bytes and
    // case-sensitive, unlike find(), and an expected list of several DNs has to be sorted the same
    // way before comparing.
    Strings dns() const {
        Strings out;
        for (const auto &pair : entries) out.push_back(pair.first);
        std::sort(out.begin(), out.end());
        return out;
    }
};

/* One value of an entry by attribute name without case ("" when absent). */
std::string first(const Entry &entry, const std::string &attribute) {
    // Walked pair by pair instead of looked up by key, because the key carries the case the server
    // used. An attribute that came without values is passed over and ends as "", so use has() to
    // tell it from an absent one.
    for (const auto &pair : entry) {
        if (strcasecmp(pair.first.c_str(), attribute.c_str()) == 0 && !pair.second.empty())
            return pair.second[0];
    }
    return "";
}

// Looks at the name alone, so it is true even for an attribute returned without values, where
// first() gives "".
bool has(const Entry &entry, const std::string &attribute) {
    for (const auto &pair : entry) {
        if (strcasecmp(pair.first.c_str(), attribute.c_str()) == 0) return true;
    }
    return false;
}

// Appends to *found and does not clear it, so that search() can call it once per page and gather
// all pages in one result. `result` stays the caller's to free.
void collect(LDAP *ld, LDAPMessage *result, Found *found) {
    // Goes through every message of the chain, not just the entries, since references to other
    // partitions arrive as messages of their own; the type test below sorts them out.
    for (LDAPMessage *message = ldap_first_message(ld, result); message != nullptr;
         message = ldap_next_message(ld, message)) {
        int type = ldap_msgtype(message);
        if (type == LDAP_RES_SEARCH_REFERENCE) {
            ++found->references;
            continue;
        }
        if (type != LDAP_RES_SEARCH_ENTRY) continue;
        char *dn = ldap_get_dn(ld, message);
        Entry entry;
        BerElement *ber = nullptr;
        for (char *name = ldap_first_attribute(ld, message, &ber); name != nullptr;
             name = ldap_next_attribute(ld, message, ber)) {
            struct berval **values = ldap_get_values_len(ld, message, name);
            // The key is made before any value is read, so an attribute that the server returned
            // empty still shows up in has().
            Strings &out = entry[name];
            // The array ends with a null pointer and is itself null when there are no values. Each
            // value is copied by its length, because LDAP values may contain zero bytes.
            for (int i = 0; values != nullptr && values[i] != nullptr; ++i)
                out.emplace_back(values[i]->bv_val, values[i]->bv_len);
            ldap_value_free_len(values);
            ldap_memfree(name);
        }
        // The 0 tells liblber to free just the iteration state: the buffer it reads from belongs
        // to the message and goes with ldap_msgfree.
        ber_free(ber, 0);
        found->entries.emplace_back(dn != nullptr ? dn : "", entry);
        ldap_memfree(dn);
    }
}

/* A search on `ld` (all pages of `page_size` when it is not 0; *pages
 * counts them). */
Found search(LDAP *ld, const std::string &base, int scope, const std::string &filter,
             const Strings &attributes, int page_size = 0, int *pages = nullptr) {
    Found found;
    std::vector<char *> names;
    // libldap's parameter is char ** although it does not write to the names. The pointers lead
    // into `attributes`, which outlives every use of them in this function.
    for (const std::string &attribute : attributes)
        names.push_back(const_cast<char *>(attribute.c_str()));
    names.push_back(nullptr);
    // The server's opaque mark of where the next page begins: null asks for the first page. The
    // function owns it, replaces it after each page and frees the last one after the loop.
    struct berval *cookie = nullptr;
    if (pages != nullptr) *pages = 0;
    for (;;) {
        LDAPControl *page = nullptr;
        LDAPControl *controls[2] = {nullptr, nullptr};
        if (page_size > 0) {
            // The 1 makes the control critical, so a server that cannot page has to refuse the
            // search instead of ignoring the request and sending everything at once.
            if (ldap_create_page_control(ld, page_size, cookie, 1, &page) != LDAP_SUCCESS) {
                found.rc = LDAP_LOCAL_ERROR;
                break;
            }
            controls[0] = page;
        }
        LDAPMessage *result = nullptr;
        // An empty attribute list is passed as null, which asks for all ordinary attributes. The
        // size limit 0 sets no limit from this side, so any cap that shows in the result is the
        // server's.
        found.rc = ldap_search_ext_s(
            ld, base.c_str(), scope, filter.c_str(), attributes.empty() ? nullptr : names.data(), 0,
            page_size > 0 ? controls : nullptr, nullptr, nullptr, 0, &result);
        // The search is synchronous, so the control has been encoded and sent by now; the next
        // round builds a new one around the new cookie.
        if (page != nullptr) ldap_control_free(page);
        char *text = nullptr;
        // Hands out a copy of the server's message, or null when there was none, which is why the
        // text is tested and then freed with ldap_memfree. With several pages the last page's
        // message remains.
        ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
        found.diagnostic = text != nullptr ? text : "";
        ldap_memfree(text);
        // Done whatever the result code, because a search cut short by a limit can still carry the
        // entries sent before the cut. The unpaged search of the bulk test logs both the code and
        // the number of entries.
        if (result != nullptr) collect(ld, result, &found);
        if (pages != nullptr) ++*pages;
        // Stays false unless every step below succeeds, so an error, a missing response control or
        // an empty cookie each ends the loop with what was collected so far.
        bool more = false;
        if (page_size > 0 && found.rc == LDAP_SUCCESS && result != nullptr) {
            LDAPMessage *done = nullptr;
            // The paging control comes with the message that closes the search, not with the
            // entries, so that message has to be found in the chain first.
            for (LDAPMessage *m = ldap_first_message(ld, result); m != nullptr;
                 m = ldap_next_message(ld, m)) {
                if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) done = m;
            }
            LDAPControl **returned = nullptr;
            // The final 0 keeps ldap_parse_result from freeing the message, which is part of
            // `result` and is freed with it further down.
            if (done != nullptr && ldap_parse_result(ld, done, nullptr, nullptr, nullptr, nullptr,
                                                     &returned, 0) == LDAP_SUCCESS) {
                LDAPControl *response =
                    ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
                ber_int_t estimate = 0;
                // The old cookie has served its request and is released before the pointer is
                // reused, so each page leaves one cookie at most to free.
                if (cookie != nullptr) ber_bvfree(cookie);
                cookie = nullptr;
                struct berval next = {0, nullptr};
                if (response != nullptr && ldap_parse_pageresponse_control(ld, response, &estimate,
                                                                           &next) == LDAP_SUCCESS) {
                    // An empty cookie is the server's sign that this was the last page.
                    more = next.bv_len > 0;
                    // Duplicated because the next line frees the buffer that `next` points to,
                    // while the cookie has to last into the next round.
                    if (more) cookie = ber_bvdup(&next);
                    ber_memfree(next.bv_val);
                }
                ldap_controls_free(returned);
            }
        }
        ldap_msgfree(result);
        if (!more) break;
    }
    if (cookie != nullptr) ber_bvfree(cookie);
    return found;
}

/* A unicodePwd change by the user, bound with `current`: delete the old
 * value, add the new one. */
int change_own_password(SambaDc &dc, const std::string &upn, const std::string &dn,
                        const std::string &current, const std::string &old_password,
                        const std::string &new_password, std::string *diagnostic) {
    LDAP *ld = nullptr;
    // The connection is bound as the user, not as the administrator, because the server applies
    // its rules for a user's own change to it. A failed bind returns its own code before any
    // modification is tried, leaving the message that bind gave.
    int rc = dc.bind(upn, current, &ld, diagnostic);
    if (rc != LDAP_SUCCESS) return rc;
    std::string old_value, new_value;
    adtest::unicode_pwd(old_password, &old_value);
    adtest::unicode_pwd(new_password, &new_value);
    // The values travel as bervals with explicit lengths: unicodePwd holds UTF-16 text, whose zero
    // bytes would end a C string early. LDAP_MOD_BVALUES below tells libldap to read that member
    // of the union.
    struct berval old_bv = {old_value.size(), &old_value[0]};
    struct berval new_bv = {new_value.size(), &new_value[0]};
    struct berval *old_list[] = {&old_bv, nullptr};
    struct berval *new_list[] = {&new_bv, nullptr};
    char type[] = "unicodePwd";
    LDAPMod remove_mod = {LDAP_MOD_DELETE | LDAP_MOD_BVALUES, type, {nullptr}};
    remove_mod.mod_bvalues = old_list;
    LDAPMod add_mod = {LDAP_MOD_ADD | LDAP_MOD_BVALUES, type, {nullptr}};
    add_mod.mod_bvalues = new_list;
    // Both steps go in one modify request, delete first. That pair is how Active Directory
    // recognizes a change that proves knowledge of the old password, as against a replace, which
    // is a reset; either both steps take effect or neither does.
    LDAPMod *mods[] = {&remove_mod, &add_mod, nullptr};
    rc = ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
    char *text = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
    *diagnostic = text != nullptr ? text : "";
    ldap_memfree(text);
    // Comes last because the diagnostic is read from this handle. The connection was opened for
    // this one change and is closed with it.
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc;
}

/* An administrator's unicodePwd reset with LDAP_SERVER_POLICY_HINTS. */
int reset_with_hints(SambaDc &dc, const std::string &dn, const std::string &password,
                     const char *control_oid, std::string *diagnostic) {
    // The administrator's connection is borrowed from the DC object, so it is not unbound here,
    // unlike the user's in change_own_password(). Without it the function returns early and leaves
    // *diagnostic as it was.
    LDAP *ld = dc.admin();
    if (ld == nullptr) return LDAP_SERVER_DOWN;
    std::string value;
    adtest::unicode_pwd(password, &value);
    struct berval bv = {value.size(), &value[0]};
    struct berval *list[] = {&bv, nullptr};
    char type[] = "unicodePwd";
    LDAPMod replace = {LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, type, {nullptr}};
    replace.mod_bvalues = list;
    LDAPMod *mods[] = {&replace, nullptr};
    char hints_value[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    std::string oid = control_oid;
    // The closing 1 marks the control critical: a server that does not know it must refuse the
    // whole reset, so a success could not come from the control having been ignored. The OID is
    // copied to a string first because the structure wants a writable char pointer.
    LDAPControl hints = {&oid[0], {sizeof hints_value, hints_value}, 1};
    LDAPControl *controls[] = {&hints, nullptr};
    int rc = ldap_modify_ext_s(ld, dn.c_str(), mods, controls, nullptr);
    char *text = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
    *diagnostic = rc == LDAP_SUCCESS || text == nullptr ? "" : text;
    ldap_memfree(text);
    return rc;
}

/* True when `password` binds as `who`; the result code and diagnostic in
 * *rc and *diagnostic when given. */
bool binds(SambaDc &dc, const std::string &who, const std::string &password, int *rc = nullptr,
           std::string *diagnostic = nullptr) {
    LDAP *ld = nullptr;
    // Each check binds on a connection of its own, so the identity of the shared administrator
    // connection does not change while a test tries passwords.
    int result = dc.bind(who, password, &ld, diagnostic);
    if (rc != nullptr) *rc = result;
    if (result == LDAP_SUCCESS) ldap_unbind_ext_s(ld, nullptr, nullptr);
    return result == LDAP_SUCCESS;
}

// The user@realm form of a login name, which lets the bind tests work from the account name
// without its DN.
std::string upn(const std::string &name) { return name + "@" + adtest::kRealm; }

class AdServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP and a failed ASSERT both return from this function, so dc_ is still null
        // afterwards. A derived SetUp goes on running all the same and has to check for this
        // before it uses dc_.
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        ASSERT_TRUE(g_started) << g_start_error;
        dc_ = g_dc;
    }
    LDAP *admin() { return dc_->admin(); }
    // Makes the account and returns its DN. One DC serves all tests and nothing here removes
    // users, so every test needs names of its own, which is what prefixes such as st-, lk- and pw-
    // provide. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string user(const std::string &name, const std::string &password) {
        std::string dn;
        EXPECT_TRUE(dc_->add_user(name, password, "", &dn)) << dc_->error();
        return dn;
    }
    /* CN=Tavrel Credentials below the base DN, made when missing. */
    std::string credential_container() {
        const std::string container = std::string("CN=Tavrel Credentials,") + adtest::kBaseDn;
        Entry existing;
        // Several tests ask for the container and any of them may run first or alone, so it is
        // looked for before it is added.
        if (!dc_->read(container, {"cn"}, &existing)) {
            EXPECT_TRUE(dc_->add_container("Tavrel Credentials")) << dc_->error();
        }
        return container;
    }
    SambaDc *dc_ = nullptr;
};

// The computed attribute is one the server works out on request and returns only when it is asked
// for by name, so it has to be listed here.
const Strings kStateAttributes = {"userAccountControl", "msDS-User-Account-Control-Computed",
                                  "accountExpires"};

TEST_F(AdServerTest, AccountStateIsInUserAccountControlAndItsComputedSibling) {
    const std::string password = "Active#Pass2027";
    std::string active = user("st-active", password);
    std::string disabled = user("st-disabled", password);
    std::string expired = user("st-expired", password);
    ASSERT_TRUE(dc_->set_enabled(disabled, false)) << dc_->error();
    /* 1 (100 ns after 1601) lies in the past; 0 and 0x7FFFFFFFFFFFFFFF mean never. */
    ASSERT_TRUE(dc_->set_account_expires(expired, 1)) << dc_->error();

    // The filter relies on the st- prefix: exactly the three users made above carry it, and one
    // more with that prefix in another test would break the count.
    Found subtree = search(admin(), adtest::kBaseDn, LDAP_SCOPE_SUBTREE,
                           "(&(objectClass=user)(sAMAccountName=st-*))", kStateAttributes);
    ASSERT_EQ(subtree.rc, LDAP_SUCCESS) << subtree.diagnostic;
    ASSERT_EQ(subtree.entries.size(), 3u);
    note("a subtree search from the base DN also returned " + std::to_string(subtree.references) +
         " search references (other partitions), to be skipped");
    for (const std::string &dn : {active, disabled, expired}) {
        const Entry *entry = subtree.find(dn);
        // ASSERT rather than EXPECT, since the entry is dereferenced right after, and the lines
        // below the loop dereference find() for the same DNs without a test.
        ASSERT_NE(entry, nullptr) << dn;
        /* The computed attribute comes with a subtree search too, not only
         * with a base search. */
        EXPECT_TRUE(has(*entry, "msDS-User-Account-Control-Computed")) << dn;
        Entry base;
        ASSERT_TRUE(dc_->read(dn, kStateAttributes, &base)) << dc_->error();
        EXPECT_EQ(first(base, "userAccountControl"), first(*entry, "userAccountControl"));
        EXPECT_EQ(first(base, "msDS-User-Account-Control-Computed"),
                  first(*entry, "msDS-User-Account-Control-Computed"));
        note(dn + ": userAccountControl " + first(*entry, "userAccountControl") + ", computed " +
             first(*entry, "msDS-User-Account-Control-Computed") + " (subtree) / " +
             first(base, "msDS-User-Account-Control-Computed") + " (base), accountExpires " +
             first(*entry, "accountExpires"));
    }
    // 512 is the normal-account bit alone; 514 is the same with the disable bit, 512 + 2. The
    // expired user shows its state in accountExpires instead.
    EXPECT_EQ(first(*subtree.find(active), "userAccountControl"), "512");
    EXPECT_EQ(first(*subtree.find(disabled), "userAccountControl"), "514");
    EXPECT_EQ(first(*subtree.find(active), "msDS-User-Account-Control-Computed"), "0");
    EXPECT_EQ(first(*subtree.find(expired), "accountExpires"), "1");
    /* A user made over LDAP never expires until told otherwise. */
    EXPECT_EQ(first(*subtree.find(active), "accountExpires"), "9223372036854775807");

    /* The server itself refuses the disabled and the expired user's binds,
     * naming the reason in the diagnostic's "data" field. */
    int rc = 0;
    std::string diagnostic;
    // The active user has the same password as the two refused below, so their refusals come from
    // the account state and not from the password.
    EXPECT_TRUE(binds(*dc_, upn("st-active"), password));
    EXPECT_FALSE(binds(*dc_, upn("st-disabled"), password, &rc, &diagnostic));
    EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_NE(diagnostic.find("data 533"), std::string::npos) << diagnostic;
    note("disabled user's bind: " + std::to_string(rc) + " " + diagnostic);
    EXPECT_FALSE(binds(*dc_, upn("st-expired"), password, &rc, &diagnostic));
    EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_NE(diagnostic.find("data 701"), std::string::npos) << diagnostic;
    note("expired user's bind: " + std::to_string(rc) + " " + diagnostic);
    // For the wrong password and for the unknown user just the refusal is asserted; the code and
    // message are logged without being held to a value.
    EXPECT_FALSE(binds(*dc_, upn("st-active"), "Wrong#Pass2027", &rc, &diagnostic));
    note("wrong password: " + std::to_string(rc) + " " + diagnostic);
    EXPECT_FALSE(binds(*dc_, upn("st-nobody"), password, &rc, &diagnostic));
    note("unknown user: " + std::to_string(rc) + " " + diagnostic);

    /* Enabling again clears exactly the bit. */
    ASSERT_TRUE(dc_->set_enabled(disabled, true)) << dc_->error();
    EXPECT_EQ(dc_->value(disabled, "userAccountControl"), "512");
}

TEST_F(AdServerTest, WrongPasswordsLockTheUserOutInTheComputedAttributeOnly) {
    const std::string password = "Locked#Pass2027";
    std::string dn = user("lk-carol", password);
    // Locked out before the search, which therefore reads the state after the wrong passwords; the
    // bind further down then tries the right one.
    ASSERT_TRUE(dc_->lock_out(upn("lk-carol"))) << dc_->error();
    Found subtree = search(
        admin(), adtest::kBaseDn, LDAP_SCOPE_SUBTREE, "(sAMAccountName=lk-carol)",
        {"userAccountControl", "msDS-User-Account-Control-Computed", "lockoutTime", "badPwdCount"});
    ASSERT_EQ(subtree.rc, LDAP_SUCCESS);
    const Entry *entry = subtree.find(dn);
    ASSERT_NE(entry, nullptr);
    unsigned long computed =
        strtoul(first(*entry, "msDS-User-Account-Control-Computed").c_str(), nullptr, 10);
    // Tests the lockout bit by mask because the computed value may carry other bits as well. A
    // missing attribute would read as \"\", convert to 0 and fail here.
    EXPECT_EQ(computed & adtest::kLockout, adtest::kLockout);
    /* userAccountControl does not show a lockout. */
    EXPECT_EQ(first(*entry, "userAccountControl"), "512");
    EXPECT_NE(first(*entry, "lockoutTime"), "0");
    note("locked out: computed " + first(*entry, "msDS-User-Account-Control-Computed") +
         ", lockoutTime " + first(*entry, "lockoutTime") + ", badPwdCount " +
         first(*entry, "badPwdCount"));
    int rc = 0;
    std::string diagnostic;
    // The password is the right one, so the refusal can be put down to the lockout.
    EXPECT_FALSE(binds(*dc_, upn("lk-carol"), password, &rc, &diagnostic));
    EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_NE(diagnostic.find("data 775"), std::string::npos) << diagnostic;
    note("locked-out user's bind with the right password: " + std::to_string(rc) + " " +
         diagnostic);
}

TEST_F(AdServerTest, InChainFindsNestedGroupsThroughACycle) {
    std::string member = user("ng-dave", "Nested#Pass2027");
    std::string direct, middle, top, other;
    ASSERT_TRUE(dc_->add_group("ng-direct", "", &direct)) << dc_->error();
    ASSERT_TRUE(dc_->add_group("ng-middle", "", &middle)) << dc_->error();
    ASSERT_TRUE(dc_->add_group("ng-top", "", &top)) << dc_->error();
    // Has no members and no place in the chain; it is here to show that the rule does not simply
    // return every group.
    ASSERT_TRUE(dc_->add_group("ng-other", "", &other)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(direct, member)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(middle, direct)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(top, middle)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(direct, top)) << dc_->error(); /* a cycle */

    // The user is in ng-direct, that in ng-middle, that in ng-top, and ng-top again in ng-direct.
    // The server has to return the three groups once each: a group reported twice on account of
    // the cycle would appear twice in dns() and fail the comparison.
    Found chain = search(
        admin(), adtest::kBaseDn, LDAP_SCOPE_SUBTREE,
        "(&(objectClass=group)(member:" + std::string(kInChain) + ":=" + member + "))", {"cn"});
    ASSERT_EQ(chain.rc, LDAP_SUCCESS) << chain.diagnostic;
    Strings expected = {direct, middle, top};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chain.dns(), expected);
    /* A plain member filter finds only the direct group, and the primary
     * group (Domain Users, by primaryGroupID) is in neither. */
    Found plain = search(admin(), adtest::kBaseDn, LDAP_SCOPE_SUBTREE,
                         "(&(objectClass=group)(member=" + member + "))", {"cn"});
    EXPECT_EQ(plain.dns(), Strings{direct});
}

TEST_F(AdServerTest, TheBulkGroupPagesAndChains) {
    const std::string group = std::string("CN=bulk-all,") + adtest::kBulkDn;
    const std::string someone = std::string("CN=bulk1234,") + adtest::kBulkDn;
    int pages = 0;
    /* Below OU=Bulk only: other tests add members of their own. */
    Found members =
        search(admin(), adtest::kBulkDn, LDAP_SCOPE_SUBTREE,
               "(&(objectClass=user)(memberOf=" + group + "))", {"sAMAccountName"}, 500, &pages);
    ASSERT_EQ(members.rc, LDAP_SUCCESS) << members.diagnostic;
    EXPECT_EQ(members.entries.size(), static_cast<size_t>(kBulkUsers));
    // 1,600 users at 500 to a page make 500 + 500 + 500 + 100. The fourth page comes with an empty
    // cookie, so no fifth is asked for.
    EXPECT_EQ(pages, 4);

    /* The group's own member attribute, in one base search. */
    Found whole = search(admin(), group, LDAP_SCOPE_BASE, "(objectClass=*)", {"member"});
    ASSERT_EQ(whole.rc, LDAP_SUCCESS);
    ASSERT_EQ(whole.entries.size(), 1u);
    size_t values = 0;
    std::string names;
    const std::string bulk_suffix = std::string(",") + adtest::kBulkDn;
    // Goes through every returned attribute instead of asking for \"member\", since Active
    // Directory may return a large attribute under a name with a range option. The note below
    // shows the names that came, each with its number of values.
    for (const auto &pair : whole.entries[0].second) {
        for (const std::string &value : pair.second) {
            // Counts the values that end in the bulk OU's DN, so members that other tests add from
            // elsewhere do not disturb the total. The size test comes first because the pointer
            // arithmetic needs a value longer than the suffix.
            if (value.size() > bulk_suffix.size() &&
                strcasecmp(value.c_str() + value.size() - bulk_suffix.size(),
                           bulk_suffix.c_str()) == 0)
                ++values;
        }
        names += " " + pair.first + "(" + std::to_string(pair.second.size()) + ")";
    }
    note("a base search for member of the 1,600-member group returned" + names);
    EXPECT_EQ(values, static_cast<size_t>(kBulkUsers));

    /* Without paging: does the server cap a search's size? */
    Found unpaged =
        search(admin(), adtest::kBulkDn, LDAP_SCOPE_ONE, "(objectClass=user)", {"sAMAccountName"});
    // Logged without an assertion: whether the server caps an unpaged search is recorded, not
    // required.
    note("an unpaged search for the 1,600 users: rc " + std::to_string(unpaged.rc) + ", " +
         std::to_string(unpaged.entries.size()) + " entries");

    // The same rule on one user of the large group, who is in no other group that the filter could
    // find.
    Found chain = search(
        admin(), adtest::kBaseDn, LDAP_SCOPE_SUBTREE,
        "(&(objectClass=group)(member:" + std::string(kInChain) + ":=" + someone + "))", {"cn"});
    ASSERT_EQ(chain.rc, LDAP_SUCCESS);
    EXPECT_EQ(chain.dns(), Strings{group});
}

TEST_F(AdServerTest, UnicodePwdResetsAndTheirRefusals) {
    // The steps build on one another through the account's password: it starts as old_password,
    // becomes new_password, survives the refused resets, is set back to old_password and ends as
    // \"Fifth#Pass2031\". Moving a step changes what the later ones bind with and what the history
    // holds.
    const std::string old_password = "Before#Pass2027";
    const std::string new_password = "After#Pass2028x";
    std::string dn = user("pw-erin", old_password);

    std::string diagnostic;
    ASSERT_EQ(dc_->reset_password(dn, new_password, &diagnostic), LDAP_SUCCESS) << diagnostic;
    EXPECT_TRUE(binds(*dc_, upn("pw-erin"), new_password));
    EXPECT_FALSE(binds(*dc_, upn("pw-erin"), old_password));

    struct Refusal {
        const char *rule;
        const char *password;
        const char *text;
    };
    const Refusal refusals[] = {
        {"length", "aB#1", "the password is too short"},
        {"complexity", "abcdefghijkl", "the password does not meet the complexity criteria"},
    };
    // Besides the result code, part of the server's own wording is checked, because both rules
    // answer with the same code and the text is what tells them apart.
    for (const Refusal &refusal : refusals) {
        int rc = dc_->reset_password(dn, refusal.password, &diagnostic);
        EXPECT_EQ(rc, LDAP_CONSTRAINT_VIOLATION) << refusal.rule;
        EXPECT_NE(diagnostic.find(refusal.text), std::string::npos) << diagnostic;
        note(std::string("reset refused for ") + refusal.rule + ": " + std::to_string(rc) + " " +
             diagnostic);
    }
    // The refused resets must have left the password as it was.
    EXPECT_TRUE(binds(*dc_, upn("pw-erin"), new_password));

    /* An administrator's reset looks at the history only when asked to
     * with the policy hints control (value: SEQUENCE { INTEGER 1 }). */
    int rc = 0;
    // Two OIDs are in use for the policy hints control, and the reset has to be refused with
    // either.
    for (const char *oid : {"1.2.840.113556.1.4.2239", "1.2.840.113556.1.4.2066"}) {
        rc = reset_with_hints(*dc_, dn, old_password, oid, &diagnostic);
        note(std::string("reset to a password in the history, with policy hints ") + oid + ": " +
             std::to_string(rc) + " " + diagnostic);
        EXPECT_NE(rc, LDAP_SUCCESS);
    }
    // The same reset without the control goes through. It also puts old_password back in force,
    // which the user's own changes below bind with.
    rc = dc_->reset_password(dn, old_password, &diagnostic);
    note("reset to a password in the history: " + std::to_string(rc) + " " + diagnostic);
    EXPECT_EQ(rc, LDAP_SUCCESS);

    /* The user's own change does, and at the minimum age. */
    adtest::PasswordPolicy policy;
    // The password was set a moment ago by the reset above, so with a minimum age of one day any
    // change by the user comes too early.
    policy.min_age_days = 1;
    ASSERT_TRUE(dc_->set_policy(policy)) << dc_->error();
    rc = change_own_password(*dc_, upn("pw-erin"), dn, old_password, old_password, "Third#Pass2029",
                             &diagnostic);
    EXPECT_EQ(rc, LDAP_CONSTRAINT_VIOLATION);
    EXPECT_NE(diagnostic.find("too young"), std::string::npos) << diagnostic;
    note("own change below the minimum age: " + std::to_string(rc) + " " + diagnostic);
    // Set back to 0 before the next attempts, as the age rule would otherwise refuse them before
    // the history is looked at. The policy belongs to the shared DC, so leaving it at one day
    // would reach other tests too.
    policy.min_age_days = 0;
    ASSERT_TRUE(dc_->set_policy(policy)) << dc_->error();
    // new_password was in force earlier in this test, so it is in the history although it is not
    // the current password.
    rc = change_own_password(*dc_, upn("pw-erin"), dn, old_password, old_password, new_password,
                             &diagnostic);
    EXPECT_EQ(rc, LDAP_CONSTRAINT_VIOLATION);
    EXPECT_NE(diagnostic.find("history"), std::string::npos) << diagnostic;
    note("own change to a password in the history: " + std::to_string(rc) + " " + diagnostic);
    // Binds with the right password but names a wrong one as the value to delete, which separates
    // the check inside the change from the check at the bind.
    rc = change_own_password(*dc_, upn("pw-erin"), dn, old_password, "Not#ThePass2027",
                             "Fourth#Pass2030", &diagnostic);
    EXPECT_EQ(rc, LDAP_CONSTRAINT_VIOLATION);
    note("own change with a wrong old password: " + std::to_string(rc) + " " + diagnostic);
    rc = change_own_password(*dc_, upn("pw-erin"), dn, old_password, old_password, "Fifth#Pass2031",
                             &diagnostic);
    EXPECT_EQ(rc, LDAP_SUCCESS) << diagnostic;
    EXPECT_TRUE(binds(*dc_, upn("pw-erin"), "Fifth#Pass2031"));

    /* RFC 3062's password modify is not offered. */
    LDAP *ld = admin();
    ASSERT_NE(ld, nullptr);
    struct berval new_bv = {4, const_cast<char *>("Xy#1")};
    struct berval user_dn = {dn.size(), &dn[0]};
    int msgid = 0;
    // Sends the request and returns without waiting; the server's verdict is fetched by message id
    // with ldap_result below.
    rc = ldap_passwd(ld, &user_dn, nullptr, &new_bv, nullptr, nullptr, &msgid);
    LDAPMessage *result = nullptr;
    if (rc == LDAP_SUCCESS && ldap_result(ld, msgid, 1, nullptr, &result) > 0) {
        int code = 0;
        char *text = nullptr;
        // The final 1 frees `result` as it is parsed, so no ldap_msgfree follows.
        ldap_parse_result(ld, result, &code, nullptr, &text, nullptr, nullptr, 1);
        note("RFC 3062 password modify: " + std::to_string(code) + " " + (text ? text : ""));
        EXPECT_NE(code, LDAP_SUCCESS);
        ldap_memfree(text);
    }
}

TEST_F(AdServerTest, TheSchemaExtensionHoldsCredentials) {
    std::string owner = user("cr-frank", "Creds#Pass2027");
    std::string base = credential_container();
    std::string holder = "CN=cr-frank," + base;
    LDAP *ld = admin();
    ASSERT_NE(ld, nullptr);
    // Takes the attributes by value because libldap wants writable char pointers, which then lead
    // into this private copy. Returns the result code with the server's message, so that expected
    // refusals can be logged with their reason.
    auto add = [&](const std::string &dn, std::vector<std::pair<std::string, Strings>> attrs) {
        // Both vectors get their full size at once: `list` keeps addresses of elements of `mods`,
        // and these must not move while it is filled.
        std::vector<LDAPMod> mods(attrs.size());
        std::vector<std::vector<char *>> values(attrs.size());
        std::vector<LDAPMod *> list;
        for (size_t i = 0; i < attrs.size(); ++i) {
            for (std::string &v : attrs[i].second) values[i].push_back(&v[0]);
            values[i].push_back(nullptr);
            // Without LDAP_MOD_BVALUES the values are taken as C strings, hence the
            // null-terminated pointer arrays in mod_values.
            mods[i].mod_op = LDAP_MOD_ADD;
            mods[i].mod_type = &attrs[i].first[0];
            mods[i].mod_values = values[i].data();
            list.push_back(&mods[i]);
        }
        list.push_back(nullptr);
        int rc = ldap_add_ext_s(ld, dn.c_str(), list.data(), nullptr, nullptr);
        char *text = nullptr;
        ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
        std::string diagnostic = text != nullptr ? text : "";
        ldap_memfree(text);
        return std::make_pair(rc, diagnostic);
    };
    // The holder comes first, since a directory does not accept an entry whose parent does not
    // exist.
    auto done = add(
        holder, {{"objectClass", {"tavrelCredentialHolder"}}, {"tavrelCredentialOwner", {owner}}});
    ASSERT_EQ(done.first, LDAP_SUCCESS) << done.second;
    std::string credential = "CN=SiebelCred-ServerDataSrc 0," + holder;
    done = add(credential, {{"objectClass", {"tavrelCredential"}},
                            {"tavrelResourceId", {"SiebelCred-ServerDataSrc"}},
                            {"tavrelResourceType", {"0"}},
                            {"tavrelStoredUser", {"dbuser"}},
                            {"tavrelStoredPassword", {"db secret"}},
                            {"tavrelCredentialOwner", {owner}}});
    ASSERT_EQ(done.first, LDAP_SUCCESS) << done.second;
    // Finds the credential by its resource, type and owner rather than by its DN, so the search
    // does not depend on how the entry was named.
    Found found = search(ld, base, LDAP_SCOPE_SUBTREE,
                         "(&(objectClass=tavrelCredential)(tavrelResourceId=SiebelCred-"
                         "ServerDataSrc)(tavrelResourceType=0)(tavrelCredentialOwner=" +
                             owner + "))",
                         {"tavrelStoredUser", "tavrelStoredPassword"});
    ASSERT_EQ(found.rc, LDAP_SUCCESS) << found.diagnostic;
    ASSERT_EQ(found.entries.size(), 1u);
    EXPECT_EQ(first(found.entries[0].second, "tavrelStoredUser"), "dbuser");
    EXPECT_EQ(first(found.entries[0].second, "tavrelStoredPassword"), "db secret");

    /* Active Directory names an entry by its class's one RDN attribute: the
     * OpenLDAP layout's two-valued RDN is refused, and so is an RDN of
     * another attribute. */
    done = add("tavrelResourceId=Other+tavrelResourceType=0," + holder,
               {{"objectClass", {"tavrelCredential"}},
                {"tavrelResourceId", {"Other"}},
                {"tavrelResourceType", {"0"}}});
    EXPECT_NE(done.first, LDAP_SUCCESS);
    note("a credential named by a two-valued RDN: " + std::to_string(done.first) + " " +
         done.second);
    done = add("tavrelResourceId=Other," + holder, {{"objectClass", {"tavrelCredential"}},
                                                    {"tavrelResourceId", {"Other"}},
                                                    {"tavrelResourceType", {"0"}}});
    EXPECT_NE(done.first, LDAP_SUCCESS);
    note("a credential named by tavrelResourceId: " + std::to_string(done.first) + " " +
         done.second);
    /* A holder belongs below a container or an organizationalUnit (its
     * possSuperiors), not below a group. */
    done = add("CN=cr-misplaced,CN=Domain Users,CN=Users," + std::string(adtest::kBaseDn),
               {{"objectClass", {"tavrelCredentialHolder"}}, {"tavrelCredentialOwner", {owner}}});
    EXPECT_NE(done.first, LDAP_SUCCESS);
}

/* ------------------------------------------------- the registry on the DC */

/* Return value, code and message 0 of one call; the response released. */
struct Reply {
    // The calls tested here give 1 for success, not 0 as the LDAP functions do; compare with 1.
    int rc;
    uint32_t code;
    std::string message;
};

// Meant to wrap a call that fills the same `response`. Because the parameter is a reference, it is
// read in the body, after the wrapped call has run, whatever order the arguments are evaluated in;
// passed by value, it could still be the old null pointer.
Reply take(int rc, znadmin_response &response) {
    // The message is copied into the Reply before the response is freed on the next line.
    Reply reply{rc, znadmin_response_getcode(response, 0),
                znadmin_response_getmessage(response, 0)};
    znadmin_free(response);
    // Cleared so that the caller can hand the same variable to its next call, as the credential
    // tests do.
    response = nullptr;
    return reply;
}

const std::string kShippedMap = std::string(TAVREL_LDAP_DIR) + "/active-directory.map";

class AdRegistryTest : public AdServerTest {
  protected:
    void SetUp() override {
        AdServerTest::SetUp();
        // A skip or failure in the base SetUp returns only from that function. Without this line
        // the code below would go on with a null dc_.
        if (IsSkipped() || HasFatalFailure()) return;
        // All three variables have to be in place before open(), which makes its context from
        // them.
        setenv("ZNADMIN_REGISTRY", dc_->url().c_str(), 1);
        setenv("ZNADMIN_LDAP_CA", dc_->ca_file().c_str(), 1);
        setenv("ZNADMIN_LDAP_CONFIG", kShippedMap.c_str(), 1);
        // A failed ASSERT inside open() leaves just open(); this wrapper carries the failure on
        // and ends SetUp as well.
        ASSERT_NO_FATAL_FAILURE(open(&context_));
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skipped or failed SetUp too. context_ is null then, and
        // release() returns at once.
        release(context_);
        unsetenv("ZNADMIN_REGISTRY");
        unsetenv("ZNADMIN_LDAP_CA");
        unsetenv("ZNADMIN_LDAP_CONFIG");
    }
    /* A context under the mapping ZNADMIN_LDAP_CONFIG names, as
     * Administrator unless told otherwise. */
    void open(znadmin_context *context, const std::string &admin = "Administrator",
              const std::string &password = "") {
        // An empty password stands for the DC's administrator password, so this helper cannot be
        // used to try an empty one.
        const std::string &secret = password.empty() ? dc_->admin_password() : password;
        znadmin_response response = nullptr;
        *context = nullptr;
        Reply reply = take(znadmin_context_createdefault2(admin.c_str(), secret.c_str(), "SAMDOM",
                                                          context, &response),
                           response);
        ASSERT_EQ(reply.rc, 1) << reply.message;
        // Not even the message of a successful call may contain the password.
        EXPECT_EQ(reply.message.find(secret), std::string::npos);
    }
    static void release(znadmin_context &context) {
        // A context goes in two steps, znadmin_context_delete and then znadmin_free, in that
        // order. The reference is set to null at the end, so a second release of the same variable
        // does nothing.
        if (context == nullptr) return;
        znadmin_response response = nullptr;
        znadmin_context_delete(context, &response);
        znadmin_free(response);
        znadmin_free(context);
        context = nullptr;
    }
    /* znadmin_user_get; *valid is the validity, or -1 without a user. */
    Reply lookup(const std::string &name, int *valid, znadmin_context context = nullptr) {
        // Stays null when no user was found, which *valid reports as -1, apart from 0 for a
        // suspended user.
        znadmin_user user = nullptr;
        znadmin_response response = nullptr;
        Reply reply = take(znadmin_user_get(context != nullptr ? context : context_, name.c_str(),
                                            &user, &response),
                           response);
        *valid = user != nullptr ? znadmin_user_getaccountvalid(user) : -1;
        znadmin_free(user);
        return reply;
    }
    Strings roles(const std::string &name, znadmin_context context = nullptr) {
        uint32_t count = 0;
        char **list = nullptr;
        znadmin_response response = nullptr;
        Reply reply = take(znadmin_user_getmemberships(context != nullptr ? context : context_,
                                                       name.c_str(), &count, &list, &response),
                           response);
        EXPECT_EQ(reply.rc, 1) << name << ": " << reply.message;
        Strings names;
        // Each name is a block of its own and is freed after it has been copied; the array that
        // held them is freed after the loop.
        for (uint32_t i = 0; i < count; ++i) {
            names.push_back(list[i]);
            znadmin_free(list[i]);
        }
        znadmin_free(list);
        // Sorted so that tests can compare with a fixed list, whatever order the registry
        // returned.
        std::sort(names.begin(), names.end());
        return names;
    }
    Reply set_valid(const std::string &name, int valid, znadmin_context context = nullptr) {
        znadmin_response response = nullptr;
        return take(znadmin_user_setaccountvalid(context != nullptr ? context : context_,
                                                 name.c_str(), valid, &response),
                    response);
    }
    Reply set_password(const std::string &name, const std::string &password,
                       znadmin_context context = nullptr) {
        znadmin_response response = nullptr;
        return take(znadmin_user_setpassword(context != nullptr ? context : context_, name.c_str(),
                                             password.c_str(), &response),
                    response);
    }
    znadmin_context context_ = nullptr;
};

TEST_F(AdRegistryTest, AccountStatesAsTheRegistrySeesThem) {
    const std::string password = "Registry#Pass2027";
    std::string disabled = user("rs-disabled", password);
    std::string locked = user("rs-locked", password);
    std::string expired = user("rs-expired", password);
    std::string later = user("rs-later", password);
    std::string zero = user("rs-zero", password);
    user("rs-active", password);
    ASSERT_TRUE(dc_->set_enabled(disabled, false)) << dc_->error();
    ASSERT_TRUE(dc_->lock_out(upn("rs-locked"))) << dc_->error();
    /* 2020-01-01 and 2200-01-01 in 100 ns since 1601. */
    ASSERT_TRUE(dc_->set_account_expires(expired, 132223104000000000LL)) << dc_->error();
    ASSERT_TRUE(dc_->set_account_expires(later, 230942592000000000LL)) << dc_->error();
    // Read as a time, 0 would lie long in the past, yet it means that the account does not expire,
    // so rs-zero is expected to be valid.
    ASSERT_TRUE(dc_->set_account_expires(zero, 0)) << dc_->error();

    const struct {
        const char *name;
        int valid;
    } cases[] = {{"rs-active", 1},  {"rs-disabled", 0}, {"rs-locked", 0},
                 {"rs-expired", 0}, {"rs-later", 1},    {"rs-zero", 1}};
    // The lookup succeeds for every one of these users, suspended or not: the state comes back as
    // the validity and not as an error.
    for (const auto &c : cases) {
        // -2 is a value that lookup() does not write, so it cannot be mistaken for an answer.
        int valid = -2;
        Reply reply = lookup(c.name, &valid);
        EXPECT_EQ(reply.rc, 1) << c.name << ": " << reply.message;
        EXPECT_EQ(valid, c.valid) << c.name;
    }
    int valid = -2;
    Reply reply = lookup("rs-nobody", &valid);
    EXPECT_NE(reply.rc, 1);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_USER) << reply.message;
    EXPECT_EQ(valid, -1);
}

TEST_F(AdRegistryTest, RolesNestedInChainAndByDepthAlike) {
    std::string member = user("rr-grace", "Roles#Pass2027");
    std::string direct, middle, top, apart;
    ASSERT_TRUE(dc_->add_group("rr-direct", "", &direct)) << dc_->error();
    ASSERT_TRUE(dc_->add_group("rr-middle", "", &middle)) << dc_->error();
    ASSERT_TRUE(dc_->add_group("rr-top", "", &top)) << dc_->error();
    ASSERT_TRUE(dc_->add_group("rr-apart", "", &apart)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(direct, member)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(middle, direct)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(top, middle)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(direct, top)) << dc_->error(); /* a cycle */
    // A direct membership beside the nested ones. It also makes this user a member of the bulk
    // group from outside the bulk OU, which is why the bulk test counts just the members below
    // that OU.
    ASSERT_TRUE(dc_->add_member(std::string("CN=bulk-all,") + adtest::kBulkDn, member))
        << dc_->error();

    // In sorted order, as roles() returns them. rr-apart is missing because the user is not in it.
    const Strings expected = {"bulk-all", "rr-direct", "rr-middle", "rr-top"};
    EXPECT_EQ(roles("rr-grace"), expected);
    EXPECT_EQ(roles("bulk0042"), Strings{"bulk-all"});

    /* The same mapping with a depth instead of in_chain. */
    tavrel_test::TempDir dir;
    std::string text;
    {
        std::string shipped;
        FILE *file = fopen(kShippedMap.c_str(), "r");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) shipped.append(buffer, got);
        fclose(file);
        // The edit needs the literal text in the shipped map, so the test stops here if that
        // wording changes. In the replace below, the number 8 is the length of \"in_chain\" and
        // the string \"8\" is the depth that takes its place.
        size_t at = shipped.find("in_chain");
        ASSERT_NE(at, std::string::npos);
        text = shipped.replace(at, 8, "8");
    }
    std::string path = dir.file("depth.map");
    ASSERT_TRUE(tavrel_test::write_file(path, text));
    // Affects contexts opened from here on; context_ was opened earlier under the shipped map.
    // TearDown unsets the variable.
    setenv("ZNADMIN_LDAP_CONFIG", path.c_str(), 1);
    znadmin_context by_depth = nullptr;
    ASSERT_NO_FATAL_FAILURE(open(&by_depth));
    // rr-top is three steps from the user, well within a depth of 8. The cycle leads back to
    // rr-direct, which must still be listed just once.
    EXPECT_EQ(roles("rr-grace", by_depth), expected);
    EXPECT_EQ(roles("bulk0042", by_depth), Strings{"bulk-all"});
    release(by_depth);
}

/* A login makes at most two searches (the user; the entry itself when
 * the first left the computed lockout out), and roles with the in-chain
 * rule one, at a DN the login left in memory. */
TEST_F(AdRegistryTest, ALoginMakesAtMostTwoSearchesAndInChainRolesOne) {
    std::string member = user("sc-ivan", "Count#Pass2027");
    std::string direct, top;
    ASSERT_TRUE(dc_->add_group("sc-direct", "", &direct)) << dc_->error();
    ASSERT_TRUE(dc_->add_group("sc-top", "", &top)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(direct, member)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(top, direct)) << dc_->error();
    // Read after the users and groups are made, so that searches sent during the preparation stay
    // out of the count.
    long before = searches_sent;
    int valid = -2;
    EXPECT_EQ(lookup("sc-ivan", &valid).rc, 1);
    EXPECT_EQ(valid, 1);
    long login = searches_sent - before;
    EXPECT_GE(login, 1);
    EXPECT_LE(login, 2);
    // Taken anew so that the login's searches are not charged to the roles. The lookup has to come
    // first, because it is what leaves the user's DN in memory; without it the roles could need
    // another search.
    before = searches_sent;
    EXPECT_EQ(roles("sc-ivan"), (Strings{"sc-direct", "sc-top"}));
    EXPECT_EQ(searches_sent - before, 1);
}

TEST_F(AdRegistryTest, SuspendAndActivateFlipOnlyAccountDisable) {
    std::string dn = user("rv-heidi", "Valid#Pass2027");
    /* DONT_EXPIRE_PASSWORD (0x10000) beside NORMAL_ACCOUNT: it must stay. */
    const std::string before = std::to_string(0x10000 | adtest::kNormalAccount);
    ASSERT_TRUE(dc_->replace(dn, "userAccountControl", {before})) << dc_->error();

    // In numbers, the attribute goes from 66048 (65536 + 512) to 66050 with the disable bit, and
    // back to 66048 below. Writing a plain 514 and 512 instead would lose the 65536.
    Reply reply = set_valid("rv-heidi", 0);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(dc_->value(dn, "userAccountControl"),
              std::to_string(0x10000 | adtest::kNormalAccount | adtest::kAccountDisable));
    int valid = -2;
    lookup("rv-heidi", &valid);
    EXPECT_EQ(valid, 0);
    // The server itself refuses the login, so the suspension holds outside the registry as well.
    EXPECT_FALSE(binds(*dc_, upn("rv-heidi"), "Valid#Pass2027"));

    reply = set_valid("rv-heidi", 1);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(dc_->value(dn, "userAccountControl"), before);
    lookup("rv-heidi", &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_TRUE(binds(*dc_, upn("rv-heidi"), "Valid#Pass2027"));

    /* A locked-out user stays suspended after an activation. */
    std::string locked = user("rv-ivan", "Valid#Pass2027");
    ASSERT_TRUE(dc_->lock_out(upn("rv-ivan"))) << dc_->error();
    // The activation succeeds, since there is no disable bit left to clear, and the attribute
    // stays 512. The lockout lives in the computed attribute, which the lookup also weighs, so the
    // user is still reported as suspended.
    reply = set_valid("rv-ivan", 1);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(dc_->value(locked, "userAccountControl"), "512");
    lookup("rv-ivan", &valid);
    EXPECT_EQ(valid, 0);
}

TEST_F(AdRegistryTest, PasswordsAreResetUnderTheDomainsRules) {
    const std::string old_password = "Old#Pass20271";
    const std::string new_password = "New#Pass20282";
    user("rp-judy", old_password);
    Reply reply = set_password("rp-judy", new_password);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    EXPECT_TRUE(binds(*dc_, upn("rp-judy"), new_password));
    EXPECT_FALSE(binds(*dc_, upn("rp-judy"), old_password));

    const struct {
        const char *password;
        const char *rule;
    } weak[] = {{"abcdefghijkl", "complexity"}, {"aB#1", "too short"}};
    // A refusal must carry the policy code and name the broken rule, while the password that was
    // tried must not appear in the message.
    for (const auto &c : weak) {
        reply = set_password("rp-judy", c.password);
        EXPECT_NE(reply.rc, 1) << c.password;
        EXPECT_EQ(reply.code, ZNADMIN_CODE_PASSWORD_POLICY) << reply.message;
        EXPECT_NE(reply.message.find(c.rule), std::string::npos) << reply.message;
        EXPECT_EQ(reply.message.find(c.password), std::string::npos) << reply.message;
        note("registry's refusal: " + reply.message);
    }
    // Neither refused password may have replaced the one in force.
    EXPECT_TRUE(binds(*dc_, upn("rp-judy"), new_password));
}

TEST_F(AdRegistryTest, AStoredCredentialLivesInTheCredentialContainer) {
    std::string owner = user("rc-karl", "Cred#Pass2027");
    // Fetched before the credential is created because the registry stores it below this
    // container.
    const std::string container = credential_container();
    znadmin_response response = nullptr;
    Reply reply = take(znadmin_ssocred_create(context_, "SiebelCred-ServerDataSrc", 0, "rc-karl",
                                              "dbuser", "db#secret", &response),
                       response);
    ASSERT_EQ(reply.rc, 1) << reply.message;

    znadmin_ssocred found = nullptr;
    reply = take(
        znadmin_ssocred_get(context_, "SiebelCred-ServerDataSrc", 0, "rc-karl", &found, &response),
        response);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(znadmin_ssocred_getssouser(found), "dbuser");
    EXPECT_STREQ(znadmin_ssocred_getssopassword(found), "db#secret");
    znadmin_free(found);

    // Reads the directory directly, past the registry, and finds both entries by the owner's DN
    // that each of them carries.
    Found entries =
        search(admin(), container, LDAP_SCOPE_SUBTREE, "(tavrelCredentialOwner=" + owner + ")",
               {"objectClass", "tavrelResourceId", "tavrelStoredUser"});
    ASSERT_EQ(entries.rc, LDAP_SUCCESS);
    ASSERT_EQ(entries.entries.size(), 2u); /* the holder and the credential */
    std::string holder = "CN=rc-karl," + container;
    EXPECT_NE(entries.find(holder), nullptr);
    // The holder is skipped by its DN; what remains is the credential. Its name is logged rather
    // than asserted, since the registry chooses it.
    for (const auto &pair : entries.entries) {
        if (strcasecmp(pair.first.c_str(), holder.c_str()) == 0) continue;
        note("the registry named its credential " + pair.first);
        EXPECT_EQ(first(pair.second, "tavrelResourceId"), "SiebelCred-ServerDataSrc");
        EXPECT_EQ(first(pair.second, "tavrelStoredUser"), "dbuser");
    }
}

/* The service account with only the rights active-directory.map names:
 * write userAccountControl and reset passwords on users (inherited from
 * the domain), full control of the credential container. */
TEST_F(AdRegistryTest, AServiceAccountWithTheNamedRightsSuffices) {
    const std::string secret = "Service#Pass2027";
    std::string service = user("svc-tavrel", secret);
    std::string sid = dc_->sid(service);
    ASSERT_FALSE(sid.empty()) << dc_->error();
    const std::string container = credential_container();
    const char kUserClass[] = "bf967aba-0de6-11d0-a285-00aa003049e2";
    const char kUserAccountControl[] = "bf967a68-0de6-11d0-a285-00aa003049e2";
    const char kResetPassword[] = "00299570-246d-11d0-a768-00aa006e0529";
    // Allows writing one property, userAccountControl. CI passes the entry on to objects below the
    // domain, and the class GUID limits it to users there.
    ASSERT_TRUE(dc_->add_ace(adtest::kBaseDn, std::string("(OA;CI;WP;") + kUserAccountControl +
                                                  ";" + kUserClass + ";" + sid + ")"))
        << dc_->error();
    // The same scope with CR, an extended right instead of a property: resetting a password
    // without knowing the old one.
    ASSERT_TRUE(dc_->add_ace(adtest::kBaseDn, std::string("(OA;CI;CR;") + kResetPassword + ";" +
                                                  kUserClass + ";" + sid + ")"))
        << dc_->error();
    // Full control, but on the credential container and what lies below it, not on the domain.
    ASSERT_TRUE(dc_->add_ace(container, "(A;CI;GA;;;" + sid + ")")) << dc_->error();

    std::string dn = user("sv-laura", "Laura#Pass2027");
    std::string locked = user("sv-mallory", "Laura#Pass2027");
    ASSERT_TRUE(dc_->lock_out(upn("sv-mallory"))) << dc_->error();
    std::string group;
    ASSERT_TRUE(dc_->add_group("sv-group", "", &group)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(group, dn)) << dc_->error();

    znadmin_context context = nullptr;
    // context_ is still the administrator's. Every registry call below has to pass `context`,
    // because the helpers fall back to context_ without it and the test would then prove nothing
    // about the service account.
    ASSERT_NO_FATAL_FAILURE(open(&context, "svc-tavrel", secret));
    int valid = -2;
    Reply reply = lookup("sv-laura", &valid, context);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(valid, 1);
    reply = lookup("sv-mallory", &valid, context);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(valid, 0) << "the locked-out user, as the service account sees it";
    EXPECT_EQ(roles("sv-laura", context), Strings{"sv-group"});
    reply = set_valid("sv-laura", 0, context);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    // Read back over the DC helper and not through the service account: 512 + 2, the disable bit
    // added.
    EXPECT_EQ(dc_->value(dn, "userAccountControl"), "514");
    reply = set_valid("sv-laura", 1, context);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    reply = set_password("sv-laura", "Laura#Next2028", context);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    EXPECT_TRUE(binds(*dc_, upn("sv-laura"), "Laura#Next2028"));
    reply = set_password("sv-laura", "abcdefghijkl", context);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_PASSWORD_POLICY) << reply.message;

    znadmin_response response = nullptr;
    reply = take(znadmin_ssocred_create(context, "SiebelCred-Sales", 0, "sv-laura", "sales",
                                        "sales#secret", &response),
                 response);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    if (reply.rc == 1) {
        znadmin_ssocred found = nullptr;
        reply =
            take(znadmin_ssocred_get(context, "SiebelCred-Sales", 0, "sv-laura", &found, &response),
                 response);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        if (found != nullptr) {
            EXPECT_STREQ(znadmin_ssocred_getssopassword(found), "sales#secret");
        }
        znadmin_free(found);
    }
    release(context);
}

} /* namespace */

int main(int argc, char **argv) {
    /* Before anything else: the namespaces want a process without threads. */
    std::string why;
    // The namespace is entered only when samba is there to use it. Either failure is kept as a
    // reason in g_skip and the program goes on, so the tests appear as skipped instead of missing.
    if (!adtest::samba_available(&why)) {
        g_skip = why;
    } else if (!tavrel_test::enter_private_network(adtest::hosts(), &why)) {
        g_skip = "no private network: " + why;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DcEnvironment());
    // GoogleTest owns the environment registered above and deletes it itself. Skipped tests do not
    // count as failures in the value returned here.
    return RUN_ALL_TESTS();
}
