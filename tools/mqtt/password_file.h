// The broker's user name and password, from a file rather than the command
// line (where every user of the host could read them in /proc).
//
// The file holds the user name on its first line and the password on its
// second; each line may end in a line feed (and a carriage return before it).
// A file with only a first line gives a user name without a password; a
// file that holds a line feed alone gives neither (an anonymous connection:
// the service's default when no login file is installed). An empty file (no
// byte at all: created, truncated or never written) is refused, so that a
// login that went missing is said rather than replaced by an anonymous
// connection; so are more lines, a NUL, and an empty user name before a
// password.
//
// read_password_file returns false with the reason in error, which names the
// path and never quotes the file's content. Nothing here prints.
#pragma once

#include <string>

struct broker_login {
    std::string user;     // empty: anonymous
    std::string password; // empty: none
    bool has_password = false;
};

bool parse_password_text(const std::string &text, broker_login &out, std::string &error);
bool read_password_file(const std::string &path, broker_login &out, std::string &error);
// Overwrites both strings before they are freed.
void forget_login(broker_login &login);
