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
 * control, the entry's attributes read.
 *
 * The directory cache (ZNADMIN_LDAP_CACHE_SECONDS): two more copies of
 * libTavrel.so, loaded from a folder of their own beside the first, are
 * libraries of their own (settings, trace, pool) over the process's one
 * libvxadminapi.so: one made its contexts with the cache on, the other on
 * the registry file of bench_tavrel. Directory/Session/cache_60s is the
 * session on the first (searches_per_op: what still reaches the server);
 * CachedDirectoryVsFile/Session batches a session on each in turn, its
 * ratio the cached session's time over the file's. */
#include <benchmark/benchmark.h>
#include <ldap.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bench.h"
#include "bench_registry.h"
#include "directory_admin.h"
#include "in_turn.h"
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

/* The copies of libTavrel.so: contexts with the directory cache on, and
 * contexts on the registry file. */
AdapterExports g_cached;
AdapterExports g_file;

void Directory_Session_Cached(benchmark::State &state) {
    SearchCount count(state);
    for (auto _ : state) {
        if (!tavrel_bench::run_session(g_cached, kUser)) {
            check(state, false, "a session's export failed");
        }
    }
}

/* The time of `sessions` sessions of alice on `adapter`, in ns; -1 when one
 * failed. */
double time_sessions(const AdapterExports &adapter, int sessions) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < sessions; ++i) {
        if (!tavrel_bench::run_session(adapter, kUser)) return -1;
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

void CachedDirectoryVsFile_Session(benchmark::State &state) {
    constexpr int kBatch = 200;
    double cached_ns = 0, file_ns = 0;
    if (!tavrel_bench::batches_in_turn(
            state, [] { return time_sessions(g_cached, kBatch); },
            [] { return time_sessions(g_file, kBatch); }, "a session's export failed", &cached_ns,
            &file_ns)) {
        return;
    }
    double sessions = static_cast<double>(state.iterations()) * kBatch;
    if (sessions == 0 || file_ns <= 0) return;
    state.counters["ratio"] = cached_ns / file_ns;
    state.counters["us_cached_directory"] = cached_ns / sessions / 1e3;
    state.counters["us_file"] = file_ns / sessions / 1e3;
}

/* Copies libTavrel.so into folder/name/ and loads the copy, logged in once
 * with `params` (its pool made under the environment of now). */
bool load_copy(const std::string &folder, const char *name, const AdapterParam *params,
               AdapterExports *adapter) {
    std::string place = folder + "/" + name;
    std::string path = place + "/libTavrel.so";
    mkdir(place.c_str(), 0700);
    {
        /* The file the first copy was loaded from. */
        Dl_info loaded = {};
        if (dladdr(reinterpret_cast<void *>(g_adapter.Login), &loaded) == 0 ||
            loaded.dli_fname == nullptr) {
            return false;
        }
        std::ifstream from(loaded.dli_fname, std::ios::binary);
        std::ofstream to(path, std::ios::binary);
        to << from.rdbuf();
        if (!from || !to) {
            std::fprintf(stderr, "bench_ldap: cannot copy libTavrel.so to %s\n", path.c_str());
            return false;
        }
    }
    std::string error;
    if (!host_kit::load_adapter(path, adapter, &error)) {
        std::fprintf(stderr, "bench_ldap: %s\n", error.c_str());
        return false;
    }
    AdapterUser *user = nullptr;
    char *message = nullptr;
    int32_t rc = adapter->Login(kUser, nullptr, params, &user, &message);
    host_kit::release_message(*adapter, &message);
    host_kit::release_user(*adapter, user);
    if (rc != RC_OK) std::fprintf(stderr, "bench_ldap: %s: SecurityLogin8 rc %d\n", name, rc);
    return rc == RC_OK;
}

/* With every server stopped, alice's logins on `adapter` (its cache kept
 * for `seconds`, stored just before): how long they go on being answered,
 * printed. One login of a user never asked comes first: it fails, and
 * libTavrel rebuilds its pool while no server answers. */
void ride_out(const AdapterExports &adapter, ldaptest::Slapd &server, int seconds) {
    using Clock = std::chrono::steady_clock;
    if (!tavrel_bench::run_session(adapter, kUser) || !server.stop()) {
        std::fprintf(stderr, "bench_ldap: the outage could not be set up\n");
        return;
    }
    /* Read again by every context the pool rebuild makes, as in a host. */
    setenv("ZNADMIN_LDAP_CACHE_SECONDS", std::to_string(seconds).c_str(), 1);
    Clock::time_point stopped = Clock::now();
    auto login = [&adapter](const char *name) {
        AdapterUser *user = nullptr;
        char *message = nullptr;
        int32_t rc = adapter.Login(name, nullptr, nullptr, &user, &message);
        host_kit::release_message(adapter, &message);
        host_kit::release_user(adapter, user);
        return rc;
    };
    int32_t unknown = login("carol");
    int answered = 0;
    int32_t rc = RC_OK;
    Clock::time_point last = stopped;
    while (Clock::now() - stopped < std::chrono::seconds(seconds + 10)) {
        rc = login(kUser);
        if (rc != RC_OK) break;
        ++answered;
        last = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf(
        "Directory cache %d s, every server stopped: a login never asked gave rc %d; alice's "
        "%d logins were answered for %.2f s, then rc %d\n",
        seconds, unknown, answered, std::chrono::duration<double>(last - stopped).count(), rc);
    unsetenv("ZNADMIN_LDAP_CACHE_SECONDS");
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
    /* The registry file's copy first: make_bench_registry points
     * ZNADMIN_REGISTRY at the file. */
    if (!tavrel_bench::load_bench_adapter("libTavrel.so", &g_adapter)) return 1;
    std::string folder = tavrel_bench::make_bench_registry();
    if (folder.empty()) return 1;
    AdapterParam file_params[] = {{"adminname", tavrel_bench::kBenchAdmin},
                                  {"adminpassword", tavrel_bench::kBenchAdminPassword},
                                  {"domain", tavrel_bench::kBenchDomain},
                                  {"contextpoolsize", "2"},
                                  {nullptr, nullptr}};
    if (!load_copy(folder, "file", file_params, &g_file)) return 1;
    setenv("ZNADMIN_REGISTRY", static_server.url().c_str(), 1);
    znadmin_response made_response = nullptr;
    int made_static = znadmin_context_createdefault2(kAdmin, admin_password.c_str(), kDomain,
                                                     &g_static_context, &made_response);
    znadmin_free(made_response);
    setenv("ZNADMIN_REGISTRY", server.url().c_str(), 1);

    AdapterParam params[] = {{"adminname", kAdmin},
                             {"adminpassword", admin_password.c_str()},
                             {"domain", kDomain},
                             {"contextpoolsize", "2"},
                             {nullptr, nullptr}};
    char *error = nullptr;
    int32_t rc = g_adapter.Login(kUser, nullptr, params, &g_user, &error);
    g_adapter.FreeErrMessage(error);
    setenv("ZNADMIN_LDAP_CACHE_SECONDS", "60", 1);
    bool cached = load_copy(folder, "cached", params, &g_cached);
    /* For the outage at the end: a short lifetime, a short wait before a
     * rebuild. */
    AdapterParam outage_params[] = {
        {"adminname", kAdmin},      {"adminpassword", admin_password.c_str()},
        {"domain", kDomain},        {"contextpoolsize", "2"},
        {"vxmgrretrytimeout", "1"}, {nullptr, nullptr}};
    constexpr int kOutageSeconds = 3;
    setenv("ZNADMIN_LDAP_CACHE_SECONDS", std::to_string(kOutageSeconds).c_str(), 1);
    AdapterExports outage;
    cached = cached && load_copy(folder, "outage", outage_params, &outage);
    unsetenv("ZNADMIN_LDAP_CACHE_SECONDS");
    if (!cached) return 1;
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
    benchmark::RegisterBenchmark("Directory/Session/cache_60s/trace_off", Directory_Session_Cached);
    benchmark::RegisterBenchmark("CachedDirectoryVsFile/Session/in_turn",
                                 CachedDirectoryVsFile_Session)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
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
    ride_out(outage, server, kOutageSeconds);
    host_kit::release_user(g_adapter, g_user);
    znadmin_free(g_context);
    znadmin_free(g_static_context);
    ldap_unbind_ext_s(g_bare, nullptr, nullptr);
    tavrel_bench::remove_bench_registry(folder);
    return 0;
}
