// A zelta-sim and a zeltad on it, each test with its own key, port and files;
// everything is ended and removed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include "support/daemon.h"

class daemon_test : public testing::Test {
  protected:
    void SetUp() override {
        key = unique_key();
        port = free_udp_port();
    }

    void TearDown() override {
        stop_program(zeltad.process);
        stop_sim(sim);
        detach_block(block);
        remove_segment(key);
    }

    // Simulator first, then the daemon; block is attached once it exists.
    void start(const std::vector<std::string> &sim_options,
               const std::vector<std::string> &daemon_options) {
        ASSERT_TRUE(start_sim(sim, sim_options)) << read_file(sim.process.err_path);
        zeltad = start_daemon(sim, daemon_options, key, port, daemon_env);
        ASSERT_TRUE(eventually([&] { return (block = attach_block(key)) != nullptr; }, 5000));
    }

    void start_scanning(const std::vector<std::string> &sim_options,
                        const std::vector<std::string> &daemon_options, int scans = 2) {
        ASSERT_NO_FATAL_FAILURE(start(sim_options, daemon_options));
        ASSERT_TRUE(wait_for_scans(block, scans, 10000))
            << read_file(zeltad.process.out_path) << read_file(sim.process.err_path);
    }

    // Clears running and waits for the daemon's exit status.
    int stop_daemon() {
        store_word(block->running, 0);
        return wait_program(zeltad.process, 10000);
    }

    std::vector<sim_request> requests(const std::string &meaning) const {
        std::vector<sim_request> found;
        for (const auto &r : sim_requests(sim)) {
            if (r.meaning == meaning) {
                found.push_back(r);
            }
        }
        return found;
    }

    std::string control(const std::string &command) {
        const std::string answer = sim_control(sim, command);
        EXPECT_EQ(answer.substr(0, 2), "ok") << command << ": " << answer;
        return answer;
    }

    int key = 0;
    int port = 0;
    std::vector<std::string> daemon_env; // added to the daemon's environment by start
    sim_unit sim;
    daemon_run zeltad;
    shared_block *block = nullptr;
};
