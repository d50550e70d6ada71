// Test support: a program run where "localhost" resolves to ::1 and
// 127.0.0.1 (::1 first, as the resolver orders them), as Debian's standard
// /etc/hosts has it, whatever this machine's /etc/hosts says.
#pragma once

#include <string>
#include <vector>

// argv unchanged when localhost already resolves to both here; else argv in
// a mount namespace of its own with such a hosts file bound over /etc/hosts
// (which needs root and unshare). Empty, with the reason in why, when
// neither can be had.
std::vector<std::string> with_dual_localhost(const std::vector<std::string> &argv,
                                             std::string &why);
