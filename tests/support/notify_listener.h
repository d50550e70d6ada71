// A stand-in for systemd's notification socket: a Unix datagram socket of the
// test's own, whose path goes into NOTIFY_SOCKET of the program under test.
// messages() returns every datagram received so far, one message each, in
// order of arrival; it never waits. With abstract set it binds an abstract
// name instead, and path() is that name written as NOTIFY_SOCKET holds it,
// with a leading '@'.
#pragma once

#include <string>
#include <vector>

class notify_listener {
  public:
    explicit notify_listener(bool abstract = false);
    ~notify_listener();
    notify_listener(const notify_listener &) = delete;
    notify_listener &operator=(const notify_listener &) = delete;

    const std::string &path() const { return path_; }
    bool bound() const { return bound_; }
    const std::vector<std::string> &messages();
    // Messages that begin with prefix.
    int count_starting(const std::string &prefix);

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    bool abstract_ = false;
    std::vector<std::string> received_;
};
