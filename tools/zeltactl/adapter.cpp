// zeltactl adapter DEVICE [NAME]: what the system knows of a serial port,
// from sysfs (driver, USB identity, the FTDI latency timer), from the port
// itself (the low-latency flag) and from /proc (who holds it open); with
// NAME, the udev rule that gives it the stable name /dev/zelta/NAME.
//
// The sysfs root is /sys, or ZELTA_SYSFS_ROOT when set (tests build a fake
// tree there).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "commands.h"

namespace {

constexpr char sysfs_variable[] = "ZELTA_SYSFS_ROOT";
constexpr char default_sysfs[] = "/sys";
constexpr char ftdi_driver[] = "ftdi_sio";

struct usb_identity {
    std::string vendor, product, serial, manufacturer, name;
};

struct port_facts {
    std::string path, resolved, tty; // as given, as resolved, its name (ttyUSB0)
    std::string driver;
    bool usb = false;
    usb_identity id;
    std::string latency_timer; // ms, empty without one
};

std::string sysfs_root() {
    const char *root = std::getenv(sysfs_variable);
    return root != nullptr && root[0] != 0 ? root : default_sysfs;
}

// The first line of a sysfs attribute, empty when there is none.
std::string attribute(const std::string &path) {
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "r")) {
        char line[256];
        if (std::fgets(line, sizeof line, file) != nullptr) {
            text = line;
        }
        std::fclose(file);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string resolved(const std::string &path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// The USB device above the port's sysfs directory: the first one up the
// tree with idVendor and idProduct.
bool find_usb_identity(std::string dir, const std::string &root, usb_identity &id) {
    while (dir.size() > root.size() && dir.rfind(root, 0) == 0) {
        if (exists(dir + "/idVendor") && exists(dir + "/idProduct")) {
            id = {attribute(dir + "/idVendor"), attribute(dir + "/idProduct"),
                  attribute(dir + "/serial"), attribute(dir + "/manufacturer"),
                  attribute(dir + "/product")};
            return true;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return false;
}

port_facts learn_from_sysfs(const std::string &path) {
    port_facts facts;
    facts.path = path;
    facts.resolved = resolved(path);
    facts.tty = base_name(facts.resolved);
    const std::string root = resolved(sysfs_root());
    const std::string device = resolved(root + "/class/tty/" + facts.tty + "/device");
    if (root.empty() || device.empty()) {
        return facts;
    }
    facts.driver = base_name(resolved(device + "/driver"));
    facts.latency_timer = attribute(device + "/latency_timer");
    facts.usb = find_usb_identity(device, root, facts.id);
    return facts;
}

// The low-latency flag as the port reports it, or why it cannot.
std::string low_latency_state(int fd) {
    serial_struct settings{};
    if (ioctl(fd, TIOCGSERIAL, &settings) != 0) {
        return std::string("unknown: the port has no serial settings (TIOCGSERIAL: ") +
               std::strerror(errno) + ")";
    }
    return (static_cast<unsigned>(settings.flags) & ASYNC_LOW_LATENCY) != 0 ? "set" : "not set";
}

// Processes with the device open, as far as /proc lets this user see them.
std::vector<std::string> holders(const std::string &device) {
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(getpid())) {
            continue;
        }
        const std::string fds = "/proc/" + pid + "/fd";
        DIR *dir = opendir(fds.c_str());
        if (dir == nullptr) {
            continue;
        }
        while (dirent *fd = readdir(dir)) {
            if (fd->d_name[0] != '.' && resolved(fds + "/" + fd->d_name) == device) {
                found.push_back(pid + " (" + attribute("/proc/" + pid + "/comm") + ")");
                break;
            }
        }
        closedir(dir);
    }
    closedir(proc);
    return found;
}

std::string quoted(const std::string &text) {
    return "\"" + text + "\"";
}

// One line per rule: the stable name and rights for the tty, and for an FTDI
// chip the 1 ms latency timer, for systems where the ioctl is refused.
std::vector<std::string> udev_rules(const port_facts &facts, const std::string &name) {
    const std::string match = "ATTRS{idVendor}==" + quoted(facts.id.vendor) +
                              ", ATTRS{idProduct}==" + quoted(facts.id.product) +
                              ", ATTRS{serial}==" + quoted(facts.id.serial);
    std::vector<std::string> rules{"SUBSYSTEM==\"tty\", " + match + ", SYMLINK+=" +
                                   quoted("zelta/" + name) +
                                   ", GROUP=\"dialout\", MODE=\"0660\""};
    if (facts.driver == ftdi_driver) {
        rules.push_back("ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", " +
                        match + ", ATTR{latency_timer}=\"1\"");
    }
    return rules;
}

bool valid_name(const std::string &name) {
    return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
                                std::string::npos && name[0] != '.';
}

void print_facts(const port_facts &facts, const std::string &low_latency,
                 const std::string &lock, const std::vector<std::string> &held_by) {
    std::printf("device: %s", facts.path.c_str());
    if (facts.resolved != facts.path) {
        std::printf(" -> %s", facts.resolved.c_str());
    }
    std::printf("\ndriver: %s\n", facts.driver.empty() ? "- (no serial device in sysfs)"
                                                       : facts.driver.c_str());
    if (facts.usb) {
        std::printf("usb: %s:%s", facts.id.vendor.c_str(), facts.id.product.c_str());
        if (!facts.id.manufacturer.empty() || !facts.id.name.empty()) {
            std::printf(" %s %s", facts.id.manufacturer.c_str(), facts.id.name.c_str());
        }
        std::printf("\nserial: %s\n", facts.id.serial.empty() ? "- (none)" : facts.id.serial.c_str());
    } else {
        std::printf("usb: - (not a USB serial port)\n");
    }
    std::printf("latency_timer: %s\n",
                facts.latency_timer.empty() ? "- (none)" : (facts.latency_timer + " ms").c_str());
    std::printf("low latency: %s\n", low_latency.c_str());
    std::printf("lock: %s\n", lock.c_str());
    std::printf("held by: ");
    for (size_t i = 0; i < held_by.size(); ++i) {
        std::printf(i == 0 ? "%s" : ", %s", held_by[i].c_str());
    }
    std::printf(held_by.empty() ? "- (no process this user may see)\n" : "\n");
}

} // namespace

int run_adapter(const command_line &options) {
    const std::string path = options.device;
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        report(path + ": " + std::strerror(errno));
        return status_failed;
    }
    const port_facts facts = learn_from_sysfs(path);
    const std::string low_latency = low_latency_state(fd);
    std::string lock = "free";
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        lock = errno == EWOULDBLOCK ? "taken (zeltad locks the line it drives)"
                                    : std::string("unknown: ") + std::strerror(errno);
    }
    close(fd); // also gives the lock back
    print_facts(facts, low_latency, lock, holders(facts.resolved));
    if (options.name == nullptr) {
        return status_ok;
    }
    const std::string name = options.name;
    if (!valid_name(name)) {
        report("NAME may hold letters, digits, '_', '-' and '.': " + name);
        return status_usage;
    }
    if (!facts.usb || facts.id.serial.empty()) {
        report(path + " has no USB serial number: no rule can pick this adapter alone");
        return status_failed;
    }
    std::printf("udev rule (/etc/udev/rules.d/60-zelta.rules):\n");
    for (const auto &rule : udev_rules(facts, name)) {
        std::printf("%s\n", rule.c_str());
    }
    return status_ok;
}
