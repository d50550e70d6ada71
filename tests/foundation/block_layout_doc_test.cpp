// The header is the one authority for the block's layout: the table of
// zeltad(8) must name every word at the offset the header gives it, and
// nothing else.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/process.h"
#include "zelta/shared_block.h"

namespace {

struct layout_row {
    std::string words; // "2", or "3-10"
    std::string bytes; // "8", or "12-40"
    std::string name;  // "scan_count", or "filtered_mv[8]"
};

// A man page's "\-" is a minus sign; in the table it is the range's dash.
std::string unescaped(std::string text) {
    for (auto at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) {
        text.replace(at, 2, "-");
    }
    return text;
}

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The rows of the table in SHARED BLOCK, its heading row left out.
std::vector<layout_row> man_page_rows() {
    const std::string page = read_file(ZELTA_SOURCE_DIR "/man/zeltad.8");
    const size_t section = page.find("\n.SH SHARED BLOCK\n");
    const size_t start = page.find("\n.TS\n", section);
    const size_t end = page.find("\n.TE\n", start);
    std::vector<layout_row> rows;
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return rows;
    }
    const std::string table = page.substr(start + 5, end - start - 5);
    size_t at = table.find('\n') + 1; // past the format line
    at = table.find('\n', at) + 1;    // past the heading row
    while (at < table.size()) {
        size_t next = table.find('\n', at);
        next = next == std::string::npos ? table.size() : next;
        const auto fields = split_tabs(unescaped(table.substr(at, next - at)));
        if (fields.size() >= 3) {
            rows.push_back({fields[0], fields[1], fields[2]});
        }
        at = next + 1;
    }
    return rows;
}

// What the header says of one member: "first-last" words and bytes.
layout_row header_row(const char *name, size_t offset, size_t size) {
    const size_t first = offset, last = offset + size - sizeof(int32_t);
    const auto range = [](size_t a, size_t b) {
        return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
    };
    const size_t count = size / sizeof(int32_t);
    return {range(first / 4, last / 4), range(first, last),
            count == 1 ? name : std::string(name) + "[" + std::to_string(count) + "]"};
}

TEST(block_layout_doc, the_man_page_table_is_the_headers_layout) {
    const shared_block b{};
    const layout_row expected[] = {
        header_row("reserved", offsetof(shared_block, reserved), sizeof b.reserved),
        header_row("running", offsetof(shared_block, running), sizeof b.running),
        header_row("scan_count", offsetof(shared_block, scan_count), sizeof b.scan_count),
        header_row("filtered_mv", offsetof(shared_block, filtered_mv), sizeof b.filtered_mv),
        header_row("raw_mv", offsetof(shared_block, raw_mv), sizeof b.raw_mv),
    };
    const auto rows = man_page_rows();
    ASSERT_EQ(rows.size(), std::size(expected)) << "one row per member of shared_block";
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(rows[i].words, expected[i].words);
        EXPECT_EQ(rows[i].bytes, expected[i].bytes);
        EXPECT_EQ(rows[i].name, expected[i].name);
    }
    const size_t covered = sizeof b.reserved + sizeof b.running + sizeof b.scan_count + sizeof b.filtered_mv +
              sizeof b.raw_mv;
    EXPECT_EQ(covered, sizeof(shared_block)) << "a member the table does not list";
    EXPECT_EQ(sizeof(shared_block), static_cast<size_t>(ZELTA_BLOCK_SIZE));
}

} // namespace
