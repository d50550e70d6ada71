// Test support: tests that need a program from outside the build.
//
// A test whose program is missing is skipped with the reason (which names
// the Debian package), unless ZELTA_REQUIRE_ALL=1 is set, as CI sets it: then
// it fails, so that CI runs everything. `make check` lists the skipped tests.
#pragma once

#include <string>

// True when path is an executable. Otherwise marks the running test skipped
// (or failed, under ZELTA_REQUIRE_ALL=1) with "needs PATH (apt-get install
// PACKAGE)" and returns false: the caller returns at once. Called from a
// fixture's SetUp, the test's body is not run either.
bool have_program(const std::string &path, const std::string &package);

// The same for a need of another kind, described by reason.
void skip_for_missing(const std::string &reason);

// True when ZELTA_REQUIRE_ALL=1 is in the environment.
bool require_all();
