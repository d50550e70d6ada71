// The demo's non-interactive form: it runs, prints the last values and, however
// it ends (its time up, Ctrl-C, a termination signal), leaves no process, no
// segment and no file behind.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_block.h"

namespace {

constexpr int run_ms = 60000; // the demo builds nothing, but the machine may be busy

// Processes whose environment carries the demo's tag.
std::vector<int> tagged_processes(const std::string &tag) {
    return processes_whose("environ", [&](const std::string &environment) {
        return environment.find(tag + '\0') != std::string::npos;
    });
}

bool directory_is_empty(const std::string &path) {
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    int entries = 0;
    while (readdir(dir) != nullptr) {
        ++entries;
    }
    closedir(dir);
    return entries == 2; // . and ..
}

struct demo_case {
    const char *name;
    int signal; // sent once the daemon scans; 0 to let the time run out
    int status;
};

class demo : public testing::TestWithParam<demo_case> {
  protected:
    int key = unique_key();
    std::string work = temp_dir() + "/demo-" + std::to_string(key);
    child_process script;

    std::string tag() const { return "ZELTA_DEMO_TAG=zelta-demo-" + std::to_string(key); }

    void TearDown() override {
        stop_program(script);
        // A test that failed half-way has not swept the demo's children yet.
        for (int pid : tagged_processes(tag())) {
            kill(pid, SIGKILL);
        }
        unlink(script.out_path.c_str());
        unlink(script.err_path.c_str());
        std::filesystem::remove_all(work);
        remove_segment(key);
    }
};

TEST_P(demo, leaves_nothing_behind) {
    const auto &c = GetParam();
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    remove_segment(key);
    script = start_program({"/bin/bash", DEMO_SCRIPT, "--build-dir", BUILD_DIR, "--seconds",
                            c.signal == 0 ? "1" : "60", "--key", std::to_string(key), "--port",
                            std::to_string(free_udp_port())},
                           {"TMPDIR=" + work});
    if (c.signal != 0) {
        ASSERT_TRUE(eventually(
            [&] { return read_file(script.out_path).find("is scanning") != std::string::npos; },
            run_ms))
            << read_file(script.out_path) << read_file(script.err_path);
        kill(script.pid, c.signal);
    }
    EXPECT_EQ(wait_program(script, run_ms), c.status) << read_file(script.err_path);
    const std::string out = read_file(script.out_path);
    EXPECT_NE(out.find("demo: stopping zeltad through the shared block"), std::string::npos) << out;
    if (c.signal == 0) {
        EXPECT_NE(out.find("channel  filtered_mv  raw_mv"), std::string::npos) << out;
        EXPECT_NE(out.find("8 active channels"), std::string::npos) << out;
    }
    for (int pid : tagged_processes(tag())) {
        ADD_FAILURE() << "a process of the demo still runs: " << pid << " "
                      << read_file("/proc/" + std::to_string(pid) + "/cmdline");
    } // TearDown ends them: not ours to reap, but not to be left running either
    EXPECT_LT(shmget(key, 0, 0), 0) << "the demo's segment is still there";
    EXPECT_TRUE(directory_is_empty(work)) << "the demo left files in " << work;
}

INSTANTIATE_TEST_SUITE_P(endings, demo,
                         testing::Values(demo_case{"time_up", 0, 0},
                                         demo_case{"interrupt", SIGINT, 130},
                                         demo_case{"terminate", SIGTERM, 143}),
                         [](const testing::TestParamInfo<demo_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace
