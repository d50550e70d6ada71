// zelta-mqtt end to end against the real servers: Debian's mosquitto on a
// loopback port, zeltad on zelta-sim with constant signals, the bridge, and
// a subscriber of the test's own that checks what arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "mqtt/broker_process.h"
#include "support/daemon.h"
#include "support/status_flood.h"
#include "support/json.h"
#include "support/hosts.h"
#include "support/requires.h"

namespace {

// SetUp checks this full path with have_program, because /usr/sbin is usually not on an ordinary
// user's PATH on Debian.
constexpr const char mosquitto_path[] = "/usr/sbin/mosquitto";

// One entry of a scan payload's "channels" list. parse_scan fills it by position, so the order of
// the fields must stay channel, filtered_mv, raw_mv, age_ms, stale; swapping two of the longs
// would still compile and mix up the readings. The entry's name, unit and value are matched by the
// pattern but not kept.
struct scan_channel {
    int channel = 0;
    long filtered_mv = 0, raw_mv = 0, age_ms = 0;
    bool stale = false;
};

// A parsed scan payload. well_formed starts false and is set only at the very end of parse_scan,
// so the other fields count only when it is true: after a fault in the channel list the head and
// the first channels may already be filled in.
struct scan_message {
    bool well_formed = false;
    long long scan_count = 0;
    std::string time, state;
    long stale_ms = 0;
    std::vector<scan_channel> channels;
};

// Works in two steps, because one regex cannot capture a repeated group entry by entry: the first
// pattern checks the whole message and cuts out the inside of the list, the second walks over the
// list one object at a time.
scan_message parse_scan(const std::string &payload) {
    // Static, so each pattern is compiled once although scans() parses the same payloads again on
    // every poll. The keys, their order and the spacing are fixed: a new key in the bridge's scan
    // payload makes every message ill-formed until this pattern knows it.
    static const std::regex whole(
        R"re(^\{"scan_count":(-?\d+),"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)",)re"
        R"re("state":"(ok|silent|unplugged|late|unknown)","stale_ms":(\d+|null),"channels":\[(.*)\]\}$)re");
    // The last group takes the comma after an entry or the end of the list, so the length of a
    // match covers the separator too and the next entry must begin exactly where this one ended.
    static const std::regex channel(
        R"re(\{"channel":([1-8]),"name":"[^"]*","unit":"[^"]*","value":[-0-9.e+]+,)re"
        R"re("filtered_mv":(-?\d+),"raw_mv":(-?\d+),"age_ms":(\d+),)re"
        R"re("stale":(true|false)\}(,|$))re");
    scan_message s;
    std::smatch m;
    if (!std::regex_match(payload, m, whole)) {
        return s;
    }
    s.scan_count = std::stoll(m[1]);
    s.time = m[2];
    s.state = m[3];
    // A null limit becomes -1, which no message can hold as a number because the pattern allows
    // digits only. A check such as stale_ms >= 1000 therefore fails for null as well.
    s.stale_ms = m[4] == "null" ? -1 : std::stol(m[4]);
    // A named copy, since the iterators below point into it and need it to live as long as the
    // loop.
    const std::string list = m[5];
    size_t consumed = 0;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), channel);
         it != std::sregex_iterator(); ++it) {
        const std::smatch &c = *it;
        // The iterator searches, so it would silently skip text between two entries. If the first
        // entry with its comma is 120 characters long, the next must start at 120; one stray
        // character puts it at 121 and the message is given up as ill-formed.
        if (c.position(0) != static_cast<long>(consumed)) {
            return s;
        }
        consumed += static_cast<size_t>(c.length(0));
        s.channels.push_back(
            {std::stoi(c[1]), std::stol(c[2]), std::stol(c[3]), std::stol(c[4]), c[5] == "true"});
    }
    // Catches text left over after the last entry. An empty list passes, as 0 == 0: the scans of a
    // target in state "unknown" carry no channels and are still well formed.
    s.well_formed = consumed == list.size();
    return s;
}

// All that belongs to one simulated unit: the simulator, the zeltad scanning it, the key of its
// shared segment, its UDP port, and this process's own mapping of the block. The fixture owns
// these and TearDown releases them, whether or not anything was ever started on them.
struct unit_run {
    sim_unit sim;
    daemon_run zeltad;
    int key = 0;
    int port = 0;
    // Null until start_zeltad has attached the segment, and null again if attaching times out.
    // Tests write to it directly to stop zeltad through its running word.
    shared_block *block = nullptr;
};

// The usual order in a test is broker, unit, subscriber, bridge. The broker comes first because
// subscribe and start_bridge read its port; the subscriber comes before the bridge because scans
// are not retained and would otherwise be missed. The waiting helpers poll what a subscriber has
// collected so far, and many checks take an index into that list to tell new messages from old
// ones.
class mqtt_bridge_test : public testing::Test {
  protected:
    void SetUp() override {
        if (!have_program(mosquitto_path, "mosquitto") ||
            !have_program("/usr/bin/openssl", "openssl")) {
            return;
        }
        // The process id keeps test programs running side by side apart, and the counter does the
        // same for the tests within one process: zelta-test/4711-0, then zelta-test/4711-1.
        static int counter = 0;
        prefix = "zelta-test/" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    // Also runs after an ASSERT has left a test early, so nothing here depends on how far the test
    // got. The clients go before the servers they talk to and the broker goes last; within a unit
    // zeltad stops before its simulator, and the block is detached before its segment is removed.
    void TearDown() override {
        stop_program(bridge);
        for (test_subscriber &s : subscribers) {
            s.stop();
        }
        for (auto &u : units) {
            stop_program(u->zeltad.process);
            stop_sim(u->sim);
            detach_block(u->block);
            remove_segment(u->key);
        }
        stop_broker(broker);
    }

    // An ASSERT needs a function returning void and leaves only this helper: the test that called
    // it carries on with the failure recorded.
    void start_broker_with(const broker_config &config = {}) {
        ASSERT_TRUE(start_broker(broker, config)) << broker_log(broker);
    }

    // A unit's key and port, before anything runs on them.
    unit_run &plan_unit() {
        // Only reserves names, so a test can point the bridge at a unit that does not exist yet
        // and start it later with start_sim and start_zeltad.
        auto u = std::make_unique<unit_run>();
        u->key = unique_key();
        u->port = free_udp_port();
        units.push_back(std::move(u));
        return *units.back();
    }

    // A zelta-sim with these signals and a zeltad scanning it at 8 bits.
    unit_run &start_unit(const std::vector<std::string> &signals, const std::string &types) {
        // EXPECT instead of ASSERT here, because the function returns a reference and an ASSERT
        // would need a void one.
        unit_run &u = plan_unit();
        EXPECT_TRUE(start_sim(u.sim, signals)) << read_file(u.sim.process.err_path);
        start_zeltad(u, types);
        return u;
    }

    // Serves the first start and a restart alike. For a restart the caller has waited for the old
    // zeltad to exit and removed its segment; otherwise the attach below could find the old block.
    // types has one character per channel, so "S-S-----" makes channels 1 and 3 active.
    void start_zeltad(unit_run &u, const std::string &types, const std::string &resolution = "8") {
        // On a restart this still maps the removed segment, whose counters no longer move; waiting
        // for scans on it would time out.
        detach_block(u.block);
        u.block = nullptr;
        u.zeltad = start_daemon(u.sim, {"-r", resolution, "-t", types}, u.key, u.port);
        // zeltad creates the segment some time after it starts, so attaching is tried again for up
        // to 5 s. The lambda stores each result in u.block, which leaves it set on success and
        // null on a timeout.
        EXPECT_TRUE(eventually([&] { return (u.block = attach_block(u.key)) != nullptr; }, 5000));
        if (u.block != nullptr) {
            // Returning only after two scans means the caller finds a block with readings in it,
            // not one that has just been created.
            EXPECT_TRUE(wait_for_scans(u.block, 2, 10000)) << read_file(u.zeltad.process.out_path);
        }
    }

    // The form --target takes, name=key:port, for example hall=5001:40123. It pairs a unit's key
    // with its own port; the test of a foreign status reply builds the string by hand to cross two
    // units.
    static std::string target(const std::string &name, const unit_run &u) {
        return name + "=" + std::to_string(u.key) + ":" + std::to_string(u.port);
    }

    // Replaces the handle in bridge, and TearDown stops only the latest one, so a test that starts
    // the bridge again must first have waited for the earlier process to end.
    void start_bridge(const std::vector<std::string> &targets,
                      const std::vector<std::string> &extra = {},
                      const std::string &host = "127.0.0.1") {
        std::vector<std::string> argv{ZELTA_MQTT_BIN, "--broker",
                                      host + ":" + std::to_string(broker.port), "--prefix", prefix};
        for (const std::string &t : targets) {
            argv.insert(argv.end(), {"--target", t});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        // "localhost" as Debian's /etc/hosts has it: ::1 first, then
        // 127.0.0.1, where the broker listens (here where that can be had).
        std::string why;
        // An empty result means the two-address localhost cannot be set up here; the bridge then
        // runs with the machine's own localhost. A test that depends on both addresses checks for
        // this itself and skips.
        const auto dual = host == "localhost" ? with_dual_localhost(argv, why) : argv;
        bridge = start_program(dual.empty() ? argv : dual);
    }

    // Listens to everything below the test's prefix. Discovery topics lie under a prefix of their
    // own ending in "-ha", which "/#" after the plain prefix does not match, so they do not turn
    // up here.
    test_subscriber &subscribe(const test_subscriber::login &how = {}) {
        subscribers.emplace_back();
        EXPECT_TRUE(subscribers.back().start(broker.port, prefix + "/#", how))
            << broker_log(broker);
        return subscribers.back();
    }

    std::string topic(const std::string &name, const std::string &leaf) const {
        return prefix + "/" + name + "/" + leaf;
    }

    // The last availability of name, "" when none came.
    static std::string availability(const std::vector<received_message> &got,
                                    const std::string &topic) {
        // Works for any topic, and the tests also use it for states and channel values. It goes
        // through the whole history and keeps the last match: after "online" and then "offline" it
        // gives "offline".
        std::string last;
        for (const received_message &m : got) {
            last = m.topic == topic ? m.payload : last;
        }
        return last;
    }

    // Looks at the latest value, not at a change: it returns at once when the topic already stands
    // at value. To prove that a message came again, a test has to count from an index instead.
    bool availability_becomes(test_subscriber &s, const std::string &name, const std::string &value,
                              int timeout_ms = 10000) {
        const std::string t = topic(name, "availability");
        return s.wait_for([&](const auto &got) { return availability(got, t) == value; },
                          timeout_ms);
    }

    // "ok" also takes "late": its readings come, some of them late, which a
    // loaded machine may cause.
    static bool state_is(const std::string &state, const std::string &wanted) {
        return state == wanted || (wanted == "ok" && state == "late");
    }

    // Before the first message the state is "", which matches none of the named states, so this
    // cannot succeed too early.
    bool state_becomes(test_subscriber &s, const std::string &name, const std::string &value,
                       int timeout_ms = 10000) {
        const std::string t = topic(name, "state");
        return s.wait_for([&](const auto &got) { return state_is(availability(got, t), value); },
                          timeout_ms);
    }

    // from is an index into all messages of the subscriber, not into its scans; tests take it from
    // messages().size() just before the event they look at. An ill-formed payload is reported as a
    // failure but stays in the result, so that counts still match what was received.
    std::vector<scan_message> scans(test_subscriber &s, const std::string &name, size_t from = 0) {
        std::vector<scan_message> found;
        const auto got = s.messages();
        for (size_t i = from; i < got.size(); ++i) {
            if (got[i].topic == topic(name, "scan")) {
                found.push_back(parse_scan(got[i].payload));
                EXPECT_TRUE(found.back().well_formed) << got[i].payload;
            }
        }
        return found;
    }

    // Counts the scans from index from onwards, so with the default of 0 the scans already
    // received count too. Each poll parses the history afresh.
    bool scans_arrive(test_subscriber &s, const std::string &name, size_t count,
                      int timeout_ms = 10000, size_t from = 0) {
        return eventually([&] { return scans(s, name, from).size() >= count; }, timeout_ms);
    }

    std::string bridge_log() { return read_file(bridge.err_path); }

    std::string prefix;
    test_broker broker;
    // Held by pointer so that the references handed out by plan_unit stay valid when the vector
    // grows; several tests keep two units at once.
    std::vector<std::unique_ptr<unit_run>> units;
    // A list for the same reason: the reference to an early subscriber must survive adding a later
    // one, which a vector would not promise.
    std::list<test_subscriber> subscribers;
    child_process bridge;
};

// Channel 1 reads 255 and channel 3 reads -51 at 8 bits: 255 * 2500 / 255 =
// 2500 mV and -51 * 2500 / 255 = -500 mV, exactly, filtered as raw.
const std::vector<std::string> steady_signals = {"--channel", "1=const:255", "--channel",
                                                 "3=const:-51"};

// Adds only the QoS parameter to the fixture; the suite below runs its test once with 0 and once
// with 1.
class mqtt_bridge_qos_test : public mqtt_bridge_test, public testing::WithParamInterface<int> {};

TEST_P(mqtt_bridge_qos_test, scans_and_channels_carry_the_simulators_values) {
    const int qos = GetParam();
    start_broker_with();
    const unit_run &u = start_unit(steady_signals, "S-S-----");
    // Subscribed before the bridge starts, so it sees the first messages and the scans, which a
    // later subscriber does not get.
    test_subscriber &early = subscribe();
    start_bridge({target("hall", u)}, {"--max-rate", "4", "--qos", std::to_string(qos)});
    ASSERT_TRUE(availability_becomes(early, "hall", "online")) << bridge_log();
    // Six messages at no more than four a second span about 1.25 s, which gives the filters time
    // to settle before the last one is compared exactly.
    ASSERT_TRUE(scans_arrive(early, "hall", 6)) << bridge_log();

    const std::vector<scan_message> got = scans(early, "hall");
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("scan message " + std::to_string(i));
        const scan_message &s = got[i];
        // late: readings come, some of them late (a loaded machine)
        EXPECT_TRUE(s.state == "ok" || s.state == "late") << s.state;
        // Also fails for a null limit, which parse_scan turns into -1.
        EXPECT_GE(s.stale_ms, 1000);
        // ASSERT, because the lines below index the list and would run past its end if a channel
        // were missing.
        ASSERT_EQ(s.channels.size(), 2U); // the active channels only
        EXPECT_EQ(s.channels[0].channel, 1);
        EXPECT_EQ(s.channels[1].channel, 3);
        for (const scan_channel &c : s.channels) {
            EXPECT_FALSE(c.stale);
            EXPECT_LT(c.age_ms, s.stale_ms);
        }
        if (i > 0) {
            // Strictly greater: the same scan must not be published twice. The time may be equal,
            // and comparing it as text is enough because the fixed-width UTC format sorts in order
            // of time.
            EXPECT_GT(s.scan_count, got[i - 1].scan_count);
            EXPECT_GE(s.time, got[i - 1].time);
        }
    }
    // Once the filters have settled: the values exactly.
    const scan_message &last = got.back();
    EXPECT_EQ(last.channels[0].filtered_mv, 2500);
    EXPECT_EQ(last.channels[0].raw_mv, 2500);
    EXPECT_EQ(last.channels[1].filtered_mv, -500);
    EXPECT_EQ(last.channels[1].raw_mv, -500);
    // zeltad scans about 50 times a second at 8 bits; at most 4 go out each
    // second, so several scans lie between two messages.
    EXPECT_GE(last.scan_count - got.front().scan_count, 3 * static_cast<long long>(got.size() - 1));

    // Collected to be compared as a whole set, so a missing topic fails and so does an extra one,
    // such as a topic for the inactive channel 2.
    std::set<std::string> topics;
    for (const received_message &m : early.messages()) {
        topics.insert(m.topic);
        // A broker delivers at the lower of the publisher's and the subscription's QoS, so the
        // case with 1 holds only if the subscription asks for at least 1 as well.
        EXPECT_EQ(m.qos, qos) << m.topic;
        if (m.topic == topic("hall", "channel/1/value")) {
            // The value topic carries a bare number: quotes, a unit, an exponent or a space would
            // be found here.
            EXPECT_EQ(m.payload.find_first_not_of("-0123456789."), std::string::npos) << m.payload;
        }
        if (m.topic == topic("hall", "channel/1")) {
            static const std::regex reading(
                R"re(^\{"value":[-0-9.]+,"unit":"V","volts":[-0-9.]+,)re"
                R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","age_ms":\d+\}$)re");
            EXPECT_TRUE(std::regex_match(m.payload, reading)) << m.payload;
        }
    }
    EXPECT_EQ(topics, (std::set<std::string>{
                          topic("hall", "availability"), topic("hall", "state"),
                          topic("hall", "scan"), topic("hall", "channel/1"),
                          topic("hall", "channel/3"), topic("hall", "channel/1/value"),
                          topic("hall", "channel/3/value")}));

    // A subscriber that comes later gets the retained values at once, and no scan.
    test_subscriber &late = subscribe();
    // Six topics are retained: availability, state, and for channels 1 and 3 a reading and a value
    // each. The scan topic is the seventh and is not retained.
    ASSERT_TRUE(late.wait_for([](const auto &all) { return all.size() >= 6; }, 5000));
    const std::vector<received_message> retained = late.messages();
    std::map<std::string, std::string> first_seen;
    for (const received_message &m : retained) {
        // A broker sets the retain flag only on the stored copy it sends for a new subscription;
        // what is published afterwards arrives without it. Taking the first flagged message of
        // each topic keeps live traffic, scans included, out of the map.
        if (first_seen.count(m.topic) == 0 && m.retained) {
            first_seen[m.topic] = m.payload;
        }
    }
    // Reading with [] adds an empty string for a topic that never came, so the comparison fails
    // with a message and nothing throws.
    EXPECT_EQ(first_seen[topic("hall", "availability")], "online");
    EXPECT_TRUE(first_seen[topic("hall", "state")] == "ok" ||
                first_seen[topic("hall", "state")] == "late")
        << first_seen[topic("hall", "state")];
    EXPECT_EQ(first_seen[topic("hall", "channel/1/value")], "2.5");
    EXPECT_EQ(first_seen[topic("hall", "channel/3/value")], "-0.5");
    EXPECT_NE(first_seen[topic("hall", "channel/3")].find("\"value\":-0.5,\"unit\":\"V\""),
              std::string::npos)
        << first_seen[topic("hall", "channel/3")];
    // Uses count, and the scan topic is never read with [] above, since that would have created
    // the entry.
    EXPECT_EQ(first_seen.count(topic("hall", "scan")), 0U);
}

// The generator names the two runs qos0 and qos1 in place of bare indices.
INSTANTIATE_TEST_SUITE_P(qos, mqtt_bridge_qos_test, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &param) {
                             return "qos" + std::to_string(param.param);
                         });

TEST_F(mqtt_bridge_test, availability_follows_the_bridge_its_will_and_its_stop) {
    start_broker_with();
    unit_run &u = plan_unit();
    test_subscriber &s = subscribe();
    // Started before zeltad: the bridge is online, the target down until
    // the block is there.
    start_bridge({target("hall", u)});
    ASSERT_TRUE(availability_becomes(s, "hall", "online")) << bridge_log();
    // The two topics answer different questions: availability tells whether the bridge is
    // connected, state tells how the target is. That is why "online" and "down" hold together
    // here.
    ASSERT_TRUE(state_becomes(s, "hall", "down")) << bridge_log();
    ASSERT_TRUE(start_sim(u.sim, steady_signals));
    start_zeltad(u, "S-S-----");
    ASSERT_TRUE(state_becomes(s, "hall", "ok")) << bridge_log();
    EXPECT_NE(bridge_log().find("zelta-mqtt: hall: offline: no shared block"), std::string::npos)
        << bridge_log();

    // Killed: the broker publishes the will.
    kill(bridge.pid, SIGKILL);
    EXPECT_GE(wait_program(bridge, 5000), 0);
    // SIGKILL leaves the bridge no chance to publish, and the last message on this topic was
    // "online", so this needs a new message from the broker.
    EXPECT_TRUE(availability_becomes(s, "hall", "offline")) << broker_log(broker);

    start_bridge({target("hall", u)});
    ASSERT_TRUE(availability_becomes(s, "hall", "online")) << bridge_log();
    // Scans of the killed bridge are still in the subscriber's history; counting from here shows
    // that the new process publishes its own.
    const size_t before_stop = s.messages().size();
    ASSERT_TRUE(scans_arrive(s, "hall", 1, 10000, before_stop));

    // Stopped: offline first, then a clean exit.
    kill(bridge.pid, SIGTERM);
    EXPECT_EQ(wait_program(bridge, 10000), 0) << bridge_log();
    // A client that disconnects normally makes the broker drop its will, so on this path the
    // bridge has to publish "offline" itself before it leaves.
    EXPECT_TRUE(availability_becomes(s, "hall", "offline", 5000));
    EXPECT_NE(bridge_log().find("stopping"), std::string::npos) << bridge_log();
}

TEST_F(mqtt_bridge_test, state_follows_each_zeltad_and_its_unit) {
    start_broker_with();
    unit_run &a = start_unit(steady_signals, "S-S-----");
    unit_run &b = start_unit({"--channel", "2=const:100"}, "-S------");
    test_subscriber &s = subscribe();
    start_bridge({target("a", a), target("b", b)});
    ASSERT_TRUE(state_becomes(s, "a", "ok")) << bridge_log();
    ASSERT_TRUE(state_becomes(s, "b", "ok")) << bridge_log();
    // 100 * 2500 / 255 is 980.39 mV, which is published as 0.98 V; the scan payload gives the same
    // reading as the whole number 980.
    ASSERT_TRUE(s.wait_for(
        [&](const auto &got) {
            return availability(got, topic("b", "channel/2/value")) == "0.98";
        },
        5000));

    // a's unit falls silent: a's state says so, b stays ok, and the bridge
    // itself stays online for both.
    ASSERT_EQ(sim_control(a.sim, "fault silent readings").substr(0, 2), "ok");
    ASSERT_TRUE(state_becomes(s, "a", "silent")) << bridge_log();
    EXPECT_TRUE(state_is(availability(s.messages(), topic("b", "state")), "ok"));
    EXPECT_EQ(availability(s.messages(), topic("a", "availability")), "online");
    // Its scans say so, and once its values are stale they are no longer
    // published as if they were fresh.
    size_t first_stale = 0;
    // Looks for the first scan in which channel 1 is stale and keeps its index. The state may turn
    // "silent" before the last reading has passed its age limit, and until then fresh values may
    // still be published, so the check below must not start at the change of state.
    ASSERT_TRUE(eventually(
        [&] {
            const auto got = s.messages();
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i].topic == topic("a", "scan") &&
                    parse_scan(got[i].payload).channels.at(0).stale) {
                    first_stale = i;
                    return true;
                }
            }
            return false;
        },
        15000))
        << bridge_log();
    // Two more scans after the first stale one give the loop below a stretch of time to judge;
    // without them it might look at a single message.
    const size_t seen = s.messages().size();
    ASSERT_TRUE(scans_arrive(s, "a", 2, 15000, seen));
    const auto got = s.messages();
    // The first message looked at is the stale scan itself. From there on nothing may appear on
    // channel 1's reading and value topics, while the scans go on and name the state.
    for (size_t i = first_stale; i < got.size(); ++i) {
        EXPECT_NE(got[i].topic, topic("a", "channel/1")) << i;
        EXPECT_NE(got[i].topic, topic("a", "channel/1/value")) << i;
        if (got[i].topic == topic("a", "scan")) {
            EXPECT_EQ(parse_scan(got[i].payload).state, "silent") << got[i].payload;
        }
    }

    ASSERT_EQ(sim_control(a.sim, "healthy").substr(0, 2), "ok");
    ASSERT_TRUE(state_becomes(s, "a", "ok")) << bridge_log();
    // "2.5" was already published before the fault, so the last value of the topic proves nothing.
    // Only messages from this index on count as the recovery.
    const size_t healthy = s.messages().size();
    EXPECT_TRUE(s.wait_for(
        [&](const auto &all) {
            for (size_t i = healthy; i < all.size(); ++i) {
                if (all[i].topic == topic("a", "channel/1/value") && all[i].payload == "2.5") {
                    return true;
                }
            }
            return false;
        },
        5000));

    // b's zeltad stops: b is down, a stays ok.
    store_word(b.block->running, 0);
    // Clearing the running word is the orderly way to stop zeltad: it ends by itself with exit
    // code 0, unlike the SIGKILL another test uses.
    EXPECT_EQ(wait_program(b.zeltad.process, 10000), 0);
    EXPECT_TRUE(state_becomes(s, "b", "down")) << bridge_log();
    EXPECT_TRUE(state_is(availability(s.messages(), topic("a", "state")), "ok"));
    const std::string log = bridge_log();
    EXPECT_NE(log.find("zelta-mqtt: a: offline: the unit is silent"), std::string::npos) << log;
    EXPECT_NE(log.find("zelta-mqtt: b: offline: zeltad has stopped"), std::string::npos) << log;

    // b's block removed and zeltad started again: a new segment under the
    // same key, which the bridge follows, counting from the start.
    remove_segment(b.key);
    const size_t restarted = s.messages().size();
    start_zeltad(b, "-S------");
    EXPECT_TRUE(state_becomes(s, "b", "ok")) << bridge_log();
    ASSERT_TRUE(scans_arrive(s, "b", 1, 10000, restarted)) << bridge_log();
    // The new zeltad counts from the start again. At about 50 scans a second, 1000 would take some
    // 20 s to reach, so a small number shows that the bridge reads the new segment.
    EXPECT_LT(scans(s, "b", restarted).front().scan_count, 1000);
    EXPECT_TRUE(eventually( // once its filter has settled
        [&] {
            const auto after = scans(s, "b", restarted);
            return after.back().channels.at(0).filtered_mv == 980;
        },
        5000));
}

// Home Assistant's MQTT sensor as its documentation gives the discovery
// payload: every key the bridge may send, its type, whether it must be there,
// and the values allowed where the list is closed. A key not listed is a
// fault: Home Assistant refuses a config with a key it does not know.
struct key_rule {
    const char *key;
    json_value::kind type;
    // A required key that is missing is a fault; an optional one is checked only when it is there.
    bool required;
    // Compared with the value's text, so a closed list makes sense for string keys only.
    std::vector<std::string> allowed; // empty: any value of the type
};

using K = json_value::kind;

// The top level of a config. For availability, device and origin this table checks only that they
// are an array or an object; sensor_config_faults takes their contents to the three tables below.
const std::vector<key_rule> sensor_keys = {
    {"name", K::string, true, {}},
    {"unique_id", K::string, true, {}},
    {"state_topic", K::string, true, {}},
    {"value_template", K::string, false, {}},
    {"unit_of_measurement", K::string, false, {}},
    {"device_class", K::string, false, {"voltage", "current", "temperature", "pressure",
                                        "humidity", "power", "frequency"}},
    {"state_class", K::string, false, {"measurement", "total", "total_increasing"}},
    {"expire_after", K::number, false, {}},
    {"suggested_display_precision", K::number, false, {}},
    {"availability_mode", K::string, false, {"all", "any", "latest"}},
    {"availability", K::array, false, {}},
    {"device", K::object, false, {}},
    {"origin", K::object, false, {}},
};
const std::vector<key_rule> availability_keys = {
    {"topic", K::string, true, {}},
    {"payload_available", K::string, false, {}},
    {"payload_not_available", K::string, false, {}},
    {"value_template", K::string, false, {}},
};
// The schema can only ask for an array of identifiers; that it holds a string is checked
// separately in sensor_config_faults.
const std::vector<key_rule> device_keys = {
    {"identifiers", K::array, true, {}}, {"name", K::string, true, {}},
    {"model", K::string, false, {}},     {"manufacturer", K::string, false, {}},
    {"sw_version", K::string, false, {}}, {"hw_version", K::string, false, {}},
};
const std::vector<key_rule> origin_keys = {
    {"name", K::string, true, {}},
    {"sw_version", K::string, false, {}},
    {"support_url", K::string, false, {}},
};

// The faults of object against rules, one line each; empty when it conforms.
std::vector<std::string> schema_faults(const json_value &object, const std::vector<key_rule> &rules,
                                       const std::string &where) {
    // Two passes: the first goes over the keys present and finds unknown ones, wrong types and
    // values outside a closed list, the second goes over the rules and finds required keys that
    // are absent. Faults are collected, so one run shows them all.
    std::vector<std::string> faults;
    if (object.type != K::object) {
        return {where + " is a " + json_kind_name(object.type) + ", not an object"};
    }
    for (const auto &[key, value] : object.members) {
        const auto rule = std::find_if(rules.begin(), rules.end(),
                                       [&](const key_rule &r) { return key == r.key; });
        if (rule == rules.end()) {
            faults.push_back(where + "." + key + " is not a key of the schema");
            continue;
        }
        // The type comes first and the list of values is looked at only if the type fits, so one
        // wrong value gives one fault and not two.
        if (value.type != rule->type) {
            faults.push_back(where + "." + key + " is a " + json_kind_name(value.type) +
                             ", not a " + json_kind_name(rule->type));
        } else if (!rule->allowed.empty() &&
                   std::find(rule->allowed.begin(), rule->allowed.end(), value.text) ==
                       rule->allowed.end()) {
            faults.push_back(where + "." + key + " = \"" + value.text + "\" is not allowed");
        }
    }
    for (const key_rule &rule : rules) {
        if (rule.required && object.find(rule.key) == nullptr) {
            faults.push_back(where + "." + rule.key + " is missing");
        }
    }
    return faults;
}

// Checks the top level, then each nested part that is present. Callers compare the result with an
// empty vector, so a failing test prints every fault at once.
std::vector<std::string> sensor_config_faults(const json_value &config) {
    std::vector<std::string> faults = schema_faults(config, sensor_keys, "config");
    // Below 1 rules out zero and fractions such as 0.5, and the comparison with floor rules out
    // the likes of 1.1; 2 passes.
    if (const json_value *expire = config.find("expire_after");
        expire != nullptr && (expire->number < 1 || expire->number != std::floor(expire->number))) {
        faults.push_back("config.expire_after is not a whole number of seconds above 0");
    }
    if (const json_value *list = config.find("availability"); list != nullptr) {
        for (const json_value &item : list->items) {
            const auto more = schema_faults(item, availability_keys, "config.availability[]");
            faults.insert(faults.end(), more.begin(), more.end());
        }
    }
    if (const json_value *device = config.find("device"); device != nullptr) {
        const auto more = schema_faults(*device, device_keys, "config.device");
        faults.insert(faults.end(), more.begin(), more.end());
        const json_value *ids = device->find("identifiers");
        // An empty array has the right type and would pass the schema. Only the first entry is
        // looked at.
        if (ids != nullptr && (ids->items.empty() || ids->items[0].type != K::string)) {
            faults.push_back("config.device.identifiers holds no string");
        }
    }
    if (const json_value *origin = config.find("origin"); origin != nullptr) {
        const auto more = schema_faults(*origin, origin_keys, "config.origin");
        faults.insert(faults.end(), more.begin(), more.end());
    }
    return faults;
}

// The retained configs as a late subscriber gets them: topic -> payload.
std::map<std::string, std::string> retained_configs(int port, const std::string &filter) {
    test_subscriber s;
    std::map<std::string, std::string> found;
    if (!s.start(port, filter)) {
        return found;
    }
    // The condition is never true, so this is simply a wait of 1.5 s. Each call costs that long,
    // and a 10 s poll around this function gets only about six tries.
    s.wait_for([](const auto &) { return false; }, 1500); // all retained come at once
    for (const received_message &m : s.messages()) {
        // Publishing an empty retained payload makes the broker forget a topic, so a sensor that
        // was removed is simply absent from this map for a new subscriber.
        if (m.retained) {
            found[m.topic] = m.payload;
        }
    }
    s.stop();
    return found;
}

TEST_F(mqtt_bridge_test, home_assistant_discovery_follows_the_active_channels) {
    start_broker_with();
    unit_run &u = start_unit(steady_signals, "S-S-----");
    // A discovery prefix of the test's own, which lies outside the topics that subscribe() listens
    // to, so configs and readings do not mix.
    const std::string discovery = prefix + "-ha";
    test_subscriber &s = subscribe();
    start_bridge({target("hall", u)}, {"--discovery-prefix", discovery});
    ASSERT_TRUE(state_becomes(s, "hall", "ok")) << bridge_log();

    // The slashes of the prefix are not allowed in a discovery id and become underscores:
    // zelta-test/4711-0/hall gives zelta-test_4711-0_hall, and channel 1's config lies under
    // .../sensor/zelta-test_4711-0_hall_1/config.
    const std::string id = std::regex_replace(prefix + "/hall", std::regex("[^A-Za-z0-9_-]"), "_");
    auto config = [&](int channel) {
        return discovery + "/sensor/" + id + "_" + std::to_string(channel) + "/config";
    };
    std::map<std::string, std::string> configs;
    // Each try subscribes afresh, so it sees what the broker holds at that moment. Exactly two are
    // expected, one for each active channel.
    ASSERT_TRUE(eventually(
        [&] {
            configs = retained_configs(broker.port, discovery + "/#");
            return configs.size() == 2;
        },
        10000))
        << testing::PrintToString(configs) << bridge_log();
    const std::regex config_topic(discovery + "/sensor/[A-Za-z0-9_-]+/config");
    for (int channel : {1, 3}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        ASSERT_EQ(configs.count(config(channel)), 1U) << testing::PrintToString(configs);
        EXPECT_TRUE(std::regex_match(config(channel), config_topic));
        std::string error;
        const std::optional<json_value> c = parse_json(configs[config(channel)], error);
        ASSERT_TRUE(c) << error << ": " << configs[config(channel)];
        EXPECT_EQ(sensor_config_faults(*c), std::vector<std::string>{})
            << configs[config(channel)];
        // What it names must be what the bridge publishes.
        EXPECT_EQ(c->find("state_topic")->text, topic("hall", "channel/" + std::to_string(channel)));
        EXPECT_EQ(c->find("value_template")->text, "{{ value_json.value }}");
        EXPECT_EQ(c->find("unit_of_measurement")->text, "V");
        EXPECT_EQ(c->find("state_class")->text, "measurement");
        EXPECT_EQ(c->find("unique_id")->text, id + "_" + std::to_string(channel));
        EXPECT_EQ(c->find("expire_after")->number, 2) << "1 s stale limit + 0.1 s, rounded up";
        // With "all", Home Assistant shows the sensor as available only while both topics listed
        // below say so: the bridge is connected and the unit itself delivers.
        EXPECT_EQ(c->find("availability_mode")->text, "all");
        const json_value &availability = *c->find("availability");
        ASSERT_EQ(availability.items.size(), 2U);
        EXPECT_EQ(availability.items[0].find("topic")->text, topic("hall", "availability"));
        EXPECT_EQ(availability.items[1].find("topic")->text, topic("hall", "state"));
        const json_value &device = *c->find("device");
        EXPECT_EQ(device.find("identifiers")->items.at(0).text, id);
        EXPECT_EQ(device.find("name")->text, "hall");
        // Checked before it is read, so a device without a version fails the test cleanly and does
        // not dereference null.
        ASSERT_NE(device.find("sw_version"), nullptr);
        EXPECT_EQ(device.find("sw_version")->text, "1.0") << "zeltad's \"version\" reply";
    }
    // The topics the config names carry what its templates read.
    std::string error;
    const auto reading = parse_json(availability(s.messages(), topic("hall", "channel/1")), error);
    ASSERT_TRUE(reading) << error;
    ASSERT_NE(reading->find("value"), nullptr);
    EXPECT_EQ(reading->find("value")->type, K::number);
    EXPECT_EQ(reading->find("value")->number, 2.5);

    // Home Assistant comes back (its birth message): every config again.
    test_subscriber &watcher = subscribers.emplace_back();
    // Listens below /sensor/ only, so the birth message sent to /status further down does not
    // count as a config.
    ASSERT_TRUE(watcher.start(broker.port, discovery + "/sensor/#"));
    ASSERT_TRUE(watcher.wait_for([](const auto &got) { return got.size() >= 2; }, 5000));
    // The two retained configs are already in the list; counting from here leaves only what the
    // birth message brings about.
    const size_t before_birth = watcher.messages().size();
    ASSERT_EQ(run_program({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p",
                           std::to_string(broker.port), "-t", discovery + "/status", "-m",
                           "online"})
                  .status,
              0);
    EXPECT_TRUE(watcher.wait_for(
        [&](const auto &got) {
            std::set<std::string> again;
            for (size_t i = before_birth; i < got.size(); ++i) {
                if (!got[i].payload.empty()) {
                    again.insert(got[i].topic);
                }
            }
            // Equality of the sets asks for both configs again and for no other topic. Configs
            // published more than once do no harm.
            return again == std::set<std::string>{config(1), config(3)};
        },
        5000))
        << bridge_log();

    // Channel 3 becomes inactive (zeltad started again without it): its
    // sensor is removed, channel 1's stays.
    store_word(u.block->running, 0);
    // zeltad must have ended before its segment is removed and a new one is made under the same
    // key.
    EXPECT_EQ(wait_program(u.zeltad.process, 10000), 0);
    remove_segment(u.key);
    start_zeltad(u, "S-------");
    EXPECT_TRUE(eventually(
        [&] {
            configs = retained_configs(broker.port, discovery + "/#");
            return configs.size() == 1 && configs.count(config(1)) == 1;
        },
        15000))
        << testing::PrintToString(configs) << bridge_log();
}

// A unit named by its settings file: its channels' names, units and
// calibration reach the payloads and Home Assistant's sensors.
TEST_F(mqtt_bridge_test, a_units_settings_name_its_sensors_and_scale_its_values) {
    start_broker_with();
    const unit_run &u = start_unit(steady_signals, "S-S-----");
    const std::string dir = temp_dir() + "/units-" + std::to_string(u.key);
    mkdir(dir.c_str(), 0755);
    // Removes the settings when the test ends, also when an ASSERT returns early. The file goes
    // first, since rmdir takes only an empty directory.
    struct removed_at_end {
        std::string dir;
        ~removed_at_end() {
            unlink((dir + "/rig.conf").c_str());
            rmdir(dir.c_str());
        }
    } cleanup{dir};
    // 2.5 V on channel 1 is 4 + 6.4 x 2.5 = 20 mA; channel 3 keeps volts.
    std::ofstream(dir + "/rig.conf") << "KEY=" << u.key << "\nPORT=" << u.port
                                     << "\nNAME_1=\"loop current\"\nUNIT_1=mA\nSCALE_1=6.4\n"
                                        "OFFSET_1=4\n";
    const std::string discovery = prefix + "-ha";
    test_subscriber &s = subscribe();
    // Does not use start_bridge, because the unit is given by name here and not as a target: the
    // key and the port come from rig.conf, which the bridge finds through the environment
    // variable.
    bridge = start_program({ZELTA_MQTT_BIN, "--broker", "127.0.0.1:" + std::to_string(broker.port),
                            "--prefix", prefix, "--discovery-prefix", discovery, "--unit", "rig"},
                           {"ZELTA_CONFIG_DIR=" + dir});
    // Both channels in one condition: only channel 1 has a scale and an offset, so channel 3 shows
    // that these do not spill over to the others.
    EXPECT_TRUE(s.wait_for(
        [&](const auto &got) {
            return availability(got, topic("rig", "channel/1/value")) == "20" &&
                   availability(got, topic("rig", "channel/3/value")) == "-0.5";
        },
        10000))
        << bridge_log();
    EXPECT_NE(availability(s.messages(), topic("rig", "channel/1")).find("\"unit\":\"mA\""),
              std::string::npos);
    const std::string id = std::regex_replace(prefix + "/rig", std::regex("[^A-Za-z0-9_-]"), "_");
    std::map<std::string, std::string> configs;
    ASSERT_TRUE(eventually(
        [&] {
            configs = retained_configs(broker.port, discovery + "/#");
            return configs.size() == 2;
        },
        10000))
        << bridge_log();
    std::string error;
    const auto c1 = parse_json(configs[discovery + "/sensor/" + id + "_1/config"], error);
    ASSERT_TRUE(c1) << error;
    EXPECT_EQ(sensor_config_faults(*c1), std::vector<std::string>{});
    EXPECT_EQ(c1->find("name")->text, "loop current");
    EXPECT_EQ(c1->find("unit_of_measurement")->text, "mA");
    EXPECT_EQ(c1->find("device_class"), nullptr) << "mA is no voltage";
    const auto c3 = parse_json(configs[discovery + "/sensor/" + id + "_3/config"], error);
    ASSERT_TRUE(c3) << error;
    // The settings file has no NAME_3 or UNIT_3, so the sensor falls back to a name made from its
    // number and to volts.
    EXPECT_EQ(c3->find("name")->text, "channel 3");
    EXPECT_EQ(c3->find("device_class")->text, "voltage");
}

TEST_F(mqtt_bridge_test, discovery_can_be_left_out) {
    start_broker_with();
    const unit_run &u = start_unit(steady_signals, "S-S-----");
    test_subscriber &s = subscribe();
    start_bridge({target("hall", u)}, {"--no-discovery"});
    // Three scans prove that the bridge has been publishing for a while, so an empty result below
    // does not merely mean that it was asked too soon.
    ASSERT_TRUE(scans_arrive(s, "hall", 3)) << bridge_log();
    EXPECT_EQ(retained_configs(broker.port, "homeassistant/#"),
              (std::map<std::string, std::string>{}));
}

TEST_F(mqtt_bridge_test, on_change_publishes_what_moved_and_a_heartbeat) {
    start_broker_with();
    // Channel 1 stands still; channel 3 is a sine of 2 s.
    const unit_run &u = start_unit({"--channel", "1=const:255", "--channel",
                                    "3=sine:amplitude=200,period=2"},
                                   "S-S-----");
    test_subscriber &s = subscribe();
    // The heartbeat repeats a value that stands still once a second, and the deadband is the
    // change that counts as movement. With at most 10 scans a second, the 4 s window below allows
    // about 4 messages for channel 1 and about 40 for channel 3.
    start_bridge({target("hall", u)},
                 {"--on-change", "--heartbeat", "1", "--deadband", "0.001", "--max-rate", "10"});
    ASSERT_TRUE(state_becomes(s, "hall", "ok")) << bridge_log();
    usleep(1000 * 1000); // the filter settles
    const size_t from = s.messages().size();
    usleep(4000 * 1000);
    std::map<std::string, int> count;
    const auto got = s.messages();
    for (size_t i = from; i < got.size(); ++i) {
        count[got[i].topic] += 1;
    }
    // 4 s: channel 1 by its heartbeat alone (once a second), channel 3 on
    // most of the 10 scans a second that go out.
    EXPECT_GE(count[topic("hall", "channel/1")], 3) << testing::PrintToString(count);
    EXPECT_LE(count[topic("hall", "channel/1")], 6) << testing::PrintToString(count);
    EXPECT_GE(count[topic("hall", "channel/3")], 20) << testing::PrintToString(count);
    EXPECT_LE(count[topic("hall", "channel/3")], 45) << testing::PrintToString(count);
    // The reading and the bare value of a channel go out together, so their counts agree also when
    // unchanged scans are left out.
    EXPECT_EQ(count[topic("hall", "channel/3")], count[topic("hall", "channel/3/value")]);
}

TEST_F(mqtt_bridge_test, a_killed_zeltad_is_down_though_another_answers_its_port) {
    start_broker_with();
    unit_run &a = start_unit(steady_signals, "S-S-----");
    unit_run &b = start_unit(steady_signals, "S-S-----");
    test_subscriber &s = subscribe();
    // Crossed on purpose, which target() cannot do: the shared block is a's, but status questions
    // go to b's port.
    start_bridge({"a=" + std::to_string(a.key) + ":" + std::to_string(b.port)});
    // b's status names b's key: a's block scans on, its state unknown.
    ASSERT_TRUE(state_becomes(s, "a", "unknown")) << bridge_log();
    ASSERT_TRUE(scans_arrive(s, "a", 2)) << bridge_log();
    // While the state is unknown the scan counts go on, but no channel is listed, as nothing
    // vouches for the readings.
    for (const scan_message &m : scans(s, "a")) {
        EXPECT_EQ(m.state, "unknown");
        EXPECT_TRUE(m.channels.empty());
    }

    stop_program(a.zeltad.process); // SIGKILL: running stays 1, the block stays
    ASSERT_TRUE(state_becomes(s, "a", "down")) << bridge_log();
    const size_t down = s.messages().size();
    // Long enough for several scans to go out if the bridge still published them.
    usleep(1500 * 1000);
    EXPECT_TRUE(scans(s, "a", down).empty());
    // Goes through the whole history, not just the time after the kill: the target was never "ok",
    // so no channel topic may have appeared at any time.
    for (const received_message &m : s.messages()) {
        EXPECT_EQ(m.topic.find(topic("a", "channel/")), std::string::npos)
            << "a's values are never published as fresh: " << m.topic << " " << m.payload;
    }
    EXPECT_NE(bridge_log().find("zelta-mqtt: a: offline: no new scan"), std::string::npos)
        << bridge_log();
}

TEST_F(mqtt_bridge_test, a_flood_of_status_requests_does_not_take_a_scanning_unit_down) {
    start_broker_with();
    unit_run &u = plan_unit();
    ASSERT_TRUE(start_sim(u.sim, steady_signals));
    start_zeltad(u, "S-S-----", "12"); // a slow step: the flood keeps zeltad's queue full
    test_subscriber &s = subscribe();
    start_bridge({target("hall", u)});
    ASSERT_TRUE(state_becomes(s, "hall", "ok")) << bridge_log();
    const size_t flood_start = s.messages().size();
    // Counts only scans after the flood began; those from before would otherwise satisfy the wait.
    auto scans_since_flood = [&](const std::vector<received_message> &got) {
        size_t count = 0;
        for (size_t i = flood_start; i < got.size(); ++i) {
            count += got[i].topic == topic("hall", "scan") ? 1U : 0U;
        }
        return count;
    };
    {
        // At least 6 s of flood; then, on a slow machine (sanitizers, a
        // loaded box), up to 14 s more for the scans to show they went on.
        status_flood flood(u.port, 1000);
        usleep(6000 * 1000);
        // Makes sure there was a real load, an average of 500 requests a second over 6 s; without
        // it the rest of the test would prove little.
        EXPECT_GT(flood.sent(), 3000);
        // The result is not used, since the same limit of more than 6 scans is checked below with
        // the log in the message. On a fast machine this returns at once.
        s.wait_for([&](const auto &got) { return scans_since_flood(got) > 6; }, 14000);
    }
    const auto got = s.messages();
    size_t flood_scans = 0;
    bool unknown_scan = false;
    bool unknown_state = false;
    for (size_t i = flood_start; i < got.size(); ++i) {
        // No topic may carry "offline" or "down" at any moment of the flood, so every message is
        // looked at and not just the last state.
        EXPECT_NE(got[i].payload, "offline") << got[i].topic << " " << bridge_log();
        EXPECT_NE(got[i].payload, "down") << got[i].topic << " " << bridge_log();
        if (got[i].topic == topic("hall", "scan")) {
            ++flood_scans;
            unknown_scan = unknown_scan || parse_scan(got[i].payload).state == "unknown";
        }
        unknown_state = unknown_state ||
                        (got[i].topic == topic("hall", "state") && got[i].payload == "unknown");
    }
    EXPECT_GT(flood_scans, 6U) << "the scans went on: " << bridge_log();
    // Shows that the flood really had an effect: both the scan payloads and the state topic
    // reported "unknown" at least once. If status replies had always got through, the checks for
    // "down" would have had nothing to withstand.
    EXPECT_TRUE(unknown_scan && unknown_state) << "the flood kept the status from the bridge";
    EXPECT_TRUE(state_becomes(s, "hall", "ok", 20000)) << "once the flood ends: " << bridge_log();
}

TEST_F(mqtt_bridge_test, recovers_when_the_broker_restarts) {
    start_broker_with();
    const unit_run &u = start_unit(steady_signals, "S-S-----");
    test_subscriber &s = subscribe();
    start_bridge({target("hall", u)});
    ASSERT_TRUE(availability_becomes(s, "hall", "online")) << bridge_log();
    ASSERT_TRUE(scans_arrive(s, "hall", 2));
    // zeltad runs on through the broker's restart, so the first scan afterwards must have a higher
    // count than this one.
    const long long before = scans(s, "hall").back().scan_count;

    stop_broker(broker); // a crash: no retained message survives (persistence off)
    ASSERT_TRUE(eventually(
        [&] { return bridge_log().find("lost the connection") != std::string::npos; }, 5000))
        << bridge_log();
    // The broker stays away for a while, so that the bridge has to go on trying and cannot succeed
    // by reconnecting at once.
    usleep(1500 * 1000);
    ASSERT_TRUE(restart_broker(broker)) << broker_log(broker);
    // A crashed broker publishes no will, so the last availability seen is still "online" and
    // availability_becomes would succeed at once. Only an "online" from this index on proves that
    // the bridge came back.
    const size_t from = s.messages().size();

    // The bridge connects again by itself, publishes its availability again
    // and goes on from the scan zeltad has reached.
    ASSERT_TRUE(s.wait_for(
        [&](const auto &got) {
            for (size_t i = from; i < got.size(); ++i) {
                if (got[i].topic == topic("hall", "availability") && got[i].payload == "online") {
                    return true;
                }
            }
            return false;
        },
        20000))
        << bridge_log();
    ASSERT_TRUE(scans_arrive(s, "hall", 2, 10000, from));
    EXPECT_GT(scans(s, "hall", from).front().scan_count, before);
    EXPECT_NE(bridge_log().find("connected again"), std::string::npos) << bridge_log();
    EXPECT_EQ(kill(bridge.pid, 0), 0); // still running
}

TEST_F(mqtt_bridge_test, a_broker_that_wants_a_login) {
    const std::string secret = "pw-" + std::to_string(getpid()) + "-z3lta";
    const std::string passwords = temp_dir() + "/passwords-" + std::to_string(getpid());
    ASSERT_TRUE(make_password_file(passwords, "bridge", secret));
    // Adds a second user to the file just made, so that the test's own subscriber has a login
    // apart from the bridge's.
    ASSERT_EQ(
        run_program({"/usr/bin/mosquitto_passwd", "-b", passwords, "watcher", "watch-pw"}).status,
        0);
    broker_config config;
    config.anonymous = false;
    config.password_file = passwords;
    start_broker_with(config);
    const unit_run &u = start_unit(steady_signals, "S-S-----");
    test_subscriber &s = subscribe({"watcher", "watch-pw", ""});

    struct login_case {
        const char *name;
        const char *file_text; // nullptr: no --password-file
        bool accepted;
    };
    // The password file holds the user on its first line and the password on its second. The
    // string has a name because the table below keeps only a pointer into it.
    const std::string right = "bridge\n" + secret + "\n";
    const login_case cases[] = {
        {"no login", nullptr, false},
        {"a wrong password", "bridge\nnot-the-password\n", false},
        {"the right login", right.c_str(), true},
    };
    // The refused logins must come before the accepted one: they are judged by the subscriber
    // having received nothing at all, which no longer holds once a bridge has got in.
    for (const login_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra;
        if (c.file_text != nullptr) {
            const std::string path = temp_dir() + "/login-" + std::to_string(getpid());
            std::ofstream(path) << c.file_text;
            extra = {"--password-file", path};
        }
        start_bridge({target("hall", u)}, extra);
        if (c.accepted) {
            EXPECT_TRUE(availability_becomes(s, "hall", "online")) << bridge_log();
            EXPECT_TRUE(scans_arrive(s, "hall", 1));
        } else {
            EXPECT_TRUE(eventually(
                [&] { return bridge_log().find("not authorised") != std::string::npos; }, 10000))
                << bridge_log();
            EXPECT_TRUE(s.messages().empty());
        }
        // Arguments can be read by other users through /proc, so the password must not be among
        // them. This has to be looked at while the bridge still runs, as the entry goes away with
        // the process.
        EXPECT_EQ(read_file("/proc/" + std::to_string(bridge.pid) + "/cmdline").find(secret),
                  std::string::npos);
        kill(bridge.pid, SIGTERM);
        // A refused bridge does not give up by itself: it is still there to take the SIGTERM and
        // leaves with 0 in every case.
        EXPECT_EQ(wait_program(bridge, 10000), 0);
        EXPECT_EQ(bridge_log().find(secret), std::string::npos) << bridge_log();
    }
}

TEST_F(mqtt_bridge_test, localhost_reaches_a_broker_on_127_0_0_1_past_its_ipv6_address) {
    std::string why;
    // Tries the setup on a harmless program first, because start_bridge would quietly fall back to
    // the machine's own localhost and the test would then prove nothing.
    if (with_dual_localhost({"/bin/true"}, why).empty()) {
        GTEST_SKIP() << why;
    }
    start_broker_with();
    const unit_run &u = start_unit(steady_signals, "S-S-----");
    test_subscriber &s = subscribe();
    start_bridge({target("hall", u)}, {}, "localhost");
    EXPECT_TRUE(availability_becomes(s, "hall", "online")) << bridge_log();
    EXPECT_TRUE(scans_arrive(s, "hall", 2)) << bridge_log();
    // The failed attempt on ::1 is part of a normal connect and must not show up in the log as an
    // error.
    EXPECT_EQ(bridge_log().find("refused"), std::string::npos) << bridge_log();
}

TEST_F(mqtt_bridge_test, tls_with_the_brokers_certificate_checked) {
    test_certificates own, other;
    const std::string stem = std::to_string(getpid());
    ASSERT_TRUE(make_certificates(temp_dir(), "own-" + stem, "IP:127.0.0.1", own));
    // Names the same address as the first certificate, so in the case that uses it the signing CA
    // is the only difference.
    ASSERT_TRUE(make_certificates(temp_dir(), "other-" + stem, "IP:127.0.0.1", other));
    broker_config config;
    config.cafile = own.ca;
    config.certfile = own.server_cert;
    config.keyfile = own.server_key;
    start_broker_with(config);
    const unit_run &u = start_unit(steady_signals, "S-S-----");
    // The third field is the CA file, so the test's own subscriber also speaks TLS to this broker.
    test_subscriber &s = subscribe({"", "", own.ca});

    struct tls_case {
        const char *name;
        std::string cafile;
        std::string host;
        bool accepted;
    };
    const tls_case cases[] = {
        {"signed by another CA", other.ca, "127.0.0.1", false},
        {"a host name the certificate does not hold", own.ca, "localhost", false},
        {"its own CA and the address it names", own.ca, "127.0.0.1", true},
    };
    for (const tls_case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = s.messages().size();
        start_bridge({target("hall", u)}, {"--cafile", c.cafile}, c.host);
        if (c.accepted) {
            EXPECT_TRUE(scans_arrive(s, "hall", 2, 10000, from)) << bridge_log();
            EXPECT_EQ(availability(s.messages(), topic("hall", "availability")), "online");
        } else {
            // Both the wrong CA and the wrong host name end in the same OpenSSL message, so one
            // text serves for the two cases.
            EXPECT_TRUE(eventually(
                [&] { return bridge_log().find("certificate verify failed") != std::string::npos; },
                10000))
                << bridge_log();
            EXPECT_TRUE(s.messages().empty());
        }
        kill(bridge.pid, SIGTERM);
        EXPECT_EQ(wait_program(bridge, 10000), 0);
    }
}

} // namespace
