/*
 * Collects findings in the order they are added and lays them out as aligned text; a single kFail
 * anywhere makes the whole set count as failed.
 */
#include "finding.h"

#include <cstdio>

namespace diagnosis {

namespace {

const char *verdict_word(Verdict verdict) {
    // Every word is four characters wide so that the step column lines up.
    switch (verdict) {
        case Verdict::kOk:
            return "ok  ";
        case Verdict::kNote:
            return "note";
        case Verdict::kWarn:
            return "WARN";
        case Verdict::kFail:
            return "FAIL";
    }
    return "?   ";
}

} /* namespace */

void add(Findings *findings, Verdict verdict, const std::string &step, const std::string &what,
         const std::string &fix) {
    findings->push_back(Finding{verdict, step, what, fix});
}

bool any_failed(const Findings &findings) {
    for (const Finding &finding : findings) {
        if (finding.verdict == Verdict::kFail) return true;
    }
    return false;
}

void print_findings(const Findings &findings, std::ostream &out) {
    for (const Finding &finding : findings) {
        std::string step = finding.step;
        // Only short steps are resized, because resize() would cut a longer one.
        if (step.size() < 18) step.resize(18, ' ');
        out << "  " << verdict_word(finding.verdict) << "  " << step << "  " << finding.what
            << '\n';
        if (!finding.fix.empty()) out << "        fix: " << finding.fix << '\n';
    }
}

std::string mode_text(unsigned mode) {
    char text[8];
    // The mask drops the file type bits, so 0100644 gives "0644", and limits the text to four
    // digits, which fit in text[8] with the terminating zero.
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

} /* namespace diagnosis */
