// A flood of "status\n" datagrams to 127.0.0.1:port, rate_hz of them a
// second from a thread of its own, for as long as the object lives: the load
// that keeps zeltad's query queue full. Replies are read and dropped.
#pragma once

#include <atomic>
#include <thread>

class status_flood {
  public:
    status_flood(int port, int rate_hz);
    ~status_flood();
    status_flood(const status_flood &) = delete;
    status_flood &operator=(const status_flood &) = delete;
    long sent() const { return sent_.load(); }

  private:
    void run(int port, int rate_hz);
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};
