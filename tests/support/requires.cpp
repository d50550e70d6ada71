/*
 * Turns a missing program into a skipped or a failed test: have_program reports through
 * skip_for_missing, which asks require_all which of the two it is.
 */
#include "support/requires.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

bool require_all() {
    const char *setting = std::getenv("ZELTA_REQUIRE_ALL");
    return setting != nullptr && std::strcmp(setting, "1") == 0;
}

void skip_for_missing(const std::string &reason) {
    if (require_all()) {
        GTEST_FAIL() << reason << " (ZELTA_REQUIRE_ALL=1: a missing program is a failure)";
    }
    // The macro returns from this function alone, so the caller must return too.
    GTEST_SKIP() << reason;
}

bool have_program(const std::string &path, const std::string &package) {
    if (access(path.c_str(), X_OK) == 0) {
        return true;
    }
    skip_for_missing("needs " + path + " (apt-get install " + package + ")");
    return false;
}
