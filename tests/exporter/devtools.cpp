/*
 * Starts a browser and drives one page of it through the DevTools protocol over two pipes, without
 * a network port. open_page must come first: it forks the browser, attaches a session to a new
 * tab, sets the viewport and loads the address. evaluate and screenshot then send commands in that
 * session, and close_page ends the process and closes the pipes. The calls share a devtools_page,
 * which holds the process, both pipe ends, the session, the next command number and bytes read but
 * not yet used. Commands run one at a time, each waiting for its own answer.
 */
#include "exporter/devtools.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/json_text.h"
#include "support/json.h"

namespace {

// Applies to each command anew, not to the whole life of the page.
constexpr int reply_timeout_ms = 30000;

// The monotonic clock, so that setting the system time cannot stretch or cut a deadline.
int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A pipe may take only part of a long command, so writing goes on from where it stopped. A signal
// in between is no error.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The next whole message, within the time left.
bool read_message(devtools_page &page, std::string &message, int64_t deadline_ms) {
    for (;;) {
        // Looks at the stored bytes before waiting, because one read can bring several messages.
        // From "A\0B" it returns A and keeps B, the start of the next message, for a later call.
        const size_t end = page.pending.find('\0');
        if (end != std::string::npos) {
            message = page.pending.substr(0, end);
            page.pending.erase(0, end + 1);
            return true;
        }
        const int64_t left = deadline_ms - now_ms();
        pollfd p{page.from_browser, POLLIN, 0};
        // Time running out, a failed poll and, below, the browser closing its end all give false;
        // the caller does not learn which.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = read(page.from_browser, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        page.pending.append(buffer, static_cast<size_t>(n));
    }
}

// Sends one command and waits for its answer (events in between are passed
// over); result is the answer's "result" object.
bool command(devtools_page &page, const std::string &method, const std::string &params,
             bool in_session, json_value &result, std::string &error) {
    // The answer carries this number back, which is how it is told apart from other traffic.
    const int id = page.next_id++;
    std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                       "\",\"params\":" + params;
    if (in_session) {
        text += ",\"sessionId\":" + json_string(page.session);
    }
    text += "}";
    // The pipe protocol ends each message with a zero byte, and the browser acts on a command once
    // it has seen it.
    text += '\0';
    if (!write_all(page.to_browser, text)) {
        error = method + ": cannot write to the browser";
        return false;
    }
    // One deadline for the whole wait, so a steady stream of events cannot keep prolonging it.
    const int64_t deadline_ms = now_ms() + reply_timeout_ms;
    std::string message;
    while (read_message(page, message, deadline_ms)) {
        std::string parse_error;
        const std::optional<json_value> m = parse_json(message, parse_error);
        const json_value *got = m ? m->find("id") : nullptr;
        // Events have no id, and an answer that came too late for an earlier command has another
        // one; both are dropped.
        if (got == nullptr || got->number != id) {
            continue;
        }
        if (const json_value *fault = m->find("error"); fault != nullptr) {
            error = method + ": " + message;
            return false;
        }
        result = m->find("result") != nullptr ? *m->find("result") : json_value{};
        return true;
    }
    error = method + ": no answer from the browser";
    return false;
}

// Gathers six bits per character and emits a byte once eight are there. For "UE5H", U and E make
// 12 bits, which give 'P' and leave 4; 5 and H then bring 'N' and 'G'. Padding and line breaks are
// skipped, and bits left over at the end are dropped. Old bits shifted out of value do no harm, as
// only the low ones are used.
std::string decode_base64(const std::string &text) {
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9') digit = c - '0' + 52;
        else if (c == '+') digit = 62;
        else if (c == '/') digit = 63;
        if (digit < 0) {
            continue;
        }
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

} // namespace

bool open_page(devtools_page &page, const std::vector<std::string> &argv, const std::string &url,
               int width, int height, std::string &error) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
        error = "no pipe";
        return false;
    }
    page.pid = fork();
    if (page.pid == 0) {
        // The browser reads commands on fd 3 and writes answers on fd 4;
        // moved out of the way first, as the pipes may be 3 and 4 themselves.
        const int reading = fcntl(to[0], F_DUPFD, 10);
        const int writing = fcntl(from[1], F_DUPFD, 10);
        // The pipes were made close-on-exec, but dup2 does not carry that flag over, so 3 and 4
        // stay open in the browser.
        dup2(reading, 3);
        dup2(writing, 4);
        // Keeps the browser's own messages out of the test's output.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // A copy, since execv wants pointers to writable text. args points into these strings, so
        // words must be complete before the pointers are taken.
        std::vector<std::string> words = argv;
        words.push_back("--remote-debugging-pipe");
        std::vector<char *> args;
        for (std::string &w : words) {
            args.push_back(w.data());
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit leaves without running the test program's exit
        // handlers or flushing its buffers a second time.
        _exit(127);
    }
    // The parent gives up the child's ends; otherwise its read would never see the end of the
    // stream when the browser exits.
    close(to[0]);
    close(from[1]);
    // Stored before the fork is checked, so that close_page can close them after a failed start
    // too.
    page.to_browser = to[1];
    page.from_browser = from[0];
    if (page.pid < 0) {
        error = "cannot fork";
        return false;
    }
    json_value r;
    // The tab starts empty, so that the viewport can be set before the real page lays itself out.
    if (!command(page, "Target.createTarget", "{\"url\":\"about:blank\"}", false, r, error)) {
        return false;
    }
    const std::string target = r.find("targetId") ? r.find("targetId")->text : "";
    // With "flatten", commands for the tab travel over the same pipe and are marked with the
    // session's id.
    if (!command(page, "Target.attachToTarget",
                 "{\"targetId\":" + json_string(target) + ",\"flatten\":true}", false, r, error)) {
        return false;
    }
    page.session = r.find("sessionId") ? r.find("sessionId")->text : "";
    const std::string metrics = "{\"width\":" + std::to_string(width) + ",\"height\":" +
                                std::to_string(height) +
                                ",\"deviceScaleFactor\":1,\"mobile\":false}";
    // Size first, then navigation. The answer to Page.navigate does not mean that the page has
    // finished loading, so callers poll for what they need.
    return command(page, "Emulation.setDeviceMetricsOverride", metrics, true, r, error) &&
           command(page, "Page.navigate", "{\"url\":" + json_string(url) + "}", true, r, error);
}

bool evaluate(devtools_page &page, const std::string &expression, std::string &value,
              std::string &error) {
    json_value r;
    if (!command(page, "Runtime.evaluate",
                 "{\"expression\":" + json_string(expression) + ",\"returnByValue\":true}", true, r,
                 error)) {
        return false;
    }
    // The answer's result holds another "result", the script's value. An expression without a
    // value, such as undefined, gives false; a value that is not a string gives true with empty
    // text.
    const json_value *result = r.find("result");
    const json_value *v = result != nullptr ? result->find("value") : nullptr;
    value = v != nullptr && v->type == json_value::kind::string ? v->text : "";
    return v != nullptr;
}

bool screenshot(devtools_page &page, const std::string &path, std::string &error) {
    json_value r;
    if (!command(page, "Page.captureScreenshot", "{\"format\":\"png\"}", true, r, error)) {
        return false;
    }
    const json_value *data = r.find("data");
    if (data == nullptr) {
        error = "no screenshot data";
        return false;
    }
    std::ofstream(path, std::ios::binary) << decode_base64(data->text);
    return true;
}

// Asks the browser to quit, waits up to 5 s (50 times 100 ms) and then kills it. Setting the pid
// and descriptors to -1 makes a second call do nothing.
void close_page(devtools_page &page) {
    if (page.pid > 0) {
        json_value r;
        std::string ignored;
        command(page, "Browser.close", "{}", false, r, ignored);
        for (int i = 0; i < 50 && waitpid(page.pid, nullptr, WNOHANG) == 0; ++i) {
            usleep(100 * 1000);
        }
        // 0 means still running. If the loop has already collected the process, this call returns
        // -1, so the kill is skipped and no reused pid is hit.
        if (waitpid(page.pid, nullptr, WNOHANG) == 0) {
            kill(page.pid, SIGKILL);
            waitpid(page.pid, nullptr, 0);
        }
        page.pid = -1;
    }
    for (int *fd : {&page.to_browser, &page.from_browser}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}
