// zeltactl adapter on a pty, with a fake sysfs tree that makes the pty look
// like an FTDI adapter on USB, and without one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "support/process.h"
#include "support/pty.h"

namespace {

// A failed ASSERT leaves this helper but not its caller: SetUp goes on and the test is marked
// failed.
void write_text(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// Makes each directory on the way: for "/a/b" first "/a", then "/a/b". Starting at 1 passes over
// the leading slash. The result of mkdir is not looked at, since the upper directories often exist
// already.
void make_dirs(const std::string &path) {
    std::string at;
    for (size_t from = 1; from <= path.size(); ++from) {
        if (from == path.size() || path[from] == '/') {
            mkdir(path.substr(0, from).c_str(), 0755);
        }
    }
}

// Gives each test a pty and a directory tree laid out like sysfs, and runs the adapter command on
// them. The tests choose through ZELTA_SYSFS_ROOT whether the command finds the tree.
class adapter_command : public testing::Test {
  protected:
    void SetUp() override {
        pty = open_test_pty();
        ASSERT_GE(pty.master, 0);
        // The pid and the test's name keep tests that run side by side out of each other's tree.
        root = temp_dir() + "/sysfs-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        // The USB identity files go into this directory, two levels above the port's own, which
        // holds latency_timer and the driver link.
        const std::string usb = root + "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        const std::string port = usb + "/1-2:1.0/ttyUSB0";
        make_dirs(port);
        make_dirs(root + "/bus/usb-serial/drivers/ftdi_sio");
        make_dirs(root + "/class/tty");
        write_text(usb + "/idVendor", "0403\n");
        write_text(usb + "/idProduct", "6001\n");
        write_text(usb + "/serial", "A601EXYZ\n");
        write_text(usb + "/manufacturer", "FTDI\n");
        write_text(usb + "/product", "FT232R USB UART\n");
        write_text(port + "/latency_timer", "16\n");
        // The last part of the link's target, ftdi_sio, is the driver name the tests expect in the
        // output.
        ASSERT_EQ(symlink((root + "/bus/usb-serial/drivers/ftdi_sio").c_str(),
                          (port + "/driver").c_str()), 0);
        // sysfs names the tty by its device's name: a pty's is its number.
        const std::string tty_name = pty.slave_path.substr(pty.slave_path.rfind('/') + 1);
        make_dirs(root + "/class/tty/" + tty_name);
        // This link joins the pty to the made-up port: from class/tty/NAME/device the port's
        // directory is reached, and above it the USB files.
        ASSERT_EQ(symlink(port.c_str(), (root + "/class/tty/" + tty_name + "/device").c_str()), 0);
    }
    void TearDown() override {
        close_test_pty(pty);
        // rm does not follow the symbolic links inside the tree, so what they point to outside it,
        // such as the pty, stays.
        run_program({"rm", "-rf", root});
    }
    // Runs the command to its end; args follow the word "adapter" and may be empty.
    run_result adapter(const std::vector<std::string> &args, std::vector<std::string> env) {
        std::vector<std::string> argv{ZELTACTL_BIN, "adapter"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env);
    }
    test_pty pty;
    std::string root;
};

TEST_F(adapter_command, tells_what_sysfs_and_the_port_know_and_writes_the_udev_rule) {
    const int held = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // LOCK_NB makes a lock held elsewhere fail the test instead of hanging it. The lock lasts as
    // long as the descriptor, so held is closed after the command has run.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0); // as zeltad holds its line
    // The flags value given to the preloaded library leads to "low latency: set" below; the test
    // with the link leaves it out and gets "not set".
    const run_result r = adapter({pty.slave_path, "lab1"},
                                 {"ZELTA_SYSFS_ROOT=" + root,
                                  std::string("LD_PRELOAD=") + MODEMLINES_LIB,
                                  "ZELTA_MODEM_SERIAL_FLAGS=0x2000"});
    close(held);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The descriptor was opened here, so the holder named in the output is the test process
    // itself.
    const std::string me = std::to_string(getpid());
    std::string name = read_file("/proc/self/comm");
    name.pop_back(); // its line feed
    EXPECT_EQ(r.out,
              "device: " + pty.slave_path + "\n"
              "driver: ftdi_sio\n"
              "usb: 0403:6001 FTDI FT232R USB UART\n"
              "serial: A601EXYZ\n"
              "latency_timer: 16 ms\n"
              "low latency: set\n"
              "lock: taken (zeltad locks the line it drives)\n"
              "held by: " + me + " (" + name + ")\n"
              "udev rule (/etc/udev/rules.d/60-zelta.rules):\n"
              "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
              "ATTRS{serial}==\"A601EXYZ\", SYMLINK+=\"zelta/lab1\", GROUP=\"dialout\", MODE=\"0660\"\n"
              "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
              "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ATTRS{serial}==\"A601EXYZ\", "
              "ATTR{latency_timer}=\"1\"\n");
}

// The shipped example is what the command writes for the adapter it shows.
TEST_F(adapter_command, the_shipped_udev_example_is_what_it_writes) {
    const run_result r = adapter({pty.slave_path, "lab1"}, {"ZELTA_SYSFS_ROOT=" + root});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared from the rule's title on, so the lines about the port's present state, which differ
    // from run to run, do not matter.
    const std::string printed = r.out.substr(r.out.find("udev rule"));
    std::string shipped;
    std::istringstream example(read_file(ZELTA_SOURCE_DIR "/packaging/udev/60-zelta.rules"));
    for (std::string line; std::getline(example, line);) {
        // Comments and empty lines of the shipped file are not part of what the command prints.
        if (!line.empty() && line[0] != '#') {
            shipped += line + "\n";
        }
    }
    // Past the title line, which the shipped file does not have outside its comments.
    EXPECT_EQ(printed.substr(printed.find('\n') + 1), shipped);
}

TEST_F(adapter_command, a_link_is_followed_and_a_port_without_the_flag_says_so) {
    const std::string link = root + "/zelta-link";
    ASSERT_EQ(symlink(pty.slave_path.c_str(), link.c_str()), 0);
    const run_result r = adapter({link}, {"ZELTA_SYSFS_ROOT=" + root,
                                          std::string("LD_PRELOAD=") + MODEMLINES_LIB});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("device: " + link + " -> " + pty.slave_path + "\n"), std::string::npos)
        << r.out;
    // One search text over two lines also checks that they follow each other.
    EXPECT_NE(r.out.find("low latency: not set\nlock: free\n"), std::string::npos) << r.out;
    // No NAME was given, so no rule is asked for.
    EXPECT_EQ(r.out.find("udev rule"), std::string::npos);
}

TEST_F(adapter_command, a_plain_pty_has_no_usb_identity_and_gets_no_rule) {
    // The tree's devices directory has no class/tty below it, so the pty is not found there
    // although the USB files exist.
    const run_result r = adapter({pty.slave_path, "lab1"}, {"ZELTA_SYSFS_ROOT=" + root + "/devices"});
    // The command still prints what it knows about the port; the status is 1 because the rule
    // asked for cannot be written.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("driver: - (no serial device in sysfs)\nusb: - (not a USB serial port)\n"
                         "latency_timer: - (none)\n"
                         "low latency: unknown: the port has no serial settings (TIOCGSERIAL: "
                         "Inappropriate ioctl for device)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "zeltactl: " + pty.slave_path +
                         " has no USB serial number: no rule can pick this adapter alone\n");
}

TEST_F(adapter_command, refuses_what_it_cannot_use) {
    // One refused call: its arguments after "adapter", the exit status, and a piece of the
    // message.
    struct refusal {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    // Status 2 stands for a wrong command line, status 1 for a well-formed one whose device cannot
    // be opened.
    const std::vector<refusal> cases{
        {{}, 2, "adapter needs a DEVICE"},
        {{"/nonexistent/ttyUSB7"}, 1, "zeltactl: /nonexistent/ttyUSB7: No such file or directory"},
        {{pty.slave_path, "lab/1"}, 2, "NAME may hold"},
        {{pty.slave_path, "a", "b"}, 2, "unexpected argument: b"},
        {{"-k", "5", pty.slave_path}, 2, "does not apply to adapter"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err_part);
        const run_result r = adapter(c.args, {"ZELTA_SYSFS_ROOT=" + root});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}

} // namespace
