// Test support: a pseudo-terminal whose master the test holds.
#pragma once

#include <string>

struct test_pty {
    int master = -1;
    std::string slave_path;
};

// Opens a raw pty master; the slave is left for the code under test to open.
test_pty open_test_pty();
void close_test_pty(test_pty &pty);
// Reads up to length bytes from fd within timeout_ms; returns the bytes read.
std::string read_some(int fd, size_t length, int timeout_ms);
