/*
 * DNS SRV discovery of a hostless ZNADMIN_REGISTRY URL (ldap_srv.h).
 */
#include "ldap_srv.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "ldap_connect.h"
#include "ldap_text.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {

namespace {

// Turns a URL that has a base DN but no host into a list of servers. srv_servers drives it:
// dn_domain makes a DNS domain of the DN's trailing dc= parts, query fetches the SRV records of
// that domain, srv_order arranges them by priority and weighted chance, and the targets inside the
// domain are appended to the caller's list in that order. Running out of memory travels separately
// from other failures, because it carries no message.
constexpr size_t kAnswerSize = 65536;

/* A label of a host name: letters, digits, hyphens (and the underscore some
 * zones use); nothing that could change the name asked for. */
bool plain_label(const struct berval &value) {
    // 63 bytes is DNS's limit for one label. A dot is refused below, as it would turn one dc=
    // value into two labels.
    if (value.bv_len == 0 || value.bv_len > 63) return false;
    for (ber_len_t i = 0; i < value.bv_len; ++i) {
        unsigned char c = static_cast<unsigned char>(value.bv_val[i]);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// The length checks matter because strncasecmp over bv_len bytes also matches a mere prefix: "d"
// equals the start of "dc" but has length 1.
bool is_dc(const LDAPAVA *ava) {
    return strncasecmp(ava->la_attr.bv_val, "dc", ava->la_attr.bv_len) == 0
               ? ava->la_attr.bv_len == 2
               : (ava->la_attr.bv_len == 15 &&
                  strncasecmp(ava->la_attr.bv_val, "domainComponent", 15) == 0);
}

/* True when `target` is `domain` or a name inside it (case aside). */
bool inside(const char *target, const char *domain) {
    size_t t = strlen(target);
    size_t d = strlen(domain);
    if (t == d) return strcasecmp(target, domain) == 0;
    // For the domain example.com, ldap1.example.com passes: 17 - 11 - 1 = 5 is the dot.
    // badexample.com has a 'd' at index 2 and fails, which a bare suffix comparison would let
    // through.
    return t > d && target[t - d - 1] == '.' && strcasecmp(target + t - d, domain) == 0;
}

// Gives a number from 0 to bound - 1; `state` must point to the unsigned seed, which rand_r
// advances on each draw.
uint32_t draw(uint32_t bound, void *state) {
    return bound == 0 ? 0 : static_cast<uint32_t>(rand_r(static_cast<unsigned *>(state))) % bound;
}

/* The SRV records of `name` (at most kMaxSrvRecords), or -1 with *message. */
long query(const char *name, long timeout_ms, SrvRecord *records, char **message) {
    // A resolver state of its own, so the shorter waits set below stay out of the process's shared
    // one and threads can look up at once.
    struct __res_state state;
    memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) {
        *message = text_printf("cannot read the resolver's settings to look up %s", name);
        return -1;
    }
    /* The resolver's own waits (5 s, twice per server by default) would
     * outlast the directory's timeout many times over. */
    state.retrans = static_cast<int>(timeout_ms < 1000 ? 1 : (timeout_ms + 999) / 1000);
    state.retry = 1;
    unsigned char *answer = static_cast<unsigned char *>(malloc(kAnswerSize));
    if (answer == nullptr) {
        res_nclose(&state);
        // -2 means out of memory and sets no message; srv_servers turns it into its own code.
        return -2;
    }
    int length = res_nquery(&state, name, ns_c_in, ns_t_srv, answer, kAnswerSize);
    int error = state.res_h_errno;
    res_nclose(&state);
    if (length < 0) {
        free(answer);
        *message = error == TRY_AGAIN || error == NETDB_INTERNAL
                       ? text_printf("DNS did not answer the lookup of %s", name)
                       : text_printf("DNS has no SRV record %s", name);
        return -1;
    }
    ns_msg reply;
    long found = 0;
    // A reply that does not parse counts as no records, which srv_servers reports as no usable
    // server.
    if (ns_initparse(answer, length, &reply) == 0) {
        int count = ns_msg_count(reply, ns_s_an);
        for (int i = 0; i < count && static_cast<size_t>(found) < kMaxSrvRecords; ++i) {
            ns_rr rr;
            if (ns_parserr(&reply, ns_s_an, i, &rr) != 0) break;
            // The answer section may hold other types, such as a CNAME. Seven bytes are three
            // 16-bit numbers and at least one byte of target name.
            if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
            const unsigned char *data = ns_rr_rdata(rr);
            SrvRecord *record = &records[found];
            record->priority = ns_get16(data);
            record->weight = ns_get16(data + 2);
            record->port = ns_get16(data + 4);
            // The target may be compressed, pointing elsewhere in the message, hence the bounds of
            // the whole reply. On failure `found` stays put, and the next record overwrites this
            // slot.
            if (dn_expand(ns_msg_base(reply), ns_msg_end(reply), data + 6, record->target,
                          sizeof record->target) < 0) {
                continue;
            }
            ++found;
        }
    }
    free(answer);
    return found;
}

} /* namespace */

// Reorders `records` in place. `random` gets an exclusive upper bound and `state`, and must return
// a number below that bound.
void srv_order(SrvRecord *records, size_t count, uint32_t (*random)(uint32_t, void *),
               void *state) {
    /* Priority, lowest first (insertion sort: stable, and the lists are
     * short). */
    for (size_t i = 1; i < count; ++i) {
        SrvRecord moving = records[i];
        size_t j = i;
        for (; j > 0 && records[j - 1].priority > moving.priority; --j) records[j] = records[j - 1];
        records[j] = moving;
    }
    /* Within a priority, RFC 2782's selection: the records of weight 0
     * first, then repeatedly the first whose running sum of weights reaches
     * a number drawn from 0 to the sum of those left. */
    for (size_t start = 0; start < count;) {
        size_t end = start;
        while (end < count && records[end].priority == records[start].priority) ++end;
        // Weights 5, 0, 3, 0 become 0, 0, 5, 3. A weight of 0 adds nothing to the running sum, so
        // behind a weighted record it could not be chosen before that one.
        for (size_t i = start + 1; i < end; ++i) {
            SrvRecord moving = records[i];
            size_t j = i;
            for (; j > start && moving.weight == 0 && records[j - 1].weight != 0; --j) {
                records[j] = records[j - 1];
            }
            records[j] = moving;
        }
        for (size_t next = start; next + 1 < end; ++next) {
            uint32_t sum = 0;
            for (size_t i = next; i < end; ++i) sum += records[i].weight;
            // The + 1 makes the sum itself a possible draw. With weights 0, 1, 3 the draw is 0 to
            // 4: 0 takes the first record, 1 the second, and 2 to 4 the third.
            uint32_t pick = random(sum + 1, state);
            uint32_t running = 0;
            size_t chosen = end - 1;
            for (size_t i = next; i < end; ++i) {
                running += records[i].weight;
                if (running >= pick) {
                    chosen = i;
                    break;
                }
            }
            SrvRecord taken = records[chosen];
            // Shifting instead of swapping keeps the remaining records in order, so those of
            // weight 0 stay in front for the next draw.
            memmove(&records[next + 1], &records[next], (chosen - next) * sizeof *records);
            records[next] = taken;
        }
        start = end;
    }
}

// "ou=people,dc=example,dc=com" gives "example.com", from malloc and the caller's to free. NULL
// means an unparsable DN, no trailing dc= part, or no memory; only the last sets *out_of_memory.
char *dn_domain(const char *dn, bool *out_of_memory) {
    *out_of_memory = false;
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) {
        return nullptr;
    }
    size_t rdns = 0;
    while (parsed[rdns] != nullptr) ++rdns;
    /* The trailing run of single-valued dc= components. */
    size_t first = rdns;
    // Walks back from the end and stops at the first part that does not fit, so "dc=a
    // b,dc=example,dc=com" still gives example.com. A multi-valued RDN such as dc=a+ou=b also ends
    // the run.
    while (first > 0 && parsed[first - 1][0] != nullptr && parsed[first - 1][1] == nullptr &&
           is_dc(parsed[first - 1][0]) && plain_label(parsed[first - 1][0]->la_value)) {
        --first;
    }
    char *domain = nullptr;
    if (first < rdns) {
        size_t length = 0;
        // The extra byte per label is its dot, or the terminator for the last: 8 + 4 = 12 for
        // "example.com".
        for (size_t i = first; i < rdns; ++i) length += parsed[i][0]->la_value.bv_len + 1;
        domain = static_cast<char *>(malloc(length));
        if (domain == nullptr) {
            *out_of_memory = true;
        } else {
            char *at = domain;
            for (size_t i = first; i < rdns; ++i) {
                const struct berval &label = parsed[i][0]->la_value;
                if (i > first) *at++ = '.';
                memcpy(at, label.bv_val, label.bv_len);
                at += label.bv_len;
            }
            *at = '\0';
        }
    }
    // The labels point into `parsed`, so it is freed only once they are copied.
    ldap_dnfree(parsed);
    return domain;
}

// `url` stays the caller's. On failure the list may already hold some servers;
// parse_spaced_servers then frees the whole list.
uint32_t srv_servers(const LDAPURLDesc *url, long timeout_ms, ServerList *list, char **message) {
    bool ldaps = strcasecmp(url->lud_scheme, "ldaps") == 0;
    bool out_of_memory = false;
    char *domain = dn_domain(url->lud_dn, &out_of_memory);
    if (domain == nullptr) {
        if (out_of_memory) return ZNADMIN_CODE_OUT_OF_MEMORY;
        *message = text_printf(
            "ZNADMIN_REGISTRY (%s:///%s) names no host, and its base DN ends in no dc= "
            "components that would name a DNS domain for SRV records",
            url->lud_scheme, url->lud_dn);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    char *name = text_printf("_%s._tcp.%s", ldaps ? "ldaps" : "ldap", domain);
    SrvRecord *records = static_cast<SrvRecord *>(calloc(kMaxSrvRecords, sizeof *records));
    if (name == nullptr || records == nullptr) {
        free(domain);
        free(name);
        free(records);
        return ZNADMIN_CODE_OUT_OF_MEMORY;
    }
    long found = query(name, timeout_ms, records, message);
    // A result of -1 leaves the code at OK for now; the loop does not run for it, and the end of
    // the function sets the failure.
    uint32_t code = found == -2 ? ZNADMIN_CODE_OUT_OF_MEMORY : ZNADMIN_CODE_OK;
    if (found >= 0) {
        /* Not secret: the seed only spreads clients over equal servers. */
        unsigned seed = static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()) ^
                        static_cast<unsigned>(monotonic_ms());
        srv_order(records, static_cast<size_t>(found), draw, &seed);
    }
    size_t added = 0;
    for (long i = 0; i < found && code == ZNADMIN_CODE_OK; ++i) {
        // A target outside the base DN's domain is skipped, so a DNS answer cannot lead the
        // session to a host elsewhere.
        const SrvRecord &record = records[i];
        /* "." is a domain's way of saying it offers no such service. */
        if (record.target[0] == '\0' || strcmp(record.target, ".") == 0 || record.port == 0 ||
            !inside(record.target, domain)) {
            continue;
        }
        char *text =
            text_printf("%s://%s:%u", ldaps ? "ldaps" : "ldap", record.target, record.port);
        LDAPURLDesc *parsed = nullptr;
        if (text == nullptr) {
            code = ZNADMIN_CODE_OUT_OF_MEMORY;
        } else if (ldap_url_parse(text, &parsed) == LDAP_URL_SUCCESS) {
            // The built URL carries no base DN, so each server gets a copy of the original one. It
            // comes from ber_strdup because ldap_free_urldesc releases it with the library's own
            // allocator.
            ber_memfree(parsed->lud_dn);
            parsed->lud_dn = ber_strdup(url->lud_dn);
            // Once appended, `parsed` belongs to the list; until then it must be freed here.
            if (parsed->lud_dn == nullptr || !append_server(list, parsed)) {
                ldap_free_urldesc(parsed);
                code = ZNADMIN_CODE_OUT_OF_MEMORY;
            } else {
                ++added;
            }
        }
        free(text);
    }
    // Also covers an answer whose records were all skipped. After -1, query has already set
    // *message, which must not be replaced.
    if (code == ZNADMIN_CODE_OK && found >= 0 && added == 0) {
        *message = text_printf("DNS names no usable server in %s (targets must lie inside %s)",
                               name, domain);
        code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    } else if (found == -1) {
        code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    free(records);
    free(name);
    free(domain);
    return code;
}

} /* namespace directory */
} /* namespace vxadmin */
