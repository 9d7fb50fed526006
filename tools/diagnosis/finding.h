/* What a configuration check found, one step at a time, in the words an
 * operator acts on: what is right or wrong, why it matters, and the fix.
 *
 * Conventions: a Finding never holds a password, a key or a ciphertext, only
 * names, paths, modes and the registry's own messages. The functions here
 * only format; they may throw std::bad_alloc like any std::string user, and
 * the tools catch it in main. */
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace diagnosis {

enum class Verdict {
    kOk,   /* right as it is */
    kNote, /* worth knowing, changes nothing */
    kWarn, /* likely a mistake, but a login still succeeds */
    kFail, /* a login fails, or a secret is exposed: must be fixed */
};

struct Finding {
    Verdict verdict;
    std::string step; /* "key file", "decryption", ... */
    std::string what; /* one sentence: what was found */
    std::string fix;  /* what to do; empty for kOk */
};

using Findings = std::vector<Finding>;

void add(Findings *findings, Verdict verdict, const std::string &step, const std::string &what,
         const std::string &fix = std::string());

/* True when a finding is kFail. */
bool any_failed(const Findings &findings);

/* One line per finding, "  ok    step  what", with "fix: ..." indented below. */
void print_findings(const Findings &findings, std::ostream &out);

/* "0644" for the permission bits of `mode`. */
std::string mode_text(unsigned mode);

} /* namespace diagnosis */
