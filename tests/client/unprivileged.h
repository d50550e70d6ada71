// Runs a piece of a test in a forked child that is not root (nobody, when the
// test runs as root), so that permission checks apply; the child's text comes
// back through a pipe. The child is reaped before this returns.
#pragma once

#include <functional>
#include <string>

std::string in_unprivileged_child(const std::function<std::string()> &body);
