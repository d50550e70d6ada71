// The live page in a real browser: headless Chromium from Debian loads it
// from zelta-exporter in front of a healthy unit, a silenced one and a target
// with no daemon. The DOM after the page's script has run must hold the
// simulator's values and each state and mark; a screenshot stays in the
// build tree (SCREENSHOT_PATH) for a person to look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "exporter/exporter_support.h"
#include "support/requires.h"

namespace {

// ZELTA_CHROMIUM in the environment, else the one found at configure time.
std::string chromium_path() {
    const char *setting = std::getenv("ZELTA_CHROMIUM");
    return setting != nullptr && *setting != 0 ? setting : CHROMIUM_BIN;
}

std::vector<std::string> chromium_command(const std::string &profile) {
    std::vector<std::string> argv{chromium_path(),
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile};
    if (geteuid() == 0) {
        argv.push_back("--no-sandbox"); // Chromium's sandbox refuses to run as root
    }
    return argv;
}

// The attributes of one element's opening tag.
std::map<std::string, std::string> attributes(const std::string &tag) {
    std::map<std::string, std::string> found;
    static const std::regex attribute("([a-z-]+)=\"([^\"]*)\"");
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it) {
        found[(*it)[1]] = (*it)[2];
    }
    return found;
}

// One target card as the DOM shows it.
struct card {
    std::map<std::string, std::string> section; // its attributes
    std::map<int, std::string> row_state;       // channel -> fresh | stale | inactive | unknown
    std::map<int, std::string> row_mv;          // channel -> data-mv of its value cell
    std::string text;
};

std::map<std::string, card> cards_of(const std::string &dom) {
    std::map<std::string, card> cards;
    static const std::regex section("<section[^>]*>");
    static const std::regex row(
        "<tr[^>]*data-channel=\"([1-8])\"[^>]*>.*?<td class=\"value\"[^>]*>");
    std::vector<std::pair<size_t, std::string>> starts;
    for (std::sregex_iterator it(dom.begin(), dom.end(), section), end; it != end; ++it) {
        starts.emplace_back(static_cast<size_t>(it->position()), it->str());
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t stop = i + 1 < starts.size() ? starts[i + 1].first : dom.size();
        card c;
        c.section = attributes(starts[i].second);
        c.text = dom.substr(starts[i].first, stop - starts[i].first);
        for (std::sregex_iterator it(c.text.begin(), c.text.end(), row), end; it != end; ++it) {
            const std::string whole = it->str();
            const int channel = std::stoi((*it)[1]);
            c.row_state[channel] = attributes(whole.substr(0, whole.find('>'))).at("data-state");
            c.row_mv[channel] = attributes(whole.substr(whole.rfind("<td"))).at("data-mv");
        }
        cards[c.section["data-target"]] = c;
    }
    return cards;
}

class exporter_browser : public testing::Test {
  protected:
    void SetUp() override {
        if (!have_program(chromium_path(), "chromium, or set ZELTA_CHROMIUM")) {
            return;
        }
        std::string why;
        ASSERT_TRUE(
            start_pair(bench, "bench",
                       {"--instant", "--channel", "1=const:1000", "--channel", "2=const:-2048",
                        "--channel", "4=sine:amplitude=3000,period=2", "--channel", "8=const:4095"},
                       {"-r", "12", "-t", "SS-S---S"}, why))
            << why;
        ASSERT_TRUE(start_pair(line, "line", {"--instant", "--channel", "1=const:100"},
                               {"-r", "8", "-t", "SS------"}, why))
            << why;
        // "spare" names a key and port where no zeltad runs.
        exporter = start_exporter(
            {"--target", target_option(bench), "--target", target_option(line), "--target",
             "spare=" + std::to_string(unique_key()) + ":" + std::to_string(free_udp_port())});
        ASSERT_FALSE(exporter.address.empty()) << read_file(exporter.process.err_path);
        profile = temp_dir() + "/chromium-" + std::to_string(unique_key());
        mkdir(profile.c_str(), 0700);
    }

    void TearDown() override {
        stop_exporter(exporter);
        stop_pair(bench);
        stop_pair(line);
    }

    // The line unit falls silent until its channels go stale (1 s at least).
    void silence_line() {
        ASSERT_EQ(sim_control(line.sim, "fault silent").substr(0, 2), "ok");
        ASSERT_TRUE(eventually(
            [&] {
                return http_get(exporter.address, "/api/v1/snapshot")
                               .body.find("\"state\":\"silent\",\"stale_ms\":1000,\"age_ms\":[") !=
                           std::string::npos &&
                       http_get(exporter.address, "/api/v1/snapshot")
                               .body.find("\"stale\":[true,true,") != std::string::npos;
            },
            20000));
    }

    std::string url() const { return "http://" + exporter.address + "/"; }

    daemon_pair bench, line;
    exporter_run exporter;
    std::string profile;
};

TEST_F(exporter_browser, the_page_shows_live_values_states_and_marks_and_a_screenshot_is_kept) {
    silence_line();

    std::vector<std::string> dump = chromium_command(profile + "/dom");
    dump.insert(dump.end(), {"--virtual-time-budget=4000", "--dump-dom", url()});
    const run_result dom = run_program(dump, {}, 60000);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::map<std::string, card> cards = cards_of(dom.out);
    ASSERT_EQ(cards.size(), 3u) << dom.out;

    const card &b = cards.at("bench");
    EXPECT_EQ(b.section.at("data-up"), "true");
    EXPECT_EQ(b.section.at("data-state"), "ok");
    const std::map<int, std::string> bench_mv = {{1, std::to_string(millivolts(1000, 12))},
                                                 {2, std::to_string(millivolts(-2048, 12))},
                                                 {8, std::to_string(millivolts(4095, 12))}};
    for (const auto &[channel, mv] : bench_mv) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(b.row_mv.at(channel), mv);
        EXPECT_EQ(b.row_state.at(channel), "fresh");
    }
    EXPECT_EQ(b.row_state.at(4), "fresh") << "the sine";
    for (int channel : {3, 5, 6, 7}) {
        EXPECT_EQ(b.row_state.at(channel), "inactive") << channel;
        EXPECT_EQ(b.row_mv.at(channel), "") << "an inactive channel shows no number";
    }
    EXPECT_NE(b.text.find(">0.610<"), std::string::npos) << "1000 counts at 12 bits as volts";

    const card &l = cards.at("line");
    EXPECT_EQ(l.section.at("data-state"), "silent");
    EXPECT_EQ(l.row_state.at(1), "stale");
    EXPECT_EQ(l.row_state.at(2), "stale");
    EXPECT_NE(l.text.find(">stale<"), std::string::npos);

    const card &s = cards.at("spare");
    EXPECT_EQ(s.section.at("data-up"), "false");
    EXPECT_EQ(s.section.at("data-state"), "down");
    EXPECT_NE(s.text.find("no shared block under key"), std::string::npos);

    static const std::regex updates("data-updates=\"([0-9]+)\"");
    std::smatch count;
    ASSERT_TRUE(std::regex_search(dom.out, count, updates));
    EXPECT_GE(std::stoi(count[1]), 10) << "about five updates a second for 4 s";

    // The screenshot, after enough updates for the charts to have moved.
    std::vector<std::string> shot = chromium_command(profile + "/shot");
    shot.insert(shot.end(), {"--window-size=1400,1000", "--virtual-time-budget=8000",
                             "--screenshot=" + std::string(SCREENSHOT_PATH), url()});
    const run_result taken = run_program(shot, {}, 60000);
    EXPECT_EQ(taken.status, 0) << taken.err;
    const std::string png = read_file(SCREENSHOT_PATH);
    ASSERT_GT(png.size(), 8000u) << "no screenshot at " << SCREENSHOT_PATH;
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

} // namespace
