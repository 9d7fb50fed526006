/* A registry file for the benchmarks, made with the store API in a private
 * temporary folder, and the libvxadminapi.so settings for measuring: no
 * added latency, cheap password hashing for the set-up.
 *
 * The registry holds domain "corp", administrator "sadmin" (password in
 * kBenchAdminPassword) and user "alice" with the stored credential
 * "SiebelCred-ServerDataSrc" and the groups SiebelRole-Admin, staff and
 * SiebelRole-Sales. */
#pragma once

#include <string>

namespace tavrel_bench {

extern const char kBenchDomain[];
extern const char kBenchAdmin[];
extern const char kBenchAdminPassword[];
extern const char kBenchUser[];

/* Creates the folder and the registry, points ZNADMIN_REGISTRY at it and
 * clears the registry library's injected latency. Returns the folder, or an
 * empty text after printing why it failed. */
std::string make_bench_registry();

/* Removes the folder made by make_bench_registry. */
void remove_bench_registry(const std::string &folder);

} /* namespace tavrel_bench */
