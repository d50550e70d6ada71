// A real Prometheus (Debian's /usr/bin/prometheus) scrapes zelta-exporter in
// front of three zeltad + zelta-sim pairs every second; its own query API
// must give back the simulators' values, a silenced unit, a stopped target.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sys/stat.h>

#include "exporter/exporter_support.h"
#include "support/json.h"
#include "support/requires.h"

namespace {

// The value stays the text that Prometheus sent. The tests compare most values as strings, so the
// way a number is printed counts as well.
struct prometheus_sample {
    std::map<std::string, std::string> labels;
    std::string value;
};

// Takes the inside of a JSON labels object, such as "target":"a","channel":"1", and gives target=a
// and channel=1. The pattern ends a value at the next quote, so it relies on values without
// escaped quotes; an empty value is kept.
std::map<std::string, std::string> parse_labels(const std::string &text) {
    std::map<std::string, std::string> labels;
    static const std::regex label("\"([^\"]+)\":\"([^\"]*)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) {
        labels[(*it)[1]] = (*it)[2];
    }
    return labels;
}

// Percent-encodes everything but letters, digits and three marks, so that a PromQL expression
// survives as one query parameter: { becomes %7B, and a + is not read as a space.
std::string url_encoded(const std::string &text) {
    std::string out;
    for (char c : text) {
        // isalnum() is undefined for negative values, which a plain char may hold. The cast below
        // likewise keeps such a byte to two hex digits, the most that hex[4] has room for beside
        // the percent sign and the final zero.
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

// types has one character per channel, with a dash for an inactive one, and signals must list just
// the channels without a dash: "S-S-S-S-" goes with 1, 3, 5 and 7. The expected series are built
// from signals, so a mismatch would fail the comparison.
struct pair_setup {
    const char *name;
    int resolution;
    const char *types;
    std::vector<channel_signal> signals; // the active channels
};

// The order matters: pairs[i] is run by units[i], and the tests reach b as units[1] and c as
// units[2]. The counts used below, 14 channels in all and 8 on a, come from this table as well.
const pair_setup pairs[] = {
    {"a",
     12,
     "SSSSSSSS",
     {{1, 4095}, {2, -2048}, {3, 100}, {4, -1}, {5, 1}, {6, 2047}, {7, -4095}, {8, 3000}}},
    {"b", 8, "S-S-S-S-", {{1, 1}, {3, 100}, {5, 128}, {7, -255}}},
    {"c", 16, "---SS---", {{4, 1000}, {5, -32767}}},
};

// Builds a chain in which each stage needs the one before it: the pairs give the exporter its
// targets, and the exporter's address goes into Prometheus's configuration. The tests then disturb
// one end of the chain and read the effect at the other through query() and alerts().
class exporter_prometheus : public testing::Test {
  protected:
    void SetUp() override {
        if (!have_program(prometheus_bin, "prometheus")) {
            return;
        }
        std::vector<std::string> exporter_options;
        for (size_t i = 0; i < std::size(pairs); ++i) {
            std::vector<std::string> sim{"--instant"};
            // Every signal becomes one option pair, for example --channel 1=const:4095, a constant
            // count that the test can turn into volts itself.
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

    // GoogleTest runs this also after a SetUp() that ended early, so some of these programs may
    // never have been started. The order is the reverse of the start: Prometheus, which scrapes,
    // goes first and the units last.
    void TearDown() override {
        stop_program(prometheus);
        stop_exporter(exporter);
        for (daemon_pair &unit : units) {
            stop_pair(unit);
        }
    }

    // Writes a configuration that scrapes the exporter each second and loads the rules file, then
    // starts the server on a free port. The directory has a unique name, so each run begins with
    // an empty database and cannot find series of an earlier one.
    void start_prometheus() {
        const std::string dir = temp_dir() + "/prometheus-" + std::to_string(unique_key());
        mkdir(dir.c_str(), 0755);
        const std::string config = dir + "/prometheus.yml";
        // The rules are evaluated every second too, which lets the alert tests wait for seconds
        // rather than minutes. The job name lab-exporters turns up again as a label of the
        // ZeltaExporterDown alert.
        std::ofstream(config) << "global:\n"
                                 "  scrape_interval: 1s\n"
                                 "  evaluation_interval: 1s\n"
                                 "rule_files: ['"
                              << ZELTA_RULES_FILE
                              << "']\n"
                                 "scrape_configs:\n"
                                 "  - job_name: lab-exporters\n"
                                 "    static_configs:\n"
                                 "      - targets: ['"
                              << exporter.address << "']\n";
        // A server that became ready keeps its positive pid, which ends the loop. Each further
        // attempt asks for another port, because free_tcp_port() can only say that a port was free
        // at that moment.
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
        // Picks the samples out of the reply by pattern, without a full JSON parse: each has the
        // form {"metric":{labels},"value":[time,"value"]}. An error reply has no such object and
        // therefore reads like an empty vector, so a test for emptiness needs another query that
        // does give data.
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
        // Holds one value per target, so where an expression gives several series of a target, the
        // last one wins. Callers that care about the value select a single series, as with
        // state="ok". A sample without a target label is filed under the empty string.
        std::map<std::string, std::string> values;
        for (const prometheus_sample &s : query(expr)) {
            values[s.labels.count("target") ? s.labels.at("target") : ""] = s.value;
        }
        return values;
    }

    std::string alerts() { return http_get(address, "/api/v1/alerts").body; }

    // An alert of that name, pending or firing, with label = value.
    bool alert_raised(const std::string &name, const std::string &label, const std::string &value) {
        static const std::regex alert("\"labels\":\\{([^}]*)\\}");
        const std::string text = alerts();
        for (std::sregex_iterator it(text.begin(), text.end(), alert), end; it != end; ++it) {
            auto labels = parse_labels((*it)[1]);
            // A missing label reads as an empty string here, so it does not match the names and
            // values that the tests ask for.
            if (labels["alertname"] == name && labels[label] == value) {
                return true;
            }
        }
        return false;
    }

    const std::string prometheus_bin = "/usr/bin/prometheus";
    daemon_pair units[3];
    exporter_run exporter;
    child_process prometheus;
    // Where Prometheus listens, to which the queries go. The exporter's own address is in
    // exporter.address.
    std::string address;
};

// Volts as Prometheus prints a float: 2.5, -0.005, 0, 1.831.
std::string prometheus_volts(int mv) {
    // %g drops trailing zeros, so 2500 mV gives 2.5, and 15 digits hide the binary rounding of the
    // division. The smallest step, 1 mV, is 0.001 and thus above the 0.0001 below which %g would
    // change to an exponent.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", mv / 1000.0);
    return text;
}

// Builds the full set of series from the pairs table, with keys such as b/3/raw, and waits until
// Prometheus shows that very set. Comparing whole maps makes a series of an inactive channel fail
// the test just as a missing or wrong one does: 14 channels in two forms give 28 entries.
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
            // Each try starts afresh. Otherwise a series seen once would stay in the map after
            // Prometheus had dropped it.
            seen.clear();
            for (const char *value : {"filtered", "raw"}) {
                for (const prometheus_sample &s :
                     query(std::string("zelta_channel_") + value + "_volts")) {
                    auto labels = s.labels;
                    seen[labels["target"] + "/" + labels["channel"] + "/" + value] = s.value;
                }
            }
            return seen == expected;
        },
        30000);
    EXPECT_TRUE(all_there) << testing::PrintToString(seen) << "\nexpected "
                           << testing::PrintToString(expected);
    const std::map<std::string, std::string> all_up = {{"a", "1"}, {"b", "1"}, {"c", "1"}};
    EXPECT_EQ(by_target("zelta_up"), all_up);
    EXPECT_EQ(by_target("zelta_unit_state{state=\"ok\"}"), all_up);
    // Volts in the channel's own unit, named: the settings' defaults here.
    EXPECT_EQ(query("count(zelta_channel_value)").at(0).value, "14") << "8 + 4 + 2 active";
    // Channel 1 is active on a and b but not on c, hence 2. count() over no series gives no sample
    // instead of 0, and at(0) then throws, which fails the test.
    EXPECT_EQ(query("count(zelta_channel_info{unit=\"V\",name=\"channel 1\",channel=\"1\"})")
                  .at(0)
                  .value,
              "2") << "a and b";
    // Every last reading within the last seconds, on Prometheus's clock.
    const auto ages = query("time() - zelta_channel_last_reading_timestamp_seconds");
    // Checked before the loop, which would pass without a single comparison if the vector were
    // empty.
    ASSERT_EQ(ages.size(), 14u);
    for (const prometheus_sample &age : ages) {
        // The absolute value allows for a reading stamped slightly ahead of the time at which the
        // query is evaluated.
        EXPECT_LT(std::fabs(std::stod(age.value)), 5.0) << testing::PrintToString(age.labels);
    }
    // by_target() folds the channels of a unit into one entry, so 3 means that each unit has a
    // channel that is not stale.
    EXPECT_EQ(by_target("zelta_channel_stale == 0").size(), 3u);

    // Each target's line, resolution and zeltad's version; the exporter's own build.
    for (size_t i = 0; i < std::size(pairs); ++i) {
        SCOPED_TRACE(pairs[i].name);
        const auto info =
            query(std::string("zelta_target_info{target=\"") + pairs[i].name + "\"}");
        ASSERT_EQ(info.size(), 1u);
        // device must be the link that this unit's own simulator offers, which shows that the
        // exporter did not mix up the targets.
        EXPECT_EQ(info[0].labels.at("device"), units[i].sim.link);
        EXPECT_EQ(info[0].labels.at("resolution"), std::to_string(pairs[i].resolution));
        EXPECT_EQ(info[0].labels.at("version"), "1.0") << "zeltad's version reply";
        EXPECT_EQ(info[0].value, "1");
    }
    const auto build = query("zelta_build_info");
    ASSERT_EQ(build.size(), 1u);
    // This version is the one the exporter was built with; the one above came from zeltad over its
    // status.
    EXPECT_EQ(build[0].labels.at("version"), ZELTA_VERSION);
}

// Silences only the simulator of b and leaves its zeltad running. The unit must then read as
// silent, not down: zelta_up stays 1 while the time of the last reading stands still and its age
// grows.
TEST_F(exporter_prometheus, a_silenced_unit_shows_silent_with_a_rising_age_and_raises_its_alert) {
    // All three targets must have been scraped before the fault, so that what follows is a change
    // of state and not a slow start.
    ASSERT_TRUE(eventually([&] { return by_target("zelta_up").size() == 3; }, 30000));
    ASSERT_EQ(sim_control(units[1].sim, "fault silent").substr(0, 2), "ok");

    const std::string silent = "zelta_unit_state{state=\"silent\"}";
    EXPECT_TRUE(eventually([&] { return by_target(silent)["b"] == "1"; }, 20000))
        << testing::PrintToString(by_target(silent));
    // The age of channel 1 of b in PromQL; -1 while Prometheus has none (a
    // scrape that fell into one of zeltad's pauses in a recovery, on a
    // loaded machine).
    auto age = [&] {
        // by_target() returns a temporary map, and its [] gives an empty string when b has no such
        // series at the moment.
        const std::string text = by_target(
            "time() - zelta_channel_last_reading_timestamp_seconds{target=\"b\",channel=\"1\"}")["b"];
        return text.empty() ? -1.0 : std::stod(text);
    };
    double first = -1;
    // Only a real age may become the starting point. With the -1 of a missing sample, the next
    // check would already be met by an age of 1 second.
    ASSERT_TRUE(eventually([&] { return (first = age()) >= 0; }, 10000));
    EXPECT_TRUE(eventually([&] { return age() >= first + 2.0; }, 20000))
        << "the age stands at " << age() << " after " << first;
    EXPECT_TRUE(eventually([&] { return by_target("zelta_up")["b"] == "1"; }, 10000))
        << "zeltad itself still answers";
    EXPECT_TRUE(eventually(
        [&] { return by_target("zelta_channel_stale{target=\"b\",channel=\"1\"}")["b"] == "1"; },
        10000));
    // The other units still export the silent series, at 0. An empty string would mean that the
    // series itself is gone.
    EXPECT_EQ(by_target(silent)["a"], "0");
    EXPECT_EQ(by_target(silent)["c"], "0");

    static const std::regex alert("\"labels\":\\{([^}]*)\\}");
    bool raised = false;
    // The result is left unused because raised carries it. It is only ever set, never cleared, so
    // a later alert in the list that does not match cannot undo an earlier hit.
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

// Ends two units in two ways, c in order and b by SIGKILL, and expects the same from both:
// zelta_up stays as a series and falls to 0, while the series with readings disappear.
TEST_F(exporter_prometheus, a_stopped_target_is_down_and_keeps_no_values) {
    // The series must exist first; otherwise their absence further down would prove nothing.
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
            // All five must be empty in the same try. PromQL anchors its patterns at both ends, so
            // b|c matches these two names and nothing longer.
            return query("zelta_channel_filtered_volts{target=~\"b|c\"}").empty() &&
                   query("zelta_channel_raw_volts{target=~\"b|c\"}").empty() &&
                   query("zelta_channel_last_reading_timestamp_seconds{target=~\"b|c\"}")
                       .empty() &&
                   query("zelta_target_info{target=~\"b|c\"}").empty() &&
                   query("zelta_scans_total{target=~\"b|c\"}").empty();
        },
        10000))
        << "no value of a stopped target stands as if fresh";
    // The unit that still runs keeps its eight channels, which also shows that the empty results
    // above do not come from failing queries.
    EXPECT_EQ(query("zelta_channel_filtered_volts{target=\"a\"}").size(), 8u);

    // The exporter itself gone: its scrape fails, and the rule knows it by
    // the zelta_build_info it served, whatever its job is called.
    stop_exporter(exporter);
    EXPECT_TRUE(eventually([&] { return alert_raised("ZeltaExporterDown", "job", "lab-exporters"); },
                           20000))
        << alerts();
}

// The shipped Grafana dashboard, as Grafana would provision it from a file:
// one row per target (repeated), state and staleness panels, a panel per
// channel (repeated), the data source a variable. Each of its queries, with
// the variables as Grafana fills them for one unit and one channel, must give
// data from this Prometheus.
TEST_F(exporter_prometheus, every_query_of_the_grafana_dashboard_gives_data) {
    std::ifstream file(ZELTA_DASHBOARD_FILE);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string error;
    const std::optional<json_value> dashboard = parse_json(text, error);
    ASSERT_TRUE(dashboard) << error;
    ASSERT_NE(dashboard->find("uid"), nullptr) << "provisioned dashboards keep their uid";
    // Either form will do, no id at all or an id of null.
    EXPECT_FALSE(dashboard->find("id") != nullptr &&
                 dashboard->find("id")->type != json_value::kind::null)
        << "no database id in a file to provision";
    EXPECT_EQ(dashboard->find("__inputs"), nullptr) << "import-only inputs do not provision";

    // Variables: the data source, then label_values() queries.
    std::map<std::string, std::string> chosen = {{"instance", ".*"}, {"target", "a"},
                                                 {"channel", "1"}};
    // Puts the chosen values in place of $name and ${name}, as the braces are optional in the
    // pattern: target="$target" becomes target="a". instance becomes .* so that a regex matcher
    // accepts any exporter address.
    auto fill = [&](std::string expr) {
        for (const auto &[name, value] : chosen) {
            expr = std::regex_replace(expr, std::regex("\\$\\{?" + name + "\\}?"), value);
        }
        return expr;
    };
    // Gathers the expressions of the variables and of the panels, which are then all run in the
    // same loop.
    std::vector<std::string> queries;
    bool has_datasource_variable = false;
    for (const json_value &v : dashboard->find("templating")->find("list")->items) {
        const std::string type = v.find("type")->text;
        if (type == "datasource") {
            has_datasource_variable = v.find("query")->text == "prometheus";
            // A data source variable names a kind of source and has no series to ask for.
            continue;
        }
        // The first group is greedy and runs up to the last comma, so commas within a selector
        // stay in it: label_values(m{x="1",y="2"}, target) gives m{x="1",y="2"}.
        static const std::regex label_values(R"(^label_values\((.*), *([a-z_]+)\)$)");
        std::smatch m;
        const std::string definition = v.find("definition")->text;
        ASSERT_TRUE(std::regex_match(definition, m, label_values)) << definition;
        queries.push_back(m[1]);
    }
    EXPECT_TRUE(has_datasource_variable);

    // Panels: a repeated row per target, state and staleness, a repeated panel per channel.
    bool row_per_target = false, panel_per_channel = false, state = false, staleness = false;
    // The four flags are gathered over all panels, so the order of these panels does not matter to
    // them. Rows are only checked for their repeat, and the loop moves on before it looks for a
    // data source or queries.
    for (const json_value &panel : dashboard->find("panels")->items) {
        const std::string type = panel.find("type")->text;
        const json_value *repeat = panel.find("repeat");
        const std::string title = panel.find("title")->text;
        if (type == "row") {
            row_per_target = row_per_target || (repeat != nullptr && repeat->text == "target");
            continue;
        }
        EXPECT_EQ(panel.find("datasource")->find("uid")->text, "${datasource}") << title;
        panel_per_channel = panel_per_channel || (repeat != nullptr && repeat->text == "channel");
        state = state || title == "State";
        staleness = staleness || title == "Stale channels";
        for (const json_value &target : panel.find("targets")->items) {
            queries.push_back(target.find("expr")->text);
        }
    }
    EXPECT_TRUE(row_per_target && panel_per_channel && state && staleness);
    // A lower bound, so that the loop below cannot pass merely because few or no expressions were
    // found.
    ASSERT_GE(queries.size(), 7u);

    for (const std::string &expr : queries) {
        SCOPED_TRACE(fill(expr));
        EXPECT_TRUE(eventually([&] { return !query(fill(expr)).empty(); }, 30000))
            << http_get(address, "/api/v1/query?query=" + url_encoded(fill(expr))).body;
    }
    // The state panel says the unit's state word.
    const auto words = query(fill(dashboard->find("panels")->items.at(1).find("targets")->items.at(0)
                                      .find("expr")->text));
    // The query before this takes the second entry of the panels list and its first target, so the
    // state panel has to keep that place in the file. It must give a single sample, the state that
    // holds, with the word in the state label.
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].labels.at("state"), "ok");
}

} // namespace
