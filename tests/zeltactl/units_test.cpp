// zeltactl by unit name: three zeltad on three zelta-sim, each described by
// its own settings file in a test configuration directory. The names find
// the right key and port, the channels' names, units and calibration show
// up in show and --json and at the end of watch's lines, -k and -p win over
// the file, and `zeltactl units` (and units --json) tells the state of each.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "client_block.h"
#include "support/daemon.h"
#include "support/json.h"

namespace {

constexpr int run_ms = 10000; // generous: the machine may be busy
// The arrays below are sized by this but list three values each, and so do keys and ports in the
// fixture. A higher count without more values would leave null names and zero keys.
constexpr int units = 3;

// Unit i's channel 1 holds 1000 * (i + 1) counts: at 12 bits with factor 1,
// 610, 1221 and 1831 mV. Its file says channel 1 is a pressure of
// (i + 1) bar per volt, 0.5 bar below zero at 0 V.
constexpr int32_t channel_1_mv[units] = {610, 1221, 1831};
// Kept in alphabetical order, because the listing sorts by name and the tests expect unit i in row
// i + 1. The dot in rig.3 checks that a name may contain one and still find its .conf file.
const char *const names[units] = {"lab-a", "lab-b", "rig.3"};
// An empty entry means that the settings file gets no DEVICE line, and units --json must then give
// null instead of a quoted string.
const char *const devices[units] = {"", "", "/dev/zelta/rig.3"}; // DEVICE, when set

// Channel 1 of unit i as the settings file gives it, as show writes it.
std::string pressure_text(int i) {
    char value[32];
    // Gives 0.11, 1.942 and 4.993 for the three units: for unit 1, 2 * 1221 / 1000 - 0.5. Six
    // significant digits without trailing zeros, so the text must match what zeltactl prints
    // character by character.
    std::snprintf(value, sizeof value, "%.6g", (i + 1) * channel_1_mv[i] / 1000.0 - 0.5);
    return value;
}

// Unit i's object in `zeltactl units --json`.
std::string unit_json(int i, int key, int port, const char *state) {
    const std::string device = *devices[i] ? std::string("\"") + devices[i] + "\"" : "null";
    // Built by hand as one exact string, so a test that compares it also fixes the order of the
    // members and the absence of spaces.
    return std::string("{\"unit\":\"") + names[i] + "\",\"key\":" + std::to_string(key) +
           ",\"port\":" + std::to_string(port) + ",\"host\":\"localhost\",\"device\":" + device +
           ",\"state\":\"" + state + "\"}";
}

// The output of `zeltactl units --json` is one JSON document, an array with
// one object per unit whose "state" is the last word of the text listing's row.
void expect_json_states(const std::string &json, const std::vector<std::string> &text_rows) {
    std::string error;
    const std::optional<json_value> parsed = parse_json(json, error);
    // A failed ASSERT here returns from this helper alone; the calling test goes on with its next
    // line.
    ASSERT_TRUE(parsed) << error << "\n" << json;
    ASSERT_EQ(parsed->type, json_value::kind::array) << json;
    ASSERT_EQ(parsed->items.size(), text_rows.size()) << json;
    for (size_t i = 0; i < text_rows.size(); ++i) {
        const json_value *state = parsed->items[i].find("state");
        ASSERT_NE(state, nullptr) << json;
        const std::string &row = text_rows[i];
        // The state is taken from after the row's last space, so it must stay the last column of
        // the text listing, with nothing behind it.
        EXPECT_EQ(state->text, row.substr(row.find_last_of(' ') + 1)) << row;
    }
}

// Real processes for every test: each unit has its own simulator, daemon, shared memory key and
// UDP port, so units cannot be confused with each other unless zeltactl picks the wrong settings.
// The files live in a directory of this fixture's own, which zeltactl_run passes on.
class three_units : public testing::Test {
  protected:
    sim_unit sims[units];
    child_process daemons[units];
    int keys[units] = {unique_key(), unique_key(), unique_key()};
    int ports[units] = {free_udp_port(), free_udp_port(), free_udp_port()};
    // Uses keys[0], so it has to stay declared after keys: members are initialised in the order of
    // their declaration.
    std::string config = temp_dir() + "/units-" + std::to_string(keys[0]);

    void SetUp() override {
        std::filesystem::create_directory(config);
        for (int i = 0; i < units; ++i) {
            // The stream is a temporary that closes at the end of this statement, so the file is
            // complete before anything reads it. Channel 1 gets a full calibration; channel 4 gets
            // just a name and keeps volts with scale 1.
            std::ofstream(config + "/" + names[i] + ".conf")
                << "# unit " << i + 1 << "\nKEY=" << keys[i] << "\nPORT=" << ports[i]
                << "\nNAME_1=\"tank pressure\"\nUNIT_1=bar\nSCALE_1=" << i + 1
                << "\nOFFSET_1=-0.5\nNAME_4=\"supply " << i + 1 << "\"\n"
                << (*devices[i] ? std::string("DEVICE=") + devices[i] + "\n" : "");
            // Channel 4's -2048 counts read as -1250 mV, at the same 0.61 mV per count that makes
            // 610 mV of 1000. It is the same for all units, so channel 1 and the names tell them
            // apart.
            ASSERT_TRUE(start_sim(sims[i], {"--channel", "1=const:" + std::to_string(1000 * (i + 1)),
                                            "--channel", "4=const:-2048", "--conversion-percent",
                                            "10"}));
            daemons[i] =
                start_daemon(sims[i], {"-r", "12", "-t", "S--S----", "-f", "1"}, keys[i], ports[i])
                    .process;
        }
        // A second loop, so that the daemons start up side by side and the waits overlap. The
        // block can be attached only once its daemon has created it, hence the polling.
        for (int i = 0; i < units; ++i) {
            shared_block *block = nullptr;
            ASSERT_TRUE(eventually([&] { return (block = ::attach_block(keys[i])) != nullptr; },
                                   run_ms));
            // The result is kept and checked after the detach, because a failing ASSERT returns at
            // once and would leave the block attached.
            const bool scanning = wait_for_scans(block, 3, run_ms);
            ::detach_block(block);
            ASSERT_TRUE(scanning) << read_file(daemons[i].out_path);
        }
    }
    // Runs even when SetUp failed half way, so some entries may never have been started. Each
    // daemon is stopped before the simulator it reads from, and its segment is removed last.
    void TearDown() override {
        for (int i = 0; i < units; ++i) {
            stop_program(daemons[i]);
            stop_sim(sims[i]);
            remove_segment(keys[i]);
        }
        std::filesystem::remove_all(config);
    }
    run_result zeltactl_run(const std::vector<std::string> &args,
                            std::vector<std::string> env = {}) {
        std::vector<std::string> line = {zeltactl()};
        line.insert(line.end(), args.begin(), args.end());
        // Added after the caller's own variables, so a test can set ZELTA_UNIT and still get this
        // fixture's directory.
        env.push_back("ZELTA_CONFIG_DIR=" + config);
        return run_program(line, env, run_ms);
    }
};

TEST_F(three_units, each_name_reaches_its_own_zeltad_with_its_channels) {
    for (int i = 0; i < units; ++i) {
        SCOPED_TRACE(names[i]);
        const auto shown = zeltactl_run({"show", names[i], "--json"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        // rfind with position 0 looks at the very start of the string alone, so this means that
        // the output begins with the unit's key.
        EXPECT_EQ(shown.out.rfind("{\"key\":" + std::to_string(keys[i]) + ",", 0), 0u);
        EXPECT_NE(shown.out.find("\"filtered_mv\":[" + std::to_string(channel_1_mv[i]) +
                                 ",0,0,-1250,"),
                  std::string::npos)
            << shown.out;
        EXPECT_NE(shown.out.find("\"state\":\"ok\""), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(std::string("\"unit\":\"") + names[i] + "\""), std::string::npos);
        // (i + 1) bar per volt, -0.5 bar at 0 V.
        const double bar = (i + 1) * channel_1_mv[i] / 1000.0 - 0.5;
        char value[32];
        std::snprintf(value, sizeof value, "%.6g", bar);
        // The text ends before the number, since JSON may print it with other digits than the text
        // view. The value itself is checked below in the text output.
        EXPECT_NE(shown.out.find("{\"channel\":1,\"name\":\"tank pressure\",\"unit\":\"bar\","
                                 "\"scale\":" +
                                 std::to_string(i + 1) + ",\"offset\":-0.5,\"value\":"),
                  std::string::npos)
            << shown.out;
        // Channel 2 has no settings and is not scanned, so it shows the defaults and a null value,
        // not the 0 that filtered_mv holds for it.
        EXPECT_NE(shown.out.find("{\"channel\":2,\"name\":\"channel 2\",\"unit\":\"V\",\"scale\":1,"
                                 "\"offset\":0,\"value\":null}"),
                  std::string::npos)
            << shown.out;

        // The same unit, now given with --unit instead of as a bare word. The rows are checked by
        // index, so a line added above the table shifts 11 (channel 1) and 14 (channel 4).
        const auto text = zeltactl_run({"show", "--unit", names[i]});
        ASSERT_EQ(text.status, 0) << text.err;
        const auto lines = lines_of(text.out);
        ASSERT_EQ(lines.size(), 19u) << text.out;
        EXPECT_EQ(lines[0], std::string("unit        ") + names[i] + " (" + config + "/" +
                                names[i] + ".conf)");
        EXPECT_NE(lines[11].find(std::string(value) + "  bar   tank pressure"), std::string::npos)
            << text.out;
        EXPECT_NE(lines[14].find("-1.25  V     supply " + std::to_string(i + 1)),
                  std::string::npos)
            << text.out;
    }
}

TEST_F(three_units, the_unit_comes_from_the_environment_and_options_win_over_the_file) {
    // No unit on the command line: the variable alone must lead to lab-b, which the daemon's
    // process number proves.
    const auto from_environment = zeltactl_run({"status", "--json"}, {"ZELTA_UNIT=lab-b"});
    ASSERT_EQ(from_environment.status, 0) << from_environment.err;
    EXPECT_NE(from_environment.out.find("\"pid\":" + std::to_string(daemons[1].pid) + ","),
              std::string::npos)
        << from_environment.out;

    // lab-a's file, but the key and port of unit 3: unit 3's values under lab-a's names.
    const auto overridden = zeltactl_run({"show", "lab-a", "--json", "-k", std::to_string(keys[2]),
                                          "-p", std::to_string(ports[2])});
    ASSERT_EQ(overridden.status, 0) << overridden.err;
    EXPECT_NE(overridden.out.find("\"filtered_mv\":[1831,"), std::string::npos) << overridden.out;
    EXPECT_NE(overridden.out.find("\"unit\":\"lab-a\""), std::string::npos);
    // 1 * 1.831 - 0.5 = 1.331: unit 3's voltage with lab-a's scale. With rig.3's own scale of 3 it
    // would be 4.993.
    EXPECT_NE(overridden.out.find("\"scale\":1,\"offset\":-0.5,\"value\":1.331}"),
              std::string::npos)
        << overridden.out;

    const auto current = zeltactl_run({"query", "rig.3", "current"});
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.out.substr(0, 8), " 1831.50");

    const auto missing = zeltactl_run({"show", "lab-z"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "zeltactl: unit lab-z: " + config + "/lab-z.conf: No such file or "
                                                               "directory\n");
    // Two units in one command are a usage error, status 2, apart from the status 1 of a unit
    // whose file cannot be read.
    const auto twice = zeltactl_run({"show", "lab-a", "--unit", "lab-b"});
    EXPECT_EQ(twice.status, 2);
}

TEST_F(three_units, units_lists_every_unit_with_its_state) {
    auto listed = zeltactl_run({"units"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 4u) << listed.out;
    EXPECT_EQ(lines[0].rfind("unit ", 0), 0u);
    for (int i = 0; i < units; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string &line = lines[static_cast<size_t>(i) + 1];
        EXPECT_EQ(line.rfind(names[i], 0), 0u) << listed.out;
        EXPECT_NE(line.find(std::to_string(keys[i])), std::string::npos);
        EXPECT_NE(line.find("localhost:" + std::to_string(ports[i])), std::string::npos);
        EXPECT_EQ(line.substr(line.size() - 2), "ok") << line;
    }

    // A file with another unit's port: that zeltad's reply names another key,
    // but this unit's block scans: unknown.
    std::ofstream(config + "/wrong-port.conf")
        << "KEY=" << keys[0] << "\nPORT=" << ports[1] << "\n";
    listed = zeltactl_run({"units"});
    lines = lines_of(listed.out);
    // The header, the three units and wrong-port, which sorts behind rig.3. Its file is removed
    // again below, so that the next listing has five lines for another reason.
    ASSERT_EQ(lines.size(), 5u) << listed.out;
    EXPECT_EQ(lines[4].rfind("wrong-port", 0), 0u);
    EXPECT_EQ(lines[4].substr(lines[4].size() - 7), "unknown") << lines[4];
    std::filesystem::remove(config + "/wrong-port.conf");

    // One stopped by its name, one broken file: down and invalid, and status 1.
    const auto stopped = zeltactl_run({"stop", "lab-b", "--wait"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    // Waits for the daemon's own exit, so that the listing below cannot meet it while it is still
    // shutting down.
    EXPECT_EQ(wait_program(daemons[1], run_ms), 0);
    std::ofstream(config + "/broken.conf") << "KEY=1\nNAME_9=nine\n";
    listed = zeltactl_run({"units"});
    EXPECT_EQ(listed.status, 1);
    lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 5u) << listed.out;
    // broken sorts first and moves the others down by one: lab-b is now row 3 and rig.3 row 4.
    EXPECT_EQ(lines[1].rfind("broken", 0), 0u);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 7), "invalid");
    EXPECT_EQ(lines[3].substr(lines[3].size() - 4), "down") << lines[3];
    EXPECT_EQ(lines[4].substr(lines[4].size() - 2), "ok");
    // The message names the file and its second line, where NAME_9 stands. The stopped unit adds
    // nothing to stderr, so being down is a state and not an error message.
    EXPECT_EQ(listed.err, "zeltactl: " + config + "/broken.conf:2: NAME_9=nine: channels are 1 to "
                                                  "8\n");

    const auto json = zeltactl_run({"units", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, listed.err);
    expect_json_states(json.out, {lines.begin() + 1, lines.end()});
    // The broken file's KEY=1 was readable, yet its key is null: an invalid file yields none of
    // its settings. A unit that is down keeps its key and port, since its file is still good.
    EXPECT_EQ(json.out, "[{\"unit\":\"broken\",\"key\":null,\"port\":null,\"host\":null,"
                        "\"device\":null,\"state\":\"invalid\"}," +
                            unit_json(0, keys[0], ports[0], "ok") + "," +
                            unit_json(1, keys[1], ports[1], "down") + "," +
                            unit_json(2, keys[2], ports[2], "ok") + "]\n");
}

TEST_F(three_units, units_json_gives_each_unit_its_settings_and_state) {
    const auto rows = lines_of(zeltactl_run({"units"}).out);
    ASSERT_EQ(rows.size(), 4u);
    const auto json = zeltactl_run({"units", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    // The header row is skipped, which leaves one text row per object in the same order.
    expect_json_states(json.out, {rows.begin() + 1, rows.end()});
    std::string expected = "[";
    for (int i = 0; i < units; ++i) {
        expected += (i > 0 ? "," : "") + unit_json(i, keys[i], ports[i], "ok");
    }
    EXPECT_EQ(json.out, expected + "]\n");
}

TEST_F(three_units, watch_lines_end_in_each_units_engineering_values) {
    for (int i = 0; i < units; ++i) {
        SCOPED_TRACE(names[i]);
        client_run watch{
            start_program({zeltactl(), "watch", names[i]}, {"ZELTA_CONFIG_DIR=" + config})};
        // Waits for the first line before the interrupt; sent sooner, it could end watch with no
        // output and leave nothing to compare.
        ASSERT_TRUE(eventually([&] { return !lines_of(read_file(watch.process.out_path)).empty(); },
                               run_ms))
            << read_file(watch.process.err_path);
        kill(watch.process.pid, SIGINT);
        EXPECT_EQ(wait_program(watch.process, run_ms), 0);
        const std::string line = lines_of(read_file(watch.process.out_path))[0];
        // scan_count, then the millivolts of channels 1 to 8 and the two configured channels.
        EXPECT_EQ(line.substr(line.find(' ')), " " + std::to_string(channel_1_mv[i]) +
                                                   " 0 0 -1250 0 0 0 0 1=" + pressure_text(i) +
                                                   " bar 4=-1.25 V");
    }
}

TEST(units_without_settings, units_json_is_an_empty_array_and_fails) {
    // The directory is named but not created, which must count as having no units. Standard output
    // still carries valid JSON, while the reason goes to stderr.
    const std::string empty = temp_dir() + "/no-units-" + std::to_string(unique_key());
    const auto json = run_program({zeltactl(), "units", "--json"}, {"ZELTA_CONFIG_DIR=" + empty});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "[]\n");
    EXPECT_EQ(json.err, "zeltactl: no unit is configured: no NAME.conf in " + empty + "\n");
}

} // namespace
