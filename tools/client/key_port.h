// The key and the port of a zeltad as every client takes them, on its
// command line and in --target NAME=KEY:PORT.
//
// zeltad's own -k takes a decimal key from 1 to INT_MAX; it reads its
// argument as atoi does, so "0x44a" reads as 0 and is refused. Clients take
// that decimal key and also 0x-hex (0x or 0X, then hex digits), the form
// ipcs prints. parse_key wants digits only (no sign, no space, nothing
// after them) and a value from 1 to INT_MAX; it returns false otherwise and
// leaves key as it was.
//
// parse_port takes decimal digits only, from lowest to 65535: lowest is 1
// for the port of a peer, 0 where 0 asks the system for a free port. It
// returns false otherwise and leaves port as it was.
//
// Nothing here prints or keeps state.
#pragma once

#include <string_view>
#include <sys/types.h>

constexpr int max_port = 65535;

bool parse_key(std::string_view text, key_t &key);
bool parse_port(std::string_view text, int &port, int lowest = 1);
