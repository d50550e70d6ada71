#include "broker_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char mosquitto_bin[] = "/usr/sbin/mosquitto";

bool write_text(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

bool takes_connections(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return up;
}

// mosquitto run as root changes to the user "mosquitto", who could not read
// the test's files: it stays the user it is.
std::string own_user() {
    const passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "root";
}

bool still_running(child_process &child) {
    return child.pid > 0 && waitpid(child.pid, nullptr, WNOHANG) == 0;
}

void init_library() {
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

} // namespace


bool start_broker(test_broker &broker, const broker_config &config) {
    static std::atomic<int> counter{0};
    if (broker.port == 0) {
        broker.port = free_tcp_port();
    }
    broker.dir = temp_dir() + "/broker-" + std::to_string(counter++);
    mkdir(broker.dir.c_str(), 0700);
    broker.conf = broker.dir + "/mosquitto.conf";
    std::string text = "listener " + std::to_string(broker.port) + " 127.0.0.1\n" +
                       "persistence false\n" + "user " + own_user() + "\n" + "allow_anonymous " +
                       (config.anonymous ? "true" : "false") + "\n";
    if (!config.password_file.empty()) {
        text += "password_file " + config.password_file + "\n";
    }
    if (!config.certfile.empty()) {
        text += "cafile " + config.cafile + "\ncertfile " + config.certfile + "\nkeyfile " +
                config.keyfile + "\n";
    }
    return write_text(broker.conf, text) && restart_broker(broker);
}

bool restart_broker(test_broker &broker) {
    broker.process = start_program({mosquitto_bin, "-c", broker.conf});
    return eventually(
        [&] { return still_running(broker.process) && takes_connections(broker.port); }, 10000);
}

void stop_broker(test_broker &broker) {
    stop_program(broker.process);
}

std::string broker_log(const test_broker &broker) {
    return read_file(broker.process.err_path) + read_file(broker.process.out_path);
}

bool make_password_file(const std::string &path, const std::string &user,
                        const std::string &password) {
    return run_program({"/usr/bin/mosquitto_passwd", "-b", "-c", path, user, password}).status == 0;
}

bool make_certificates(const std::string &dir, const std::string &stem, const std::string &names,
                       test_certificates &out) {
    const std::string base = dir + "/" + stem;
    out.ca = base + "-ca.crt";
    out.server_cert = base + "-server.crt";
    out.server_key = base + "-server.key";
    const std::string ca_key = base + "-ca.key";
    const std::string request = base + "-server.csr";
    const std::string extensions = base + "-server.ext";
    if (!write_text(extensions, "subjectAltName=" + names + "\n")) {
        return false;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", out.ca, "-days", "2",
         "-subj", "/CN=zelta test CA " + stem},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", out.server_key, "-out", request, "-subj", "/CN=zelta test server"},
        {"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", out.ca, "-CAkey", ca_key,
         "-CAcreateserial", "-out", out.server_cert, "-days", "2", "-extfile", extensions},
    };
    for (const auto &step : steps) {
        if (run_program(step).status != 0) {
            return false;
        }
    }
    return true;
}

// The subscriber ------------------------------------------------------------

namespace {

test_subscriber &subscriber_of(void *data) {
    return *static_cast<test_subscriber *>(data);
}

void on_connect(mosquitto *, void *data, int rc) {
    if (rc == 0) {
        subscriber_of(data).connected();
    }
}

void on_subscribe(mosquitto *, void *data, int, int, const int *) {
    subscriber_of(data).acknowledged();
}

void on_message(mosquitto *, void *data, const mosquitto_message *m) {
    received_message r;
    r.topic = m->topic;
    r.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    r.retained = m->retain;
    r.qos = m->qos;
    subscriber_of(data).arrived(r);
}

} // namespace

test_subscriber::~test_subscriber() {
    stop();
}

bool test_subscriber::start(int port, const std::string &filter, const login &how) {
    static std::atomic<int> counter{0};
    init_library();
    filter_ = filter;
    const std::string id =
        "zelta-test-sub-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr) {
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_subscribe_callback_set(client_, on_subscribe);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    if (!how.user.empty()) {
        mosquitto_username_pw_set(client_, how.user.c_str(), how.password.c_str());
    }
    if (!how.cafile.empty() &&
        mosquitto_tls_set(client_, how.cafile.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    if (mosquitto_connect(client_, "127.0.0.1", port, 5) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    return eventually([&] { return subscribed(); }, 5000);
}

void test_subscriber::stop() {
    if (client_ == nullptr) {
        return;
    }
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    client_ = nullptr;
}

void test_subscriber::connected() {
    mosquitto_subscribe(client_, nullptr, filter_.c_str(), 1);
}

void test_subscriber::acknowledged() {
    std::lock_guard<std::mutex> hold(lock_);
    subscribed_ = true;
}

void test_subscriber::arrived(const received_message &m) {
    std::lock_guard<std::mutex> hold(lock_);
    got_.push_back(m);
}

bool test_subscriber::subscribed() {
    std::lock_guard<std::mutex> hold(lock_);
    return subscribed_;
}

std::vector<received_message> test_subscriber::messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return got_;
}

std::vector<received_message> test_subscriber::on(const std::string &topic) {
    std::vector<received_message> found;
    for (const received_message &m : messages()) {
        if (m.topic == topic) {
            found.push_back(m);
        }
    }
    return found;
}

bool test_subscriber::wait_for(
    const std::function<bool(const std::vector<received_message> &)> &condition, int timeout_ms) {
    return eventually([&] { return condition(messages()); }, timeout_ms);
}
