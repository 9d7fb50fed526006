# fuzz_registry_adapter: the registry adapter's sources (with the foundation
# they are built on) compiled for libFuzzer's coverage, for the targets that
# call into the adapter directly. It links the platform libraries as the
# adapter does. Fragments that need it include this file; it is read once.
include_guard(GLOBAL)

file(GLOB FUZZ_REGISTRY_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/registry_adapter/*.cpp)
add_library(fuzz_registry_adapter STATIC ${FUZZ_REGISTRY_SOURCES}
  ${PROJECT_SOURCE_DIR}/common/alloc.cpp ${PROJECT_SOURCE_DIR}/common/param_list.cpp
  ${PROJECT_SOURCE_DIR}/common/trace.cpp ${PROJECT_SOURCE_DIR}/common/host_exports.cpp)
tavrel_warnings(fuzz_registry_adapter)
target_compile_options(fuzz_registry_adapter PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                       -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_include_directories(fuzz_registry_adapter PUBLIC ${PROJECT_SOURCE_DIR}/registry_adapter
  ${PROJECT_SOURCE_DIR}/common ${PROJECT_SOURCE_DIR}/platform/vxadminapi
  ${PROJECT_SOURCE_DIR}/platform/vxpthread ${PROJECT_SOURCE_DIR}/platform/kelmora)
target_link_libraries(fuzz_registry_adapter PUBLIC vxadminapi vxpthread kelmora Threads::Threads)
