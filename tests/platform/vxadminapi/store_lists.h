/* The registry store's name lists (registry_store.h) as vectors for the
 * store's tests: the store's array is given back before they return. */
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_storage.h"
#include "registry_store.h"

namespace regtest {

/* Copies `count` names and frees them with regstore_free_names. */
inline std::vector<std::string> names_of(char **names, size_t count) {
    std::vector<std::string> out(names, names + count);
    regstore_free_names(names, count);
    return out;
}

/* The groups of `user` in kDomain in the store's order; a failed listing
 * records a test failure and gives an empty list. */
inline std::vector<std::string> memberships(regstore *store, const char *user) {
    char **names = nullptr;
    size_t count = 0;
    EXPECT_EQ(regstore_list_memberships(store, kDomain, user, &names, &count, nullptr),
              REGSTORE_OK);
    return names_of(names, count);
}

} /* namespace regtest */
