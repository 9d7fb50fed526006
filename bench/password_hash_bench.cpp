/* What one password check costs with each form the registry file may hold:
 * the first PBKDF2 form (10,000 iterations), PBKDF2 in the PHC format at
 * 600,000 iterations, and yescrypt at libxcrypt's default cost, the form of
 * new hashes. Each run verifies the right password, as a context creation
 * does for the administrator. The hash code is compiled here without the
 * test controls, as a product build has it. */
#include <benchmark/benchmark.h>

#include "password_hash.h"

namespace {

constexpr char kPassword[] = "Correct-Horse-1";

void verify(benchmark::State &state, const char *stored) {
    for (auto _ : state) {
        int match = pwhash_verify(kPassword, stored);
        if (match != 1) {
            state.SkipWithError("the password does not verify");
            break;
        }
        benchmark::DoNotOptimize(match);
    }
}

void BM_VerifyPbkdf2Hex10k(benchmark::State &state) {
    verify(state,
           "pbkdf2-sha256$10000$000102030405060708090a0b0c0d0e0f$"
           "4d14de22e7f77bcb880960b6e13b13d35ddbf963f3ed8a711cd6c01fcb5436fb");
}

void BM_VerifyPbkdf2Phc600k(benchmark::State &state) {
    verify(state,
           "$pbkdf2-sha256$i=600000$AAECAwQFBgcICQoLDA0ODw$Fxqz3MYqogl/"
           "wMooJaA8sryIiWBoiVlWoCgTZGJHNng");
}

void BM_VerifyYescryptDefault(benchmark::State &state) {
    verify(state, "$y$j9T$.2U.1EE/4Q.07ck0AoU1D.$BfOoJjZ6CXkRqLcxcCG7oJRr4WYQr.OcV4hGBBSneM0");
}

} /* namespace */

BENCHMARK(BM_VerifyPbkdf2Hex10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPbkdf2Phc600k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyYescryptDefault)->Unit(benchmark::kMillisecond);
/* Sixteen checks at once, as a pool of 16 contexts being built by as many
 * threads: yescrypt's 16 MiB each compete for memory bandwidth. */
BENCHMARK(BM_VerifyYescryptDefault)->Unit(benchmark::kMillisecond)->Threads(16)->UseRealTime();

BENCHMARK_MAIN();
