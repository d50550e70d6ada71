// The live page in a real browser: headless Chromium from Debian loads it
// from zelta-exporter in front of a healthy unit, a silenced one and a target
// with no daemon. The DOM after the page's script has run must hold the
// simulator's values and each state and mark; a screenshot stays in the
// build tree (ARTIFACTS_DIR) for a person to look at, at 360 x 740, 1280 x
// 900 and, in the wall view, 1920 x 1080.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "exporter/devtools.h"
#include "exporter/exporter_support.h"
#include "support/json.h"
#include "support/requires.h"

namespace {

// ZELTA_CHROMIUM in the environment, else the one found at configure time.
std::string chromium_path() {
    // A variable that is set but empty counts as not set.
    const char *setting = std::getenv("ZELTA_CHROMIUM");
    return setting != nullptr && *setting != 0 ? setting : CHROMIUM_BIN;
}

// The options shared by the DOM dump and the DevTools runs. Callers pass a different profile
// directory for each kind of run, since a Chromium started on a profile already in use may hand
// over to the running one instead of starting afresh.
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
    // Finds name="value" pairs with lower-case names: <td class="value" data-mv="610"> gives class
    // as value and data-mv as 610. Should a name come twice, the later value wins.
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

// Cuts the DOM into cards with regular expressions rather than a parser. It first notes where the
// section tags start, then takes the text from one start to the next as one card and looks for
// channel rows inside it. The result is keyed by data-target, so it relies on target names being
// unique.
std::map<std::string, card> cards_of(const std::string &dom) {
    std::map<std::string, card> cards;
    static const std::regex section("<section[^>]*>");
    // The lazy .*? ends the match at the first value cell after the row's tag. As a dot does not
    // match a line break, a row must stand on one line up to that cell.
    static const std::regex row(
        "<tr[^>]*data-channel=\"([1-8])\"[^>]*>.*?<td class=\"value\"[^>]*>");
    std::vector<std::pair<size_t, std::string>> starts;
    for (std::sregex_iterator it(dom.begin(), dom.end(), section), end; it != end; ++it) {
        starts.emplace_back(static_cast<size_t>(it->position()), it->str());
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        // The last card has no successor and runs to the end of the DOM, so its text also holds
        // whatever follows the section.
        const size_t stop = i + 1 < starts.size() ? starts[i + 1].first : dom.size();
        card c;
        c.section = attributes(starts[i].second);
        c.text = dom.substr(starts[i].first, stop - starts[i].first);
        for (std::sregex_iterator it(c.text.begin(), c.text.end(), row), end; it != end; ++it) {
            const std::string whole = it->str();
            const int channel = std::stoi((*it)[1]);
            // The text up to the first '>' is the row's own tag. If data-state is missing, at()
            // throws and the test fails there instead of storing an empty state.
            c.row_state[channel] = attributes(whole.substr(0, whole.find('>'))).at("data-state");
            // The match ends with the value cell's opening tag, so the last "<td" in it is that
            // cell, whatever cells come before.
            c.row_mv[channel] = attributes(whole.substr(whole.rfind("<td"))).at("data-mv");
        }
        cards[c.section["data-target"]] = c;
    }
    return cards;
}

class exporter_browser : public testing::Test {
  protected:
    void SetUp() override {
        // Without a browser nothing is started and SetUp ends here.
        if (!have_program(chromium_path(), "chromium, or set ZELTA_CHROMIUM")) {
            return;
        }
        std::string why;
        // Constant inputs let the test work out the expected millivolts beforehand. Channel 4
        // moves, so only its state can be checked, and the channels marked "-" must show as
        // inactive.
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
        // The unique number keeps test runs apart, and the browser runs below add a subdirectory
        // of their own.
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
        // Silent and stale are separate conditions, so both are awaited: first the state with its
        // 1000 ms limit, then the stale marks of channels 1 and 2. The search is on the raw JSON
        // text, so it depends on the order and spacing of the snapshot's fields.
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

    // The query is appended as it is, so callers include the question mark, as in "?check".
    std::string url(const std::string &query = "") const {
        return "http://" + exporter.address + "/" + query;
    }

    // The page in a viewport of exactly width x height, once it has shown
    // data for at least settle_ms: what it measured of itself (?check), and
    // a screenshot in ARTIFACTS_DIR/shot.png.
    json_value layout_at(const std::string &page, int width, int height, const std::string &shot,
                         int settle_ms = 2000) {
        devtools_page browser;
        std::string error;
        std::vector<std::string> argv = chromium_command(profile + "/" + shot);
        // Hidden scroll bars take no room from the viewport, so the page has the full width asked
        // for.
        argv.push_back("--hide-scrollbars");
        EXPECT_TRUE(open_page(browser, argv, page, width, height, error)) << error;
        std::string text;
        const bool measured = eventually(
            [&] {
                // Until the page has made the layout-check element, the empty object stands in for
                // it and the expression yields an empty string, not a script error. The loop then
                // simply asks again.
                return evaluate(browser,
                                "(document.getElementById('layout-check') || {}).textContent || ''",
                                text, error) &&
                       !text.empty();
            },
            20000);
        EXPECT_TRUE(measured) << error;
        // The wait starts after the first measurement has appeared, so settle_ms counts from a
        // page that is already at work, not from the start of the browser.
        usleep(static_cast<useconds_t>(settle_ms) * 1000);
        // Read a second time, because the text from the loop is from before the wait. This way the
        // numbers and the screenshot describe nearly the same page.
        evaluate(browser, "document.getElementById('layout-check').textContent", text, error);
        const std::string path = std::string(ARTIFACTS_DIR) + "/" + shot + ".png";
        EXPECT_TRUE(screenshot(browser, path, error)) << error;
        close_page(browser);
        const std::string png = read_file(path);
        // A missing or truncated file fails here; the size is a rough floor, not an expected
        // value.
        EXPECT_GT(png.size(), 8000u) << "no screenshot at " << path;
        // Byte 0 of the PNG signature is not a letter; bytes 1 to 3 spell the name.
        EXPECT_EQ(png.substr(1, 3), "PNG");
        const std::optional<json_value> parsed = parse_json(text, error);
        EXPECT_TRUE(parsed) << error << ": " << text.substr(0, 400);
        return parsed ? *parsed : json_value{};
    }

    daemon_pair bench, line;
    exporter_run exporter;
    std::string profile;
};

TEST_F(exporter_browser, the_page_shows_live_values_states_and_marks_and_a_screenshot_is_kept) {
    // Done before the browser starts, so the dumped page shows the line unit as silent and stale
    // from its first update.
    silence_line();

    std::vector<std::string> dump = chromium_command(profile + "/dom");
    // The budget is in milliseconds of the page's own time: Chromium lets the script's timers run
    // through 4 s, then writes out the DOM and exits.
    dump.insert(dump.end(), {"--virtual-time-budget=4000", "--dump-dom", url()});
    const run_result dom = run_program(dump, {}, 60000);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::map<std::string, card> cards = cards_of(dom.out);
    // One card each for bench, line and spare. This is an assertion because the lookups with at()
    // below need them.
    ASSERT_EQ(cards.size(), 3u) << dom.out;

    const card &b = cards.at("bench");
    EXPECT_EQ(b.section.at("data-up"), "true");
    EXPECT_EQ(b.section.at("data-state"), "ok");
    // The same conversion helper gives the expected values, and they are compared as text, so the
    // page's data-mv must match digit for digit.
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
    // A target that is down must also say why, not just carry the mark.
    EXPECT_NE(s.text.find("no shared block under key"), std::string::npos);

    static const std::regex updates("data-updates=\"([0-9]+)\"");
    std::smatch count;
    ASSERT_TRUE(std::regex_search(dom.out, count, updates));
    // Five updates a second over 4 s would make 20, so 10 leaves half of them as slack for a slow
    // machine.
    EXPECT_GE(std::stoi(count[1]), 10) << "about five updates a second for 4 s";

    // The tab's title names the worst state, and how many units are not ok.
    EXPECT_NE(dom.out.find("<title>DOWN 2/3 \u00b7 zelta live</title>"), std::string::npos)
        << dom.out.substr(0, 400);
}

// Takes one part of a computed colour and scales it to 0..1; at is 1 for red, 2 for green and 3
// for blue. For "rgb(255, 128, 0)" and 2 it gives 128 / 255, about 0.50. Text in another form
// gives -1, as does an alpha of 0, while a partly transparent colour is read as if it were solid.
double channel_value(const std::string &color, size_t at) {
    static const std::regex rgb("rgba?\\(([0-9.]+), ([0-9.]+), ([0-9.]+)(, ([0-9.]+))?\\)");
    std::smatch m;
    if (!std::regex_match(color, m, rgb)) {
        return -1;
    }
    if (m[5].matched && std::stod(m[5]) == 0) {
        return -1; // transparent: the card shows through
    }
    return std::stod(m[at]) / 255.0;
}

// Relative luminance (ITU-R BT.709) of a computed colour; -1 for transparent.
double luminance(const std::string &color) {
    const double r = channel_value(color, 1), g = channel_value(color, 2), b = channel_value(color, 3);
    // Testing red is enough: the three calls read the same text, and whether they give -1 does not
    // depend on the part asked for. The weights add up to 1, so white gives 1 and black 0.
    return r < 0 ? -1 : 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

TEST_F(exporter_browser, each_state_has_its_word_colour_and_a_look_that_survives_grey_scale) {
    // A short settling time will do here, since the check reads the styles and not live values.
    const json_value layout = layout_at(url("?check"), 1280, 900, "states-1280x900", 200);
    const json_value *styles = layout.find("styles");
    ASSERT_NE(styles, nullptr);
    // Both maps are keyed by the state's word and filled together, so a word found in one is also
    // in the other and grey.at() below cannot miss.
    std::map<std::string, std::string> colour, grey;
    for (const json_value &s : styles->items) {
        const std::string word = s.find("word")->text;
        // In colour: background, its pattern, border and text as computed.
        colour[word] = s.find("background")->text + "|" + s.find("image")->text + "|" +
                       s.find("border")->text + "|" + s.find("color")->text;
        // In grey: lightness in steps of a fifth, striped or not, the border's
        // line, light or dark text.
        const double fill = luminance(s.find("background")->text);
        const bool striped = s.find("image")->text != "none";
        // A pattern outranks the fill, so two striped looks must differ in border or text.
        // Otherwise the fill is cut to a step: rgb(128, 128, 128) has luminance 0.50, times 5 is
        // 2.5, so step 2. A transparent fill has luminance -1 and becomes "outlined".
        grey[word] = (striped ? std::string("striped") : fill < 0 ? "outlined" : std::to_string(
                                                                               static_cast<int>(fill * 5))) +
                     "|" + s.find("border")->text + "|" +
                     (luminance(s.find("color")->text) > 0.5 ? "light text" : "dark text");
    }
    const std::vector<std::string> words = {"ok", "late", "stale", "unknown", "silent",
                                            "unplugged", "down", "inactive"};
    // The comparison below covers just the words the page delivered, so a state missing from the
    // legend would go unnoticed without this check.
    for (const std::string &w : words) {
        EXPECT_EQ(colour.count(w), 1u) << w << " is missing from the legend";
    }
    for (const auto &[a, look] : colour) {
        for (const auto &[b, other] : colour) {
            // Takes each pair once and leaves out a word compared with itself; eight words make 28
            // pairs.
            if (a < b) {
                EXPECT_NE(look, other) << a << " and " << b << " look alike";
                EXPECT_NE(grey.at(a), grey.at(b)) << a << " and " << b << " look alike in grey: "
                                                  << grey.at(a);
            }
        }
    }
}

// The key columns of every row (channel, value, state, age) inside a 360 px
// screen, nothing wider than the screen, nothing cut off.
TEST_F(exporter_browser, a_phone_gets_every_key_column_without_scrolling_sideways) {
    silence_line(); // the widest marks: stale
    const json_value layout = layout_at(url("?check"), 360, 740, "live-360x740");
    const json_value &scroll = *layout.find("scroll");
    // Content wider than the client area is what makes a page scroll sideways, so the two widths
    // are compared rather than the cells alone.
    EXPECT_LE(scroll.find("width")->number, scroll.find("client_width")->number)
        << "a horizontal scroll bar";
    EXPECT_LE(scroll.find("client_width")->number, 360);
    const json_value &cells = *layout.find("key_cells");
    // 96 cells in all. It is an assertion because an empty list would let the loop below pass
    // without checking anything.
    ASSERT_EQ(cells.items.size(), 3u * 8u * 4u) << "three units, eight rows, four key cells";
    for (const json_value &cell : cells.items) {
        SCOPED_TRACE(cell.find("cls")->text);
        // A hidden cell would have no width and could still pass the edge checks below, so a
        // minimum width is asked for first.
        EXPECT_GT(cell.find("width")->number, 10) << "shown";
        EXPECT_GE(cell.find("left")->number, 0);
        EXPECT_LE(cell.find("right")->number, 360);
        EXPECT_FALSE(cell.find("clipped")->boolean)
            << "cut off: \"" << cell.find("text")->text << "\" needs "
            << cell.find("scroll_width")->number << " px of " << cell.find("client_width")->number;
    }
    // The desktop width, for the screenshot and the same checks.
    const json_value wide = layout_at(url("?check"), 1280, 900, "live-1280x900");
    EXPECT_LE(wide.find("scroll")->find("width")->number,
              wide.find("scroll")->find("client_width")->number);
    for (const json_value &cell : wide.find("key_cells")->items) {
        EXPECT_FALSE(cell.find("clipped")->boolean)
            << cell.find("cls")->text << " cut off: \"" << cell.find("text")->text << "\" needs "
            << cell.find("scroll_width")->number << " px of " << cell.find("client_width")->number;
    }
}

// The charts start with the exporter's last minutes, not empty.
TEST_F(exporter_browser, the_charts_are_drawn_at_load_from_the_exporters_history) {
    // The exporter must gather history before the page loads; the wait is what fills it.
    usleep(4500 * 1000); // four points a channel, or five
    // No settling time, so the page has had little chance to add points of its own and the count
    // mostly shows what was loaded.
    const json_value layout = layout_at(url("?check"), 1280, 900, "history-1280x900", 0);
    double most_loaded = 0, most_drawn = 0;
    // Only the largest count matters, as channels without readings may have no points.
    for (const json_value &n : layout.find("history_points")->items) {
        most_loaded = std::max(most_loaded, n.number);
    }
    for (const json_value &n : layout.find("chart_points")->items) {
        most_drawn = std::max(most_drawn, n.number);
    }
    // One below the four points expected, for a late first reading.
    EXPECT_GE(most_loaded, 3) << "points of the exporter's history";
    // The drawn points include the loaded ones, so a smaller number would mean that history was
    // fetched but not drawn.
    EXPECT_GE(most_drawn, most_loaded) << "drawn, with the page's own";
}

// ?wall on a 1920 x 1080 screen: eight units fill it, large, nothing to scroll.
TEST_F(exporter_browser, the_wall_view_fills_a_full_hd_screen_with_eight_units) {
    std::vector<std::string> options{"--target", target_option(bench), "--target",
                                      target_option(line)};
    // Six spares with bench and line make eight. Each spare gets a fresh key and a free port, so
    // no daemon answers there and it shows as down while still taking up a card.
    for (int i = 0; i < 6; ++i) {
        options.insert(options.end(), {"--target", "spare" + std::to_string(i) + "=" +
                                                       std::to_string(unique_key()) + ":" +
                                                       std::to_string(free_udp_port())});
    }
    // The exporter from SetUp knows three targets, so it is replaced. Storing the new one in the
    // same member lets TearDown stop it.
    stop_exporter(exporter);
    exporter = start_exporter(options);
    ASSERT_FALSE(exporter.address.empty()) << read_file(exporter.process.err_path);
    const json_value layout = layout_at(url("?wall&check"), 1920, 1080, "wall-1920x1080");
    const json_value &scroll = *layout.find("scroll");
    EXPECT_LE(scroll.find("width")->number, 1920);
    // Unlike the phone test, this one limits the height as well, since nobody scrolls a wall
    // screen.
    EXPECT_LE(scroll.find("height")->number, 1080) << "a vertical scroll bar";
    const json_value &cards = *layout.find("cards");
    ASSERT_EQ(cards.items.size(), 8u);
    double area = 0;
    for (const json_value &c : cards.items) {
        EXPECT_LE(c.find("bottom")->number, 1080);
        EXPECT_LE(c.find("right")->number, 1920);
        // Adds up the cards' rectangles in pixels. The screen has 1920 x 1080 = 2,073,600, so the
        // cards must cover at least 1,658,880, and gaps and margins may take no more than a fifth.
        area += (c.find("right")->number - c.find("left")->number) *
                (c.find("bottom")->number - c.find("top")->number);
    }
    EXPECT_GE(area / (1920.0 * 1080.0), 0.8) << "the cards fill the screen";
    EXPECT_GE(layout.find("value_font_px")->number, 24) << "large type";
    // Large type is worth nothing if it is cut off, so the key cells are checked here as well.
    for (const json_value &cell : layout.find("key_cells")->items) {
        EXPECT_FALSE(cell.find("clipped")->boolean)
            << cell.find("cls")->text << " cut off: \"" << cell.find("text")->text << "\" needs "
            << cell.find("scroll_width")->number << " px of " << cell.find("client_width")->number;
    }
}

} // namespace
