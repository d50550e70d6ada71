// The simulator's example, as zelta-sim --help and zelta-sim(1) print it
// (README.md's runs as written in tests/docs), pasted into a shell: each is
// taken from its document, given the test's own folder, key and port, and
// run by bash with -e, so that every command of it must succeed. The simulator, zeltad and zeltactl come from
// the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "support/daemon.h"
#include "support/requires.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The lines after "Example" up to the next empty one, their indent removed.
std::string help_example() {
    const run_result help = run_program({ZELTA_SIM_BIN, "--help"});
    std::string example;
    bool in_example = false;
    for (const auto &line : lines_of(help.out)) {
        if (line.rfind("Example", 0) == 0) {
            in_example = true;
        } else if (in_example && line.empty()) {
            break;
        } else if (in_example && line.rfind("  ", 0) == 0) {
            example += line.substr(2) + "\n";
        }
    }
    return example;
}

// The .nf block of EXAMPLES, with the two escapes it uses read back.
std::string man_example() {
    const auto lines = lines_of(read_file(ZELTA_SOURCE_DIR "/man/zelta-sim.1"));
    std::string example;
    bool in_section = false, in_block = false;
    for (const auto &line : lines) {
        if (line.rfind(".SH ", 0) == 0) {
            in_section = line == ".SH EXAMPLES";
        } else if (in_section && line == ".nf") {
            in_block = true;
        } else if (in_block && line == ".fi") {
            break;
        } else if (in_block) {
            std::string text;
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '-' || line[i + 1] == 'e')) {
                    text += line[i + 1] == '-' ? '-' : '\\';
                    ++i;
                } else {
                    text += line[i];
                }
            }
            example += text + "\n";
        }
    }
    return example;
}

// Replaces every occurrence; returns how many there were.
int replace_all(std::string &text, const std::string &from, const std::string &to) {
    int count = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

// The pids of the processes whose command line names path: the ones the
// example started.
std::vector<int> processes_naming(const std::string &path) {
    return processes_whose("cmdline", [&](std::string command) {
        std::replace(command.begin(), command.end(), '\0', ' ');
        return command.find(path) != std::string::npos;
    });
}

struct example_case {
    const char *name;
    std::string (*extract)();
};

void PrintTo(const example_case &c, std::ostream *out) {
    *out << c.name;
}

class example_test : public testing::TestWithParam<example_case> {
  protected:
    void SetUp() override {
        dir = temp_dir() + "/example-" + GetParam().name;
        mkdir(dir.c_str(), 0755);
        key = unique_key();
        port = free_udp_port();
    }
    void TearDown() override {
        for (const int pid : processes_naming(dir)) {
            kill(pid, SIGKILL);
        }
        remove_segment(key);
        for (const char *name : {"/zelta0", "/zelta.ctl", "/example.sh"}) {
            unlink((dir + name).c_str());
        }
        rmdir(dir.c_str());
    }
    std::string dir;
    int key = 0;
    int port = 0;
};

TEST_P(example_test, works_when_pasted_into_a_shell) {
    if (!have_program("/usr/bin/socat", "socat")) {
        return;
    }
    std::string example = GetParam().extract();
    ASSERT_NE(example.find("zelta-sim --background"), std::string::npos) << example;
    // The example's own paths, key and port become the test's.
    EXPECT_GE(replace_all(example, "/tmp/zelta0", dir + "/zelta0"), 2) << example;
    EXPECT_GE(replace_all(example, "/tmp/zelta.ctl", dir + "/zelta.ctl"), 3) << example;
    EXPECT_GE(replace_all(example, "-k 4711", "-k " + std::to_string(key)), 2) << example;
    EXPECT_EQ(replace_all(example, "-p 4711", "-p " + std::to_string(port)), 1) << example;
    ASSERT_EQ(example.find("4711"), std::string::npos) << example;
    ASSERT_EQ(example.find("/tmp/zelta0"), std::string::npos) << example;
    ASSERT_EQ(example.find("/tmp/zelta.ctl"), std::string::npos) << example;

    const std::string script = dir + "/example.sh";
    const std::string path =
        std::string("PATH=") + ZELTA_SIM_DIR + ":" + ZELTAD_DIR + ":" + ZELTACTL_DIR + ":$PATH\n";
    FILE *file = std::fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs((path + example).c_str(), file);
    std::fclose(file);

    const run_result run = run_program({"/bin/bash", "-e", script}, {}, 60000);
    EXPECT_EQ(run.status, 0) << example << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("server ready\n"), std::string::npos) << run.out;
    const auto out_lines = lines_of(run.out);
    EXPECT_EQ(std::count(out_lines.begin(), out_lines.end(), "ok"), 3)
        << "one \"ok\" for each control command:\n"
        << run.out;
    EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;

    // zeltad stopped through its block; the simulator ended on kill and took
    // its link and socket with it.
    shared_block *block = attach_block(key);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(load_word(block->running), 0);
    EXPECT_GT(load_word(block->scan_count), 0);
    detach_block(block);
    EXPECT_TRUE(eventually([&] { return processes_naming(dir).empty(); }, 5000));
    struct stat info {};
    EXPECT_NE(lstat((dir + "/zelta0").c_str(), &info), 0);
    EXPECT_NE(lstat((dir + "/zelta.ctl").c_str(), &info), 0);
}

INSTANTIATE_TEST_SUITE_P(documents, example_test,
                         testing::Values(example_case{"help", help_example},
                                         example_case{"man_page", man_example}),
                         [](const testing::TestParamInfo<example_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
