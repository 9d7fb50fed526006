/* How libTavrel.so links: the three platform libraries as load-time
 * dependencies, and no platform function beyond the published interface
 * (no test control of any of them). */
#include <stdio.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_library.h"

namespace {

/* The output lines of a shell command; fails the test when it cannot run. */
std::vector<std::string> run(const std::string &command) {
    // The failure is reported with ADD_FAILURE because a fatal ASSERT can only be used in a
    // function returning void; the caller then gets an empty list.
    std::vector<std::string> lines;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    // pclose waits for the command and gives its exit status, so a missing tool or an unreadable
    // library fails the test here rather than passing as empty output.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

/* The symbol names nm prints (the last word of each line, version cut off). */
std::set<std::string> symbols(const std::string &options, const std::string &library) {
    std::set<std::string> names;
    // -D reads the dynamic symbol table, which is what the loader resolves. Defined symbols print
    // as address, type and name, undefined ones as type and name, so taking the last word suits
    // both.
    for (const std::string &line : run("nm -D " + options + " " + library)) {
        std::istringstream words(line);
        std::string word, last;
        while (words >> word) last = word;
        if (last.empty()) continue;
        // "name@VERS_1" and "name@@VERS_1" both become "name". Without an '@', find gives npos and
        // the whole word is kept.
        names.insert(last.substr(0, last.find('@')));
    }
    return names;
}

// A new platform call in libTavrel.so must be added here or the test below fails. The reverse is
// not checked: an entry that the library does not import passes unnoticed.
const std::set<std::string> kAllowed = {
    /* vxadminapi */
    "znadmin_context_createdefault2", "znadmin_context_delete", "znadmin_free",
    "znadmin_response_getcode", "znadmin_response_getmessage", "znadmin_user_get",
    "znadmin_user_getaccountvalid", "znadmin_user_setaccountvalid", "znadmin_user_setpassword",
    "znadmin_user_getmemberships", "znadmin_ssocred_get", "znadmin_ssocred_getssouser",
    "znadmin_ssocred_getssopassword", "znadmin_ssocred_list", "znadmin_ssocred_getid",
    "znadmin_ssocred_delete", "znadmin_ssocred_create",
    /* vxpthread */
    "_pthread_mutex_init", "_pthread_mutex_lock", "_pthread_mutex_unlock", "_pthread_mutex_destroy",
    "_pthread_delay_np",
    /* kelmora */
    "QRX_Init", "QRX_Attach", "QRX_Cleanup", "QRX_EVP_CIPHER_CTX_new", "QRX_EVP_CIPHER_CTX_free",
    "QRX_EVP_get_cipherbyname", "QRX_EVP_CIPHER_iv_length", "QRX_EVP_DecryptInit",
    "QRX_EVP_DecryptUpdate", "QRX_EVP_DecryptFinal"};

TEST(LinkageTest, PlatformLibrariesAreLoadTimeDependencies) {
    std::vector<std::string> needed;
    for (const std::string &line : run("objdump -p " + tavrel_test::library_path("libTavrel.so"))) {
        std::istringstream words(line);
        std::string tag, value;
        // A dependency prints as "NEEDED libvxpthread.so"; lines with fewer than two words fail
        // the extraction and are passed over.
        if (words >> tag >> value && tag == "NEEDED") needed.push_back(value);
    }
    for (const char *library : {"libvxadminapi.so", "libvxpthread.so", "libkelmora.so"}) {
        EXPECT_NE(std::find(needed.begin(), needed.end(), library), needed.end()) << library;
    }
}

TEST(LinkageTest, CallsOnlyThePublishedPlatformFunctions) {
    std::set<std::string> platform;
    for (const char *library : {"libvxadminapi.so", "libvxpthread.so", "libkelmora.so"}) {
        // Collects what the platform libraries really export, so a function is recognised even if
        // its name has none of the prefixes used below.
        std::set<std::string> defined =
            symbols("--defined-only", tavrel_test::library_path(library));
        // An empty set would let the later check pass without having compared anything.
        EXPECT_FALSE(defined.empty()) << library;
        platform.insert(defined.begin(), defined.end());
    }
    std::set<std::string> undefined =
        symbols("--undefined-only", tavrel_test::library_path("libTavrel.so"));
    EXPECT_FALSE(undefined.empty());
    for (const std::string &name : undefined) {
        // A name counts as platform if a library exports it or if it starts with a platform
        // prefix; rfind(prefix, 0) == 0 tests just the start. The prefixes also catch a name that
        // none of the three exports. Other imports, such as those from the C library, are not
        // judged.
        bool from_platform = platform.count(name) != 0 || name.rfind("znadmin_", 0) == 0 ||
                             name.rfind("vxpthread_", 0) == 0 || name.rfind("_pthread_", 0) == 0 ||
                             name.rfind("QRX_", 0) == 0 || name.rfind("kelmora_", 0) == 0;
        if (from_platform) {
            EXPECT_EQ(kAllowed.count(name), 1u) << name;
        }
    }
    // Two imports that must be present show that nm's output was parsed into real names and that
    // these calls are linked directly.
    EXPECT_EQ(undefined.count("znadmin_user_get"), 1u);
    EXPECT_EQ(undefined.count("_pthread_delay_np"), 1u);
}

} /* namespace */
