# The configuration-backed adapter's exports, driven as the host drives them:
# a fuzzed parameter array, then lookups with fuzzed names. The adapter's
# sources are compiled into the target so that libFuzzer sees their coverage.
file(GLOB FUZZ_LITE_SOURCES ${PROJECT_SOURCE_DIR}/lite_adapter/*.cpp)
tavrel_fuzz(fuzz_lite_login
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lite_login.cpp ${FUZZ_LITE_SOURCES}
          ${PROJECT_SOURCE_DIR}/common/alloc.cpp ${PROJECT_SOURCE_DIR}/common/param_list.cpp
          ${PROJECT_SOURCE_DIR}/common/param_index.cpp
          ${PROJECT_SOURCE_DIR}/common/trace.cpp ${PROJECT_SOURCE_DIR}/common/host_exports.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/common ${PROJECT_SOURCE_DIR}/lite_adapter
  LIBS Threads::Threads)
