// zeltactl record into files against zeltad and zelta-sim: rotation cuts
// between two scans with every scan in exactly one file, a record killed
// with SIGKILL leaves whole rows, and a restart writes a new file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "client_block.h"
#include "support/daemon.h"

namespace {

// Records a running zeltad's scans into CSV files and checks the files as text. SetUp brings up
// the simulated unit, then zeltad, and waits until scans arrive; only then do the tests start
// zeltactl record, which finds key, port and channel names through a config file in the test's own
// directory. data_rows() checks the form of a file and splits it into fields, and the tests follow
// the scan_count column across files to find lost or repeated scans.
constexpr int run_ms = 10000; // generous: the machine may be busy
constexpr size_t record_columns = 36; // time, monotonic_s, scan_count, 8 x 3, state, 8 ages

class record_files : public testing::Test {
  protected:
    sim_unit sim;
    child_process daemon;
    int key = unique_key();
    int port = free_udp_port();
    std::string dir = temp_dir() + "/record-" + std::to_string(key);

    void SetUp() override {
        std::filesystem::create_directory(dir);
        // The temporary stream is closed at the end of this statement, so the config is complete
        // on disk before a record reads it.
        std::ofstream(dir + "/bench.conf") << "KEY=" << key << "\nPORT=" << port
                                           << "\nNAME_1=temperature\nUNIT_1=degC\nSCALE_1=100\n";
        // Two channels at 12 bits: about 120 ms a scan, slow enough for a
        // busy machine's record to see every one.
        ASSERT_TRUE(start_sim(sim, {"--channel", "1=const:1000", "--channel", "4=const:-2048"}));
        daemon = start_daemon(sim, {"-r", "12", "-t", "S--S----", "-f", "1"}, key, port).process;
        shared_block *block = nullptr;
        ASSERT_TRUE(eventually([&] { return (block = ::attach_block(key)) != nullptr; }, run_ms));
        // The result is kept and checked only after the detach: a failing ASSERT returns at once
        // and would leave this process attached to the block.
        const bool scanning = wait_for_scans(block, 2, run_ms);
        ::detach_block(block);
        ASSERT_TRUE(scanning) << read_file(daemon.out_path);
    }
    void TearDown() override {
        // zeltad goes before its segment does, because a running zeltad makes a removed block
        // again.
        stop_program(daemon);
        stop_sim(sim);
        remove_segment(key);
        std::filesystem::remove_all(dir);
    }
    // The name bench is resolved to bench.conf through ZELTA_CONFIG_DIR, so no key or port is
    // passed.
    child_process start_record(const std::vector<std::string> &args) {
        std::vector<std::string> line = {zeltactl(), "record", "bench"};
        line.insert(line.end(), args.begin(), args.end());
        return start_program(line, {"ZELTA_CONFIG_DIR=" + dir});
    }
    std::vector<std::string> csv_files() const {
        std::vector<std::string> files;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() == ".csv") {
                files.push_back(entry.path().string());
            }
        }
        // Directory order is unspecified. The time stamps in the names have a fixed width, so
        // sorting by name puts rotated files in order of time.
        std::sort(files.begin(), files.end());
        return files;
    }
};

// Keeps empty fields, the last one too: "a,,b," gives four. Inactive channels leave such gaps, and
// the column count and fixed indexes rely on them.
std::vector<std::string> fields_of(const std::string &row) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        const size_t comma = row.find(',', at);
        fields.push_back(row.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) {
            return fields;
        }
        at = comma + 1;
    }
}

// A file's data rows, after checking that it has the comment block and the
// header, and that every row is whole.
std::vector<std::vector<std::string>> data_rows(const std::string &path) {
    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind("# zeltactl record\n# unit: bench\n", 0), 0u) << path;
    EXPECT_NE(text.find("# channel 1: name=\"temperature\" unit=\"degC\" scale=100 offset=0\n"),
              std::string::npos);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends inside a row";
    std::vector<std::vector<std::string>> rows;
    bool header = false;
    for (const std::string &line : lines_of(text)) {
        if (line[0] == '#') {
            continue;
        }
        // The first line that is not a comment must be the header; whatever follows counts as
        // data.
        if (!header) {
            EXPECT_EQ(line.rfind("time,monotonic_s,scan_count,filtered_mv_1,", 0), 0u) << line;
            header = true;
            continue;
        }
        rows.push_back(fields_of(line));
        EXPECT_EQ(rows.back().size(), record_columns) << line;
    }
    EXPECT_TRUE(header) << path;
    return rows;
}

TEST_F(record_files, rotation_puts_every_scan_in_exactly_one_file) {
    // A one-second period forces a boundary about every eight scans.
    child_process record =
        start_record({"-o", dir + "/bench.csv", "--rotate", "1s", "--seconds", "3.6"});
    EXPECT_EQ(wait_program(record, run_ms), 0) << read_file(record.err_path);
    const std::vector<std::string> files = csv_files();
    // Files are cut at whole seconds, so 3.6 s touch at least four of them: a start at .0 ends at
    // 3.6 (seconds 0 to 3), a start at .5 ends at 4.1 and touches five.
    ASSERT_GE(files.size(), 4u) << read_file(record.err_path);
    std::map<long, int> seen; // scan_count -> times seen
    // Carried from file to file, so the first row of a file must follow the last row of the one
    // before. -1 skips the check for the very first row.
    long previous = -1;
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        // bench-YYYYmmddTHHMMSSZ.csv: every row's time lies in that second.
        const std::string stamp = file.substr(dir.size() + 7, 16);
        const auto rows = data_rows(file);
        for (const auto &row : rows) {
            // Drops the separators from YYYY-mm-ddTHH:MM:SS: the five characters at 8 are dd, T
            // and HH, those at 14 and 17 the minutes and seconds. Fractions are left out.
            const std::string second = row[0].substr(0, 4) + row[0].substr(5, 2) +
                                       row[0].substr(8, 5) + row[0].substr(14, 2) +
                                       row[0].substr(17, 2) + "Z";
            EXPECT_EQ(second, stamp) << row[0];
            const long scan = std::stol(row[2]);
            ++seen[scan];
            if (previous >= 0) {
                EXPECT_EQ(scan, previous + 1) << "a scan lost at or between cuts";
            }
            previous = scan;
            EXPECT_EQ(row[3], "610");
            // Column 11 is channel 1 of the second group of eight, which starts at 3 + 8.
            EXPECT_EQ(row[11], "61"); // 0.61 V at 100 degC per volt
        }
    }
    for (const auto &[scan, times] : seen) {
        EXPECT_EQ(times, 1) << "scan " << scan;
    }
    // At about 120 ms a scan, 3.6 s hold some 30 scans; 20 leaves room for a slow start.
    EXPECT_GE(seen.size(), 20u);
}

TEST_F(record_files, a_killed_record_leaves_whole_rows_and_a_restart_a_new_file) {
    const std::string path = dir + "/bench.csv";
    child_process first = start_record({"-o", path});
    // The 20 lines include the comment block and the header, so fewer of them are rows.
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(path)).size() >= 20; }, run_ms));
    ASSERT_EQ(kill(first.pid, SIGKILL), 0);
    // Reaped before the file is read, so nothing can be appended between the two reads below. The
    // status is 128 + 9 = 137.
    EXPECT_EQ(wait_program(first, run_ms), 128 + SIGKILL);
    const std::string killed_text = read_file(path);
    const auto killed_rows = data_rows(path);
    EXPECT_GE(killed_rows.size(), 4u);

    child_process second = start_record({"-o", path, "--count", "3"});
    EXPECT_EQ(wait_program(second, run_ms), 0) << read_file(second.err_path);
    EXPECT_NE(read_file(second.err_path).find("recording into " + dir + "/bench-1.csv"),
              std::string::npos)
        << read_file(second.err_path);
    EXPECT_EQ(read_file(path), killed_text) << "the first file was touched";
    const auto rows = data_rows(dir + "/bench-1.csv");
    ASSERT_EQ(rows.size(), 3u);
    // The same zeltad ran on between the two records, so its count must have moved past the last
    // row of the killed one.
    EXPECT_GT(std::stol(rows[0][2]), std::stol(killed_rows.back()[2]));
}

} // namespace
