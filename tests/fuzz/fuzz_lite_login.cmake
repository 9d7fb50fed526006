# The configuration-backed adapter's exports, driven as the host drives them:
# a fuzzed parameter array, then lookups with fuzzed names. The adapter's
# instrumented copy is linked into the target so that libFuzzer sees its
# coverage.
tavrel_fuzz(fuzz_lite_login
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lite_login.cpp
  LIBS fuzz_lite_adapter tavrel_host_kit)
