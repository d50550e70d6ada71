// Units' settings files: what a good file sets, what a wrong one is refused
// for (naming file, line and entry), the look-up by name in the configuration
// directory, and the engineering value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "client/unit_settings.h"

namespace {

TEST(unit_settings, an_empty_file_gives_every_default) {
    unit_settings unit;
    std::string error;
    ASSERT_TRUE(parse_unit_settings("", "/x/a.conf", unit, error)) << error;
    EXPECT_EQ(unit.key, ZELTA_DEFAULT_KEY);
    EXPECT_EQ(unit.port, ZELTA_DEFAULT_PORT);
    EXPECT_EQ(unit.host, "localhost");
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        const channel_settings &c = unit.channels[static_cast<size_t>(i)];
        EXPECT_EQ(c.name, "channel " + std::to_string(i + 1));
        EXPECT_EQ(c.unit, "V");
        EXPECT_EQ(c.scale, 1.0);
        EXPECT_EQ(c.offset, 0.0);
    }
}

TEST(unit_settings, a_full_file_sets_every_variable) {
    const char *text = "# pressure rig\n"
                       "; old style comment\n"
                       "\n"
                       "KEY=1101\n"
                       "  PORT = 1051  \n"
                       "HOST=lab-pc.example\n"
                       "DEVICE=/dev/serial/by-id/usb-FTDI_FT232R-if00-port0\n"
                       "LISTEN=127.0.0.1\n"
                       "ZELTAD_OPTS=\"-r 12 -f 4\"\n"
                       "NAME_3=\"tank \\\"A\\\" pressure\"\n"
                       "UNIT_3=bar\n"
                       "SCALE_3=2.5\n"
                       "OFFSET_3=-1.25\n"
                       "NAME_8='a \\ \"b\"'\n"
                       "UNIT_8=\n"
                       "SCALE_8=1e3\r\n"
                       "OFFSET_8=+.5";
    unit_settings unit;
    std::string error;
    ASSERT_TRUE(parse_unit_settings(text, "/etc/zeltad/rig.conf", unit, error)) << error;
    EXPECT_EQ(unit.key, 0x44d);
    EXPECT_EQ(unit.port, 1051);
    EXPECT_EQ(unit.host, "lab-pc.example");
    EXPECT_EQ(unit.device, "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(unit.listen, "127.0.0.1");
    EXPECT_EQ(unit.zeltad_opts, "-r 12 -f 4");
    EXPECT_EQ(unit.channels[2].name, "tank \"A\" pressure");
    EXPECT_EQ(unit.channels[2].unit, "bar");
    EXPECT_EQ(unit.channels[2].scale, 2.5);
    EXPECT_EQ(unit.channels[2].offset, -1.25);
    EXPECT_EQ(unit.channels[7].name, "a \\ \"b\""); // single quotes: as written
    EXPECT_EQ(unit.channels[7].unit, "V");              // empty: the default
    EXPECT_EQ(unit.channels[7].scale, 1000.0);
    EXPECT_EQ(unit.channels[7].offset, 0.5);
    EXPECT_EQ(unit.channels[0].name, "channel 1");
}

struct refused_file {
    const char *text;
    int line;
    const char *entry;
    const char *why;
};

TEST(unit_settings, a_wrong_entry_is_named_with_file_line_and_why) {
    const refused_file cases[] = {
        {"KEYS=5\n", 1, "KEYS=5", "unknown variable"},
        {"# c\nkey=5\n", 2, "key=5", "unknown variable"},
        {"export KEY=5\n", 1, "export KEY=5", "unknown variable"},
        {"NAME_9=x\n", 1, "NAME_9=x", "channels are 1 to 8"},
        {"SCALE_0=1\n", 1, "SCALE_0=1", "channels are 1 to 8"},
        {"OFFSET_01=1\n", 1, "OFFSET_01=1", "channels are 1 to 8"},
        {"UNIT_x=1\n", 1, "UNIT_x=1", "channels are 1 to 8"},
        {"KEY=0\n", 1, "KEY=0", "a key is a decimal number"},
        {"KEY=12abc\n", 1, "KEY=12abc", "a key is a decimal number"},
        {"KEY=0x44d\n", 1, "KEY=0x44d", "a key is a decimal number"},
        {"KEY=2147483648\n", 1, "KEY=2147483648", "a key is a decimal number"},
        {"KEY=\n", 1, "KEY=", "a key is a decimal number"},
        {"PORT=1024\n", 1, "PORT=1024", "a port is"},
        {"PORT=65536\n", 1, "PORT=65536", "a port is"},
        {"PORT=0x500\n", 1, "PORT=0x500", "a port is"},
        {"SCALE_1=2,5\n", 1, "SCALE_1=2,5", "not a decimal number"},
        {"SCALE_1=nan\n", 1, "SCALE_1=nan", "not a decimal number"},
        {"OFFSET_2=1e999\n", 1, "OFFSET_2=1e999", "not a decimal number"},
        {"OFFSET_2=0x10\n", 1, "OFFSET_2=0x10", "not a decimal number"},
        {"SCALE_4=\n", 1, "SCALE_4=", "not a decimal number"},
        {"KEY=5\nPORT=1051\nKEY=6\n", 3, "KEY=6", "set before, on line 1"},
        {"NAME_1=\"open\n", 1, "NAME_1=\"open", "the quote is not closed"},
        {"NAME_1=\"a\" b\n", 1, "NAME_1=\"a\" b", "text after the closing quote"},
        {"NAME_1=a\tb\n", 1, "NAME_1=a\tb", "no control characters"},
        {"HOST=a b\n", 1, "HOST=a b", "no spaces"},
        {"just words\n", 1, "just words", "not NAME=VALUE"},
        {"ZELTAD_OPTS=-r 12 \\\n", 1, "ZELTAD_OPTS=-r 12 \\", "continued with '\\'"},
    };
    for (const refused_file &c : cases) {
        SCOPED_TRACE(c.text);
        unit_settings unit;
        std::string error;
        ASSERT_FALSE(parse_unit_settings(c.text, "/etc/zeltad/lab-a.conf", unit, error));
        const std::string start =
            "/etc/zeltad/lab-a.conf:" + std::to_string(c.line) + ": " + c.entry + ": ";
        EXPECT_EQ(error.rfind(start, 0), 0U) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    unit_settings unit;
    std::string error;
    EXPECT_FALSE(parse_unit_settings("NAME_2=" + std::string(max_label_length + 1, 'n'), "f",
                                     unit, error));
    EXPECT_TRUE(parse_unit_settings("NAME_2=" + std::string(max_label_length, 'n'), "f", unit,
                                    error));
}

TEST(unit_settings, engineering_value_is_offset_plus_scale_times_volts) {
    // 0.5 V at 0 bar, 4.5 V at 10 bar: 2.5 bar per volt, -1.25 bar at 0 V.
    const channel_settings pressure{"p", "bar", 2.5, -1.25};
    EXPECT_DOUBLE_EQ(engineering_value(pressure, 500), 0.0);
    EXPECT_DOUBLE_EQ(engineering_value(pressure, 4500), 10.0);
    EXPECT_DOUBLE_EQ(engineering_value(pressure, -2500), -7.5);
    EXPECT_DOUBLE_EQ(engineering_value(default_unit_settings().channels[0], 1234), 1.234);
}

struct config_directory {
    std::filesystem::path dir;
    config_directory() {
        char pattern[] = "/tmp/zelta-units-XXXXXX";
        dir = mkdtemp(pattern);
        setenv(config_dir_variable, dir.c_str(), 1);
    }
    ~config_directory() {
        unsetenv(config_dir_variable);
        std::filesystem::remove_all(dir);
    }
    void write(const std::string &file, const std::string &text) const {
        std::ofstream(dir / file) << text;
    }
};

TEST(unit_settings, units_are_found_by_name_in_the_configuration_directory) {
    config_directory config;
    config.write("lab-a.conf", "KEY=1101\nPORT=1061\nNAME_1=temperature\n");
    config.write("lab.b_2.conf", "KEY=1102\n");
    config.write("broken.conf", "KEY=1103\nSCALE_1=x\n");
    config.write("notes.txt", "KEY=1\n");
    config.write("bad name.conf", "KEY=1\n");
    config.write(".conf", "KEY=1\n");
    EXPECT_EQ(config_dir(), config.dir.string());
    EXPECT_EQ(list_units(), (std::vector<std::string>{"broken", "lab-a", "lab.b_2"}));

    unit_settings unit;
    std::string error;
    ASSERT_TRUE(load_unit("lab-a", unit, error)) << error;
    EXPECT_EQ(unit.name, "lab-a");
    EXPECT_EQ(unit.path, (config.dir / "lab-a.conf").string());
    EXPECT_EQ(unit.key, 1101);
    EXPECT_EQ(unit.channels[0].name, "temperature");

    EXPECT_FALSE(load_unit("broken", unit, error));
    EXPECT_EQ(error, (config.dir / "broken.conf").string() + ":2: SCALE_1=x: not a decimal number");
    EXPECT_FALSE(load_unit("missing", unit, error));
    EXPECT_EQ(error, "unit missing: " + (config.dir / "missing.conf").string() +
                         ": No such file or directory");
    for (const char *name : {"", "../etc/passwd", "a/b", "a b", "a=b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(load_unit(name, unit, error));
        EXPECT_NE(error.find("a unit's name has"), std::string::npos) << error;
    }
}

TEST(unit_settings, the_directory_defaults_to_etc_zeltad) {
    unsetenv(config_dir_variable);
    EXPECT_EQ(config_dir(), "/etc/zeltad");
    EXPECT_EQ(unit_settings_path("lab-a"), "/etc/zeltad/lab-a.conf");
    setenv(config_dir_variable, "", 1);
    EXPECT_EQ(config_dir(), "/etc/zeltad");
    unsetenv(config_dir_variable);
}

} // namespace
