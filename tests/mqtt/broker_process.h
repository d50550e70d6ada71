// Test support for zelta-mqtt against the real servers: Debian's mosquitto
// on a loopback port with a configuration of the test's own, a subscriber of
// the test's own (libmosquitto), and a CA and server certificate made with
// openssl.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.h"

struct mosquitto;

struct broker_config {
    bool anonymous = true;
    std::string password_file; // made by mosquitto_passwd
    std::string cafile, certfile, keyfile;
};

struct test_broker {
    child_process process;
    int port = 0;
    std::string dir;
    std::string conf;
};

// Writes the configuration (listener PORT 127.0.0.1, persistence off) and
// starts mosquitto; true once it takes connections. Called again on a broker
// that was stopped, it starts it on the same port with the same settings.
bool start_broker(test_broker &broker, const broker_config &config);
bool restart_broker(test_broker &broker);
void stop_broker(test_broker &broker); // SIGKILL, as a crash would
std::string broker_log(const test_broker &broker);

// A password file with one user, through mosquitto_passwd.
bool make_password_file(const std::string &path, const std::string &user,
                        const std::string &password);

struct test_certificates {
    std::string ca, server_cert, server_key;
};
// A CA, and a server certificate it signs for names, a subjectAltName list
// such as "IP:127.0.0.1,DNS:localhost".
bool make_certificates(const std::string &dir, const std::string &stem, const std::string &names,
                       test_certificates &out);

struct received_message {
    std::string topic;
    std::string payload;
    bool retained = false;
    int qos = 0; // as delivered: the lower of the publisher's and the subscription's
};

// Subscribes to filter at QoS 1 and keeps every message; connects again by
// itself (every second) when the broker goes away.
class test_subscriber {
  public:
    test_subscriber() = default;
    test_subscriber(const test_subscriber &) = delete;
    test_subscriber &operator=(const test_subscriber &) = delete;
    ~test_subscriber();

    struct login {
        std::string user, password, cafile;
    };
    bool start(int port, const std::string &filter, const login &how);
    bool start(int port, const std::string &filter) { return start(port, filter, login{}); }
    void stop();
    std::vector<received_message> messages();
    std::vector<received_message> on(const std::string &topic);
    // Polls until condition holds on the messages so far.
    bool wait_for(const std::function<bool(const std::vector<received_message> &)> &condition,
                  int timeout_ms);
    bool subscribed();

    // libmosquitto's callbacks
    void connected();
    void arrived(const received_message &m);
    void acknowledged();

  private:
    mosquitto *client_ = nullptr;
    std::string filter_;
    std::mutex lock_;
    std::vector<received_message> got_;
    bool subscribed_ = false;
};
