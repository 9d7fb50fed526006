/*
 * Contexts made while every server is out, with the directory cache on
 * (ldap_cache.h). A host whose lookups fail rebuilds its contexts; were
 * that to fail, it would refuse every login, those the cache could still
 * answer too. So a context of a scope whose administrator password a server
 * took before is made without a connection, while an answer stored for the
 * scope may still be fresh: broken from the start, it answers what the
 * cache holds until it expires and fails every other call as a lost
 * connection does. A password the server never took for the scope opens
 * nothing, and once the scope's answers are all old, nothing opens. Only a keyed hash of the password is kept (the key
 * drawn at random once per process), never the password itself.
 *
 * Thread-safe; nothing throws; out of memory opens nothing.
 */
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "ldap_cache.h"
#include "ldap_connection.h"
#include "ldap_mapping.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {
namespace {

std::mutex g_key_lock;
bool g_key_made = false;
unsigned char g_key[32];

/* HMAC-SHA-256 of the password under the process's key; false when no key
 * can be had. */
bool password_verifier(const char *admin_pw, unsigned char *verifier) {
    {
        std::lock_guard<std::mutex> hold(g_key_lock);
        if (!g_key_made) g_key_made = RAND_bytes(g_key, sizeof g_key) == 1;
        if (!g_key_made) return false;
    }
    unsigned int length = 0;
    const unsigned char *text = reinterpret_cast<const unsigned char *>(admin_pw);
    return HMAC(EVP_sha256(), g_key, sizeof g_key, text, strlen(admin_pw), verifier, &length) !=
               nullptr &&
           length == kVerifierBytes;
}

} /* namespace */

void cache_admin_bound(const StorageOps *ops, const char *admin_pw) {
    unsigned char verifier[kVerifierBytes];
    if (password_verifier(admin_pw, verifier)) cache_set_verifier(cache_ops_scope(ops), verifier);
    OPENSSL_cleanse(verifier, sizeof verifier);
}

bool cache_open_offline(const StorageOps *ops, const char *url, const char *domain,
                        const char *admin_pw, Storage **storage) {
    *storage = nullptr;
    unsigned char verifier[kVerifierBytes];
    bool known = password_verifier(admin_pw, verifier) &&
                 cache_verifier_matches(cache_ops_scope(ops), verifier);
    OPENSSL_cleanse(verifier, sizeof verifier);
    if (!known) return false;
    LdapStorage *session = new (std::nothrow) LdapStorage;
    if (session == nullptr) return false;
    session->ops = ops;
    session->broken = true;
    session->domain = strdup(domain);
    session->server = strdup(url);
    session->mapping = mapping_new();
    bool made =
        session->domain != nullptr && session->server != nullptr && session->mapping != nullptr;
    /* The layout the scope was made with: calls never reach the server, but
     * they read the mapping as they would. */
    const char *mapping_file = getenv("ZNADMIN_LDAP_CONFIG");
    if (made && mapping_file != nullptr && *mapping_file != '\0') {
        char *message = nullptr;
        made = mapping_read(mapping_file, session->mapping, &message) == ZNADMIN_CODE_OK;
        free(message);
    }
    if (!made) {
        /* Not yet the session's own: its operations stay the caller's. */
        session->ops = nullptr;
        session_close(session);
        return false;
    }
    *storage = session;
    return true;
}

} /* namespace directory */
} /* namespace vxadmin */
