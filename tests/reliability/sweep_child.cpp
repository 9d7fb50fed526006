/*
 * These helpers turn the command line into options, fill the adapter's export table, and at the
 * end combine one Checker with the fault injector's state into the process exit status. A failed
 * check does not stop the road; it is only counted, so later checks still run.
 */
#include "sweep_child.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_fault.h"
#include "host_library.h"

namespace sweep {

void Checker::expect(bool ok, const std::string &what) {
    if (ok) return;
    ++failures_;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
}

bool parse_child_options(int argc, char **argv, ChildOptions *options) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <n> [trace] [decrypt]\n", argv[0]);
        return false;
    }
    char *end = nullptr;
    options->fail_at = std::strtoull(argv[1], &end, 10);
    // The first test refuses text without digits, the second refuses trailing text: "12x" stops at
    // the x and is bad, "12" ends at the terminator.
    if (end == argv[1] || *end != '\0') {
        std::fprintf(stderr, "bad allocation number: %s\n", argv[1]);
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "trace") == 0) {
            options->trace = true;
        } else if (std::strcmp(argv[i], "decrypt") == 0) {
            options->decrypt = true;
        } else {
            std::fprintf(stderr, "unknown option: %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

bool load(const char *file_name, host_kit::AdapterExports *api) {
    std::string error;
    if (host_kit::load_adapter(tavrel_test::library_path(file_name), api, &error)) return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

bool text_is(const char *text, const char *expected) {
    return text != nullptr && std::strcmp(text, expected) == 0;
}

int finish(const Checker &checker) {
    // Failed checks come first, so a broken answer is not hidden behind kInjected, which is 0.
    if (checker.failed()) return kCheckFailed;
    return tavrel_test::alloc_failure_happened() ? kInjected : kClean;
}

} /* namespace sweep */
