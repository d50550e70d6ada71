// A real Prometheus (Debian's /usr/bin/prometheus) scrapes zelta-exporter in
// front of three zeltad + zelta-sim pairs every second; its own query API
// must give back the simulators' values, a silenced unit, a stopped target.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "exporter/exporter_support.h"
#include "support/requires.h"

namespace {

struct prometheus_sample {
    std::map<std::string, std::string> labels;
    std::string value;
};

std::map<std::string, std::string> parse_labels(const std::string &text) {
    std::map<std::string, std::string> labels;
    static const std::regex label("\"([^\"]+)\":\"([^\"]*)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) {
        labels[(*it)[1]] = (*it)[2];
    }
    return labels;
}

std::string url_encoded(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

// One channel: its value in a signal, the millivolts zeltad publishes for it.
struct channel_signal {
    int channel; // 1..8
    int count;
};

struct pair_setup {
    const char *name;
    int resolution;
    const char *types;
    std::vector<channel_signal> signals; // the active channels
};

const pair_setup pairs[] = {
    {"a",
     12,
     "SSSSSSSS",
     {{1, 4095}, {2, -2048}, {3, 100}, {4, -1}, {5, 1}, {6, 2047}, {7, -4095}, {8, 3000}}},
    {"b", 8, "S-S-S-S-", {{1, 1}, {3, 100}, {5, 128}, {7, -255}}},
    {"c", 16, "---SS---", {{4, 1000}, {5, -32767}}},
};

class exporter_prometheus : public testing::Test {
  protected:
    void SetUp() override {
        if (!have_program(prometheus_bin, "prometheus")) {
            return;
        }
        std::vector<std::string> exporter_options;
        for (size_t i = 0; i < std::size(pairs); ++i) {
            std::vector<std::string> sim{"--instant"};
            for (const channel_signal &s : pairs[i].signals) {
                sim.push_back("--channel");
                sim.push_back(std::to_string(s.channel) + "=const:" + std::to_string(s.count));
            }
            std::string why;
            ASSERT_TRUE(
                start_pair(units[i], pairs[i].name, sim,
                           {"-r", std::to_string(pairs[i].resolution), "-t", pairs[i].types}, why))
                << why;
            exporter_options.push_back("--target");
            exporter_options.push_back(target_option(units[i]));
        }
        exporter = start_exporter(exporter_options);
        ASSERT_FALSE(exporter.address.empty()) << read_file(exporter.process.err_path);
        start_prometheus();
    }

    void TearDown() override {
        stop_program(prometheus);
        stop_exporter(exporter);
        for (daemon_pair &unit : units) {
            stop_pair(unit);
        }
    }

    void start_prometheus() {
        const std::string dir = temp_dir() + "/prometheus-" + std::to_string(unique_key());
        mkdir(dir.c_str(), 0755);
        const std::string config = dir + "/prometheus.yml";
        std::ofstream(config) << "global:\n"
                                 "  scrape_interval: 1s\n"
                                 "  evaluation_interval: 1s\n"
                                 "rule_files: ['"
                              << ZELTA_RULES_FILE
                              << "']\n"
                                 "scrape_configs:\n"
                                 "  - job_name: zelta\n"
                                 "    static_configs:\n"
                                 "      - targets: ['"
                              << exporter.address << "']\n";
        for (int attempt = 0; attempt < 3 && prometheus.pid < 0; ++attempt) {
            address = "127.0.0.1:" + std::to_string(free_tcp_port());
            prometheus = start_program({prometheus_bin, "--config.file=" + config,
                                        "--storage.tsdb.path=" + dir + "/data",
                                        "--web.listen-address=" + address, "--log.level=warn"});
            if (!eventually([&] { return http_get(address, "/-/ready", 1000).status == 200; },
                            20000)) {
                stop_program(prometheus); // the port may have been taken meanwhile
            }
        }
        ASSERT_GT(prometheus.pid, 0) << read_file(prometheus.err_path);
    }

    // The instant vector of expr, as Prometheus gives it now.
    std::vector<prometheus_sample> query(const std::string &expr) {
        const http_reply reply = http_get(address, "/api/v1/query?query=" + url_encoded(expr));
        std::vector<prometheus_sample> samples;
        static const std::regex result(
            "\\{\"metric\":\\{([^}]*)\\},\"value\":\\[[0-9.e+]+,\"([^\"]*)\"\\]\\}");
        for (std::sregex_iterator it(reply.body.begin(), reply.body.end(), result), end; it != end;
             ++it) {
            samples.push_back({parse_labels((*it)[1]), (*it)[2]});
        }
        return samples;
    }

    // target -> value of expr for each target that has one.
    std::map<std::string, std::string> by_target(const std::string &expr) {
        std::map<std::string, std::string> values;
        for (const prometheus_sample &s : query(expr)) {
            values[s.labels.count("target") ? s.labels.at("target") : ""] = s.value;
        }
        return values;
    }

    std::string alerts() { return http_get(address, "/api/v1/alerts").body; }

    const std::string prometheus_bin = "/usr/bin/prometheus";
    daemon_pair units[3];
    exporter_run exporter;
    child_process prometheus;
    std::string address;
};

// Volts as Prometheus prints a float: 2.5, -0.005, 0, 1.831.
std::string prometheus_volts(int mv) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", mv / 1000.0);
    return text;
}

TEST_F(exporter_prometheus, every_target_shows_its_simulators_values_on_its_active_channels_only) {
    // target/channel/value -> volts as Prometheus prints them
    std::map<std::string, std::string> expected;
    for (const pair_setup &p : pairs) {
        for (const channel_signal &s : p.signals) {
            const std::string volts = prometheus_volts(millivolts(s.count, p.resolution));
            for (const char *value : {"filtered", "raw"}) {
                expected[std::string(p.name) + "/" + std::to_string(s.channel) + "/" + value] =
                    volts;
            }
        }
    }
    std::map<std::string, std::string> seen;
    const bool all_there = eventually(
        [&] {
            seen.clear();
            for (const prometheus_sample &s : query("zelta_channel_volts")) {
                auto labels = s.labels;
                seen[labels["target"] + "/" + labels["channel"] + "/" + labels["value"]] = s.value;
            }
            return seen == expected;
        },
        30000);
    EXPECT_TRUE(all_there) << testing::PrintToString(seen) << "\nexpected "
                           << testing::PrintToString(expected);
    const std::map<std::string, std::string> all_up = {{"a", "1"}, {"b", "1"}, {"c", "1"}};
    EXPECT_EQ(by_target("zelta_up"), all_up);
    EXPECT_EQ(by_target("zelta_unit_state{state=\"ok\"}"), all_up);
    const auto ages = query("count(zelta_channel_age_seconds)");
    ASSERT_EQ(ages.size(), 1u);
    EXPECT_EQ(ages[0].value, "14") << "8 + 4 + 2 active";
}

TEST_F(exporter_prometheus, a_silenced_unit_shows_silent_with_a_rising_age_and_raises_its_alert) {
    ASSERT_TRUE(eventually([&] { return by_target("zelta_up").size() == 3; }, 30000));
    ASSERT_EQ(sim_control(units[1].sim, "fault silent").substr(0, 2), "ok");

    const std::string silent = "zelta_unit_state{state=\"silent\"}";
    EXPECT_TRUE(eventually([&] { return by_target(silent)["b"] == "1"; }, 20000))
        << testing::PrintToString(by_target(silent));
    // The age of channel 1 of b; -1 while Prometheus has none (a scrape that
    // fell into one of zeltad's pauses in a recovery, on a loaded machine).
    auto age = [&] {
        const std::string text =
            by_target("zelta_channel_age_seconds{target=\"b\",channel=\"1\"}")["b"];
        return text.empty() ? -1.0 : std::stod(text);
    };
    double first = -1;
    ASSERT_TRUE(eventually([&] { return (first = age()) >= 0; }, 10000));
    EXPECT_TRUE(eventually([&] { return age() >= first + 2.0; }, 20000))
        << "the age stands at " << age() << " after " << first;
    EXPECT_TRUE(eventually([&] { return by_target("zelta_up")["b"] == "1"; }, 10000))
        << "zeltad itself still answers";
    EXPECT_EQ(by_target(silent)["a"], "0");
    EXPECT_EQ(by_target(silent)["c"], "0");

    static const std::regex alert("\"labels\":\\{([^}]*)\\}");
    bool raised = false;
    eventually(
        [&] {
            const std::string text = alerts();
            for (std::sregex_iterator it(text.begin(), text.end(), alert), end; it != end; ++it) {
                auto labels = parse_labels((*it)[1]);
                raised =
                    raised || (labels["alertname"] == "ZeltaUnitSilent" && labels["target"] == "b");
            }
            return raised;
        },
        10000);
    EXPECT_TRUE(raised) << alerts();
}

TEST_F(exporter_prometheus, a_stopped_target_is_down_and_keeps_no_values) {
    ASSERT_TRUE(eventually([&] { return by_target("zelta_up").size() == 3; }, 30000));
    store_word(units[2].block->running, 0); // an orderly stop: running stays 0
    ASSERT_EQ(wait_program(units[2].zeltad.process, 10000), 0);
    kill(units[1].zeltad.process.pid, SIGKILL); // killed: running stays 1, nothing answers
    ASSERT_NE(wait_program(units[1].zeltad.process, 10000), -1);

    const std::map<std::string, std::string> expected = {{"a", "1"}, {"b", "0"}, {"c", "0"}};
    EXPECT_TRUE(eventually([&] { return by_target("zelta_up") == expected; }, 20000))
        << testing::PrintToString(by_target("zelta_up"));
    EXPECT_TRUE(eventually(
        [&] {
            return query("zelta_channel_volts{target=~\"b|c\"}").empty() &&
                   query("zelta_channel_age_seconds{target=~\"b|c\"}").empty() &&
                   query("zelta_scans_total{target=~\"b|c\"}").empty();
        },
        10000))
        << "no value of a stopped target stands as if fresh";
    EXPECT_EQ(query("zelta_channel_volts{target=\"a\"}").size(), 16u);
}

} // namespace
