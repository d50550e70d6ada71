/*
 * Chooses how to run a program so that it sees both loopback addresses for "localhost": as it
 * stands if the resolver already gives both, otherwise wrapped in unshare and a shell that binds a
 * prepared hosts file first. The resolver is asked first, so root matters only where its answer
 * falls short.
 */
#include "support/hosts.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/process.h"

namespace {

constexpr char unshare_path[] = "/usr/bin/unshare";

bool localhost_has_both_families() {
    addrinfo hints{};
    // With one socket type the resolver lists each address once; the family stays unspecified so
    // that both kinds come back.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) {
        return false;
    }
    bool v4 = false, v6 = false;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        v4 = v4 || a->ai_family == AF_INET;
        v6 = v6 || a->ai_family == AF_INET6;
    }
    freeaddrinfo(found);
    return v4 && v6;
}

// The hosts file, written once into this test process's folder.
std::string dual_hosts_file() {
    static const std::string path = [] {
        const std::string file = temp_dir() + "/hosts";
        if (FILE *out = std::fopen(file.c_str(), "w")) {
            std::fputs("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n", out);
            std::fclose(out);
        }
        return file;
    }();
    return path;
}

// The shell gets the hosts file as $0 and argv as "$@", so an argument such as "a b" arrives whole
// without extra quoting. If the mount fails, the program is not run.
std::vector<std::string> in_namespace(const std::vector<std::string> &argv) {
    std::vector<std::string> wrapped{unshare_path, "--mount", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                     dual_hosts_file()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Whether a mount namespace with its own /etc/hosts can be had here.
bool namespace_works() {
    // The trial run comes last, after the cheap checks, and its outcome is kept for the life of
    // the process.
    static const bool works = geteuid() == 0 && access(unshare_path, X_OK) == 0 &&
                              run_program(in_namespace({"/usr/bin/getent", "ahosts", "localhost"}))
                                      .out.find("::1") != std::string::npos;
    return works;
}

} // namespace

std::vector<std::string> with_dual_localhost(const std::vector<std::string> &argv,
                                             std::string &why) {
    if (localhost_has_both_families()) {
        return argv;
    }
    if (namespace_works()) {
        return in_namespace(argv);
    }
    why = "localhost does not resolve to both ::1 and 127.0.0.1 here, and without root "
          "(unshare --mount) no hosts file can be put in place to make it";
    return {};
}
