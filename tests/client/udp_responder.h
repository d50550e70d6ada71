// A stand-in for zeltad's query server on 127.0.0.1: answers each request
// with what the test's function returns (nothing for an empty optional),
// after a delay, optionally preceded by a datagram from another port.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class udp_responder {
  public:
    using answer_fn = std::function<std::optional<std::string>(const std::string &)>;
    explicit udp_responder(answer_fn answer, int delay_ms = 0, bool stray_first = false);
    ~udp_responder();
    udp_responder(const udp_responder &) = delete;
    udp_responder &operator=(const udp_responder &) = delete;

    int port() const { return port_; }
    std::vector<std::string> requests();

  private:
    void serve();

    answer_fn answer_;
    int delay_ms_;
    bool stray_first_;
    int fd_ = -1;
    int stray_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A responder that answers one fixed text to every request.
udp_responder::answer_fn always(const std::string &reply);
