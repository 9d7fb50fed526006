/* libTavrel.so's SecurityLogin8, SecurityGetCredentials8 and
 * SecurityGetRoles8 on a directory server: a private slapd on a loopback
 * port (the tests' vxadminapi_ldap_testkit), with the data of the registry
 * file that bench_tavrel measures, beside the registry calls each export
 * makes, made directly on a context of our own. bench_tavrel gives the
 * SQLite figures of the same exports; a process holds one registry, so the
 * two storages are measured in two programs. Trace off.
 *
 * The server runs what ships: the equality indexes (slapd-index.conf) and
 * the per-domain access rules (slapd-access.conf). A second server with the
 * rules for any number of domains (slapd-access-any-domain.conf) shows what
 * those cost: DirectoryDirect/znadmin_user_get/any_domain_rules. Each
 * benchmark on the first server reports searches_per_op, the searches the
 * server began per call (its cn=Monitor counter, read before and after the
 * timed loop).
 *
 * Directory/Session is the host's whole session, as bench_scaling makes it:
 * SecurityLogin8, one SecurityGetCredentials8, SecurityGetRoles8 and
 * SecurityGetUserInfo8 (the user's one credential), every block given back;
 * its searches_per_op is the figure held to the registry operations the
 * session needs. Bare/ldap_search is the floor of one search: the search the
 * storage makes for a user by name, made with OpenLDAP's client library on
 * a connection of its own bound as the domain's administrator, no paging
 * control, the entry's attributes read. */
#include <benchmark/benchmark.h>
#include <ldap.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bench.h"
#include "directory_admin.h"
#include "slapd_server.h"
#include "vxadminapi.h"

namespace {

using host_kit::AdapterExports;

constexpr char kDomain[] = "corp";
constexpr char kAdmin[] = "sadmin";
constexpr char kUser[] = "alice";

AdapterExports g_adapter;
AdapterUser *g_user = nullptr;              /* alice, logged in once */
znadmin_context g_context = nullptr;        /* for the direct calls */
znadmin_context g_static_context = nullptr; /* on the server with per-domain rules */

ldaptest::Directory *g_root = nullptr; /* the first server's root, for cn=Monitor */

void check(benchmark::State &state, bool ok, const char *what) {
    if (!ok) state.SkipWithError(what);
}

/* Searches the first server has begun, or -1. */
long searches_begun() {
    std::vector<std::string> begun =
        g_root->values("cn=Search,cn=Operations,cn=Monitor", "monitorOpInitiated");
    return begun.empty() ? -1 : std::atol(begun[0].c_str());
}

/* Counts the searches of the loop that follows until it ends. */
struct SearchCount {
    explicit SearchCount(benchmark::State &state_) : state(state_), before(searches_begun()) {}
    ~SearchCount() {
        long after = searches_begun();
        if (before < 0 || after < 0 || state.iterations() == 0) return;
        /* The read of "after" is a search of its own. */
        state.counters["searches_per_op"] =
            static_cast<double>(after - before - 1) / static_cast<double>(state.iterations());
    }
    benchmark::State &state;
    long before;
};

void Directory_Login(benchmark::State &state) {
    SearchCount count(state);
    for (auto _ : state) {
        AdapterUser *user = nullptr;
        char *error = nullptr;
        int32_t rc = g_adapter.Login(kUser, nullptr, nullptr, &user, &error);
        host_kit::release_user(g_adapter, user);
        g_adapter.FreeErrMessage(error);
        if (rc != RC_OK) check(state, false, "SecurityLogin8 failed");
    }
}

void Directory_GetCredentials(benchmark::State &state) {
    SearchCount count(state);
    for (auto _ : state) {
        AdapterCredential *credential = nullptr;
        char *error = nullptr;
        int32_t rc = g_adapter.GetCredentials(g_user, "ServerDataSrc", &credential, &error);
        host_kit::release_credential(g_adapter, credential);
        g_adapter.FreeErrMessage(error);
        if (rc != RC_OK) check(state, false, "SecurityGetCredentials8 failed");
    }
}

void Directory_GetRoles(benchmark::State &state) {
    SearchCount count(state);
    for (auto _ : state) {
        char **roles = nullptr;
        char *error = nullptr;
        int32_t rc = g_adapter.GetRoles(g_user, &roles, &error);
        host_kit::release_roles(g_adapter, roles);
        g_adapter.FreeErrMessage(error);
        if (rc != RC_OK) check(state, false, "SecurityGetRoles8 failed");
    }
}

void Directory_GetUserInfo(benchmark::State &state) {
    SearchCount count(state);
    for (auto _ : state) {
        AdapterUserInfo *info = nullptr;
        char *error = nullptr;
        int32_t rc = g_adapter.GetUserInfo(g_user, nullptr, &info, &error);
        host_kit::release_user_info(g_adapter, info);
        g_adapter.FreeErrMessage(error);
        if (rc != RC_OK) check(state, false, "SecurityGetUserInfo8 failed");
    }
}

/* One whole session; false when an export failed. */
bool run_one_session() { return tavrel_bench::run_session(g_adapter, kUser); }

void Directory_Session(benchmark::State &state) {
    SearchCount count(state);
    for (auto _ : state) {
        if (!run_one_session()) check(state, false, "a session's export failed");
    }
}

/* The bare search's connection: bound as the domain's administrator. */
LDAP *g_bare = nullptr;

LDAP *bind_bare(const std::string &url, const std::string &password) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::string dn = ldaptest::Directory::admin_dn(kDomain, kAdmin);
    std::vector<char> secret(password.begin(), password.end());
    struct berval credentials = {secret.size(), secret.data()};
    if (ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                         nullptr) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

void Bare_LdapSearch(benchmark::State &state) {
    const std::string base = ldaptest::Directory::domain_dn(kDomain);
    char filter[] = "(&(objectClass=inetOrgPerson)(uid=alice))";
    char uid[] = "uid", valid[] = "tavrelAccountValid", object_class[] = "objectClass";
    char *attributes[] = {uid, valid, object_class, nullptr};
    SearchCount count(state);
    for (auto _ : state) {
        LDAPMessage *result = nullptr;
        int rc = ldap_search_ext_s(g_bare, base.c_str(), LDAP_SCOPE_SUBTREE, filter, attributes, 0,
                                   nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &result);
        int found = 0;
        for (LDAPMessage *entry = ldap_first_entry(g_bare, result); entry != nullptr;
             entry = ldap_next_entry(g_bare, entry)) {
            struct berval **values = ldap_get_values_len(g_bare, entry, valid);
            benchmark::DoNotOptimize(values);
            ldap_value_free_len(values);
            ++found;
        }
        ldap_msgfree(result);
        if (rc != LDAP_SUCCESS || found != 1) check(state, false, "the bare search failed");
    }
}

void Direct_UserGet(benchmark::State &state, znadmin_context *context) {
    std::unique_ptr<SearchCount> count;
    if (context == &g_context) count = std::make_unique<SearchCount>(state);
    for (auto _ : state) {
        znadmin_user user = nullptr;
        znadmin_response response = nullptr;
        int rc = znadmin_user_get(*context, kUser, &user, &response);
        benchmark::DoNotOptimize(znadmin_user_getaccountvalid(user));
        znadmin_free(user);
        znadmin_free(response);
        if (rc != 1) check(state, false, "znadmin_user_get failed");
    }
}

/* The directory of the benchmark: alice with one stored credential and
 * three groups, as in bench_registry.h. False after printing why. */
bool provision(ldaptest::Directory &directory, const std::string &admin_password) {
    bool ok = directory.ok() && directory.add_base() &&
              directory.add_domain(kDomain, kAdmin, admin_password) &&
              directory.add_user(kDomain, kUser, "alice-pw", true) &&
              directory.set_credential(kDomain, kUser, "SiebelCred-ServerDataSrc", 0, "ALICE_DB",
                                       "alice-db-pw");
    for (const char *group : {"SiebelRole-Admin", "staff", "SiebelRole-Sales"}) {
        ok = ok && directory.add_group(kDomain, group) &&
             directory.add_member(kDomain, group, kUser);
    }
    if (!ok) std::fprintf(stderr, "bench_ldap: cannot provision: %s\n", directory.error().c_str());
    return ok;
}

/* A shipped rules file, or "" when it cannot be read. */
std::string read_rules(const char *name) {
    std::FILE *file = std::fopen((std::string(TAVREL_LDAP_DIR) + "/" + name).c_str(), "re");
    std::string text;
    if (file == nullptr) return text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    std::fclose(file);
    return text;
}

} /* namespace */

int main(int argc, char **argv) {
    std::string why;
    if (!ldaptest::slapd_available(&why)) {
        std::fprintf(stderr, "bench_ldap: %s\n", why.c_str());
        return 1;
    }
    ldaptest::Slapd server;
    ldaptest::Slapd static_server;
    ldaptest::SlapdOptions monitored;
    monitored.monitor = true;
    ldaptest::SlapdOptions any_domain;
    any_domain.access_rules = read_rules("slapd-access-any-domain.conf");
    if (any_domain.access_rules.empty() || !server.start(monitored) ||
        !static_server.start(any_domain)) {
        std::fprintf(stderr, "bench_ldap: %s%s\n", server.error().c_str(),
                     static_server.error().c_str());
        return 1;
    }
    /* A password of this run only, like the root DN's. */
    std::string admin_password = server.root_password() + "-admin";
    {
        ldaptest::Directory directory(server);
        ldaptest::Directory static_directory(static_server);
        if (!provision(directory, admin_password) || !provision(static_directory, admin_password)) {
            return 1;
        }
    }
    setenv("ZNADMIN_REGISTRY", static_server.url().c_str(), 1);
    znadmin_response made_response = nullptr;
    int made_static = znadmin_context_createdefault2(kAdmin, admin_password.c_str(), kDomain,
                                                     &g_static_context, &made_response);
    znadmin_free(made_response);
    setenv("ZNADMIN_REGISTRY", server.url().c_str(), 1);
    if (!tavrel_bench::load_bench_adapter("libTavrel.so", &g_adapter)) return 1;

    AdapterParam params[] = {{"adminname", kAdmin},
                             {"adminpassword", admin_password.c_str()},
                             {"domain", kDomain},
                             {"contextpoolsize", "2"},
                             {nullptr, nullptr}};
    char *error = nullptr;
    int32_t rc = g_adapter.Login(kUser, nullptr, params, &g_user, &error);
    g_adapter.FreeErrMessage(error);
    znadmin_response response = nullptr;
    int made = znadmin_context_createdefault2(kAdmin, admin_password.c_str(), kDomain, &g_context,
                                              &response);
    znadmin_free(response);
    g_bare = bind_bare(server.server_uri(), admin_password);
    if (rc != RC_OK || made != 1 || made_static != 1 || g_bare == nullptr) {
        std::fprintf(stderr, "bench_ldap: set-up failed (SecurityLogin8 rc %d, context %d)\n", rc,
                     made);
        return 1;
    }

    benchmark::RegisterBenchmark("Directory/SecurityLogin8/trace_off", Directory_Login);
    benchmark::RegisterBenchmark("Directory/SecurityGetCredentials8/trace_off",
                                 Directory_GetCredentials);
    benchmark::RegisterBenchmark("Directory/SecurityGetRoles8/trace_off", Directory_GetRoles);
    benchmark::RegisterBenchmark("Directory/SecurityGetUserInfo8/trace_off", Directory_GetUserInfo);
    benchmark::RegisterBenchmark("Directory/Session/trace_off", Directory_Session);
    benchmark::RegisterBenchmark("Bare/ldap_search", Bare_LdapSearch);
    benchmark::RegisterBenchmark("DirectoryDirect/znadmin_user_get", Direct_UserGet, &g_context);
    benchmark::RegisterBenchmark("DirectoryDirect/znadmin_user_get/any_domain_rules",
                                 Direct_UserGet, &g_static_context);

    ldaptest::Directory root(server);
    g_root = &root;
    std::thread([] {}).join(); /* measure as in a host: a multi-threaded process */
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host_kit::release_user(g_adapter, g_user);
    znadmin_free(g_context);
    znadmin_free(g_static_context);
    ldap_unbind_ext_s(g_bare, nullptr, nullptr);
    return 0;
}
