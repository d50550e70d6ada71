#include "pty.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string system_error(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool make_slave_raw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return false;
    }
    cfmakeraw(&settings);
    cfsetospeed(&settings, B9600);
    cfsetispeed(&settings, B9600);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

bool open_master(sim_pty &pty, std::string &error) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.master < 0) {
        error = system_error("posix_openpt");
        return false;
    }
    if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        error = system_error("grantpt/unlockpt");
        return false;
    }
    char name[PATH_MAX];
    if (ptsname_r(pty.master, name, sizeof name) != 0) {
        error = system_error("ptsname");
        return false;
    }
    pty.slave_path = name;
    return true;
}

bool is_symlink_to(const std::string &link, const std::string &target) {
    char text[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), text, sizeof text - 1);
    if (n < 0) {
        return false;
    }
    text[n] = 0;
    return target == text;
}

} // namespace

bool open_sim_pty(sim_pty &pty, std::string &error) {
    if (!open_master(pty, error)) {
        close_sim_pty(pty);
        return false;
    }
    pty.keeper = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.keeper < 0) {
        error = system_error(pty.slave_path.c_str());
        close_sim_pty(pty);
        return false;
    }
    if (!make_slave_raw(pty.keeper)) {
        error = system_error("tcsetattr");
        close_sim_pty(pty);
        return false;
    }
    return true;
}

void close_sim_pty(sim_pty &pty) {
    if (pty.keeper >= 0) {
        close(pty.keeper);
    }
    if (pty.master >= 0) {
        close(pty.master);
    }
    pty = sim_pty{};
}

bool point_link(const std::string &link, const std::string &target, std::string &error) {
    struct stat info {};
    if (lstat(link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        error = link + " exists and is not a symlink";
        return false;
    }
    const std::string temporary = link + ".zelta-sim-" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        error = system_error(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        error = system_error(link.c_str());
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void remove_link(const std::string &link, const std::string &target) {
    if (is_symlink_to(link, target)) {
        unlink(link.c_str());
    }
}
