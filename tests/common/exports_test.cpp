/* Both adapters as the host sees them: loadable with RTLD_NOW, the fourteen
 * exports present, nothing else exported, and the exports they answer alike. */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

#include "host_library.h"

namespace {

using host_kit::AdapterExports;

// The parameter is a library's file name, so each TEST_P of this suite runs once for every name
// listed in the instantiation at the end.
class BothAdapters : public ::testing::TestWithParam<const char *> {};

// Runs nm on the library and keeps the first field of each output line. The posix format puts the
// name first, so a line such as "FreeUser T 1a40 2c" gives "FreeUser". When the command cannot be
// started the set is empty, and the comparison with the expected names fails.
std::set<std::string> defined_dynamic_symbols(const std::string &path) {
    std::set<std::string> names;
    std::string command =
        std::string(NM_PROGRAM) + " -D --defined-only --format=posix '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        std::string text(line.data());
        names.insert(text.substr(0, text.find(' ')));
    }
    pclose(pipe);
    return names;
}

TEST_P(BothAdapters, ExportsExactlyTheFourteenFunctions) {
    std::set<std::string> expected(std::begin(host_kit::kExportNames),
                                   std::end(host_kit::kExportNames));
    // Comparing whole sets catches both directions: an export that is absent and a symbol that
    // leaks out.
    EXPECT_EQ(defined_dynamic_symbols(tavrel_test::library_path(GetParam())), expected);
}

TEST_P(BothAdapters, LoadsAndAnswersTheCommonExports) {
    AdapterExports api = tavrel_test::load_adapter_or_die(GetParam());
    ASSERT_NE(api.handle, nullptr);
    EXPECT_EQ(api.AdapterVersion(), 20008);

    /* Every release export accepts null. */
    api.FreeCredentials(nullptr);
    api.FreeErrMessage(nullptr);
    api.FreeRoles(nullptr);
    api.FreeUser(nullptr);
    api.FreeUserInfo(nullptr);

    /* The user-name accessor hands back the record's own pointer. */
    char name[] = "alice";
    AdapterUser user{name, ACCOUNT_ACTIVE};
    // EXPECT_EQ on char pointers compares addresses, not text, so a copy of "alice" would fail
    // here. The second call shows that the first left the record unchanged.
    EXPECT_EQ(api.GetUsername(&user), name);
    EXPECT_EQ(api.GetUsername(&user), name);
    EXPECT_EQ(api.AdapterVersion(), 20008);
}

INSTANTIATE_TEST_SUITE_P(Adapters, BothAdapters,
                         ::testing::Values("libTavrel.so", "libTavrelLite.so"),
                         [](const ::testing::TestParamInfo<const char *> &param_info) {
                             // Test name suffixes must be unique and free of dots, so the file
                             // name itself cannot serve.
                             return std::string(param_info.param).find("Lite") != std::string::npos
                                        ? "Lite"
                                        : "Registry";
                         });

} /* namespace */
