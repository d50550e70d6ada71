// Every ```sh block of README.md, docs/*.md and bench/README.md, run exactly
// as written: by bash -e (each command must succeed), in a folder of its own,
// with the build's programs first on PATH. A block fenced ```console (real
// hardware, changes to the system) is not run.
//
// Whatever a block starts is ended when it is done: its process group, and
// every process that carries the run's mark in its environment (the
// simulator's --background child leaves the group). The segments of the
// keys the block names (-k KEY) go too, once nobody is attached. The
// examples use fixed keys and ports, so one block runs at a time on this
// machine (a lock every test process here sees, chroots included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <set>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"
#include "support/requires.h"

namespace {

constexpr int block_timeout_ms = 120000; // generous: a block sleeps a few seconds
constexpr int lock_timeout_ms = 600000;  // other runs' blocks go first

struct doc_block {
    std::string file;    // relative to the source tree
    std::string heading; // the last heading above it
    int line = 0;        // of its opening fence
    std::string text;
    std::string name;    // for gtest: letters, digits and _
};

void PrintTo(const doc_block &b, std::ostream *out) {
    *out << b.file << ":" << b.line;
}

std::string gtest_name(const std::string &text) {
    std::string name;
    for (const char c : text) {
        const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (word) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

std::vector<std::string> documents() {
    std::vector<std::string> files{"README.md"};
    std::vector<std::string> docs;
    if (DIR *dir = opendir(ZELTA_SOURCE_DIR "/docs")) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) {
                docs.push_back("docs/" + name);
            }
        }
        closedir(dir);
    }
    std::sort(docs.begin(), docs.end());
    files.insert(files.end(), docs.begin(), docs.end());
    files.push_back("bench/README.md");
    return files;
}

std::vector<doc_block> sh_blocks() {
    std::vector<doc_block> blocks;
    for (const std::string &file : documents()) {
        const std::string text = read_file(std::string(ZELTA_SOURCE_DIR) + "/" + file);
        std::string heading;
        doc_block *open = nullptr;
        bool in_other_block = false;
        int number = 0;
        size_t from = 0;
        for (int line_no = 1; from < text.size(); ++line_no) {
            size_t end = text.find('\n', from);
            end = end == std::string::npos ? text.size() : end;
            const std::string line = text.substr(from, end - from);
            from = end + 1;
            if (open != nullptr) {
                if (line.rfind("```", 0) == 0) {
                    open = nullptr;
                } else {
                    open->text += line + "\n";
                }
            } else if (in_other_block) {
                in_other_block = line.rfind("```", 0) != 0;
            } else if (line == "```sh") {
                ++number;
                blocks.push_back({file, heading, line_no, "",
                                  gtest_name(file) + "_" + std::to_string(number) + "_" +
                                      gtest_name(heading)});
                open = &blocks.back();
            } else if (line.rfind("```", 0) == 0) {
                in_other_block = true;
            } else if (line.rfind("#", 0) == 0) {
                heading = line.substr(line.find_first_not_of('#'));
            }
        }
    }
    return blocks;
}

// Holds the machine-wide lock while it lives: an abstract Unix name, which
// every process in this network namespace sees and the kernel frees when
// its holder ends, however it ends.
class machine_lock {
  public:
    explicit machine_lock(const char *name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const int length =
            std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s", name);
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                 static_cast<size_t>(length));
        held_ = eventually(
            [&] {
                fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (bind(fd_, reinterpret_cast<sockaddr *>(&address), size) == 0) {
                    return true;
                }
                close(fd_);
                fd_ = -1;
                return false;
            },
            lock_timeout_ms);
    }
    ~machine_lock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    machine_lock(const machine_lock &) = delete;
    machine_lock &operator=(const machine_lock &) = delete;
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

// The pids of the processes whose environment holds mark (the block's, and
// whatever they started).
std::vector<int> processes_marked(const std::string &mark) {
    return processes_whose("environ", [&](const std::string &environment) {
        return environment.find(mark + '\0') != std::string::npos ||
               (environment.size() >= mark.size() &&
                environment.compare(environment.size() - mark.size(), mark.size(), mark) == 0);
    });
}

// The keys a block names: -k KEY, --key KEY, --key=KEY.
std::set<int> keys_named(const std::string &text) {
    std::set<int> keys;
    static const std::regex key_option("(?:^|\\s)(?:-k|--key)[ =]([0-9]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), key_option), end; it != end; ++it) {
        keys.insert(std::atoi((*it)[1].str().c_str()));
    }
    return keys;
}

void remove_unattached_segment(int key) {
    const int id = shmget(key, 0, 0);
    shmid_ds info{};
    if (id >= 0 && shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch == 0) {
        shmctl(id, IPC_RMID, nullptr);
    }
}

class docs_example : public testing::TestWithParam<doc_block> {
  protected:
    void SetUp() override {
        dir = temp_dir() + "/docs-" + GetParam().name;
        mkdir(dir.c_str(), 0755);
        mark = "ZELTA_DOCS_RUN=" + std::to_string(getpid()) + "-" + GetParam().name;
    }

    void TearDown() override {
        if (group > 0) {
            kill(-group, SIGKILL);
            waitpid(group, nullptr, 0);
        }
        // Twice: a process may start another while the first pass kills.
        for (int pass = 0; pass < 2; ++pass) {
            for (const int pid : processes_marked(mark)) {
                kill(pid, SIGKILL);
            }
            eventually([&] { return processes_marked(mark).empty(); }, 2000);
        }
        for (const int key : keys_named(GetParam().text)) {
            remove_unattached_segment(key);
        }
    }

    // bash -e on the block in its folder, in a process group of its own;
    // its status, or -1 at the time-out.
    int run_block(const std::string &script, const std::string &out, const std::string &err) {
        const std::string path = std::string(ZELTA_BIN_DIR) + ":" +
                                 (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
        group = fork();
        if (group == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null_fd = open("/dev/null", O_RDONLY);
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            if (chdir(dir.c_str()) != 0) {
                _exit(126);
            }
            setenv("PATH", path.c_str(), 1);
            putenv(const_cast<char *>(mark.c_str()));
            execl("/bin/bash", "bash", "-e", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(group, group);
        int raw = 0;
        if (!eventually([&] { return waitpid(group, &raw, WNOHANG) == group; }, block_timeout_ms)) {
            return -1;
        }
        group = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    std::string dir;
    std::string mark;
    int group = -1;
};

// Programs from outside the build that examples may use, with their packages.
const std::pair<const char *, const char *> outside_programs[] = {
    {"socat", "socat"},           {"mosquitto_sub", "mosquitto-clients"},
    {"mosquitto_pub", "mosquitto-clients"}, {"curl", "curl"},
    {"python3", "python3"},       {"tmux", "tmux"},
};

// The first program the block names (as a word) that is not on PATH.
bool has_its_programs(const std::string &text) {
    for (const auto &[program, package] : outside_programs) {
        const std::regex word(std::string("(^|[^A-Za-z0-9_./-])") + program + "([^A-Za-z0-9_.-]|$)");
        if (!std::regex_search(text, word)) {
            continue;
        }
        bool found = false;
        for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
            found = found || access((std::string(dir) + "/" + program).c_str(), X_OK) == 0;
        }
        if (!found) {
            return have_program(std::string("/usr/bin/") + program, package);
        }
    }
    return true;
}

TEST_P(docs_example, runs_as_written) {
    const doc_block &block = GetParam();
    if (!has_its_programs(block.text)) {
        return;
    }
    const machine_lock lock("zelta-docs-example");
    ASSERT_TRUE(lock.held()) << "another run's examples held the lock for too long";
    const std::string script = dir + "/example.sh";
    {
        FILE *file = std::fopen(script.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(block.text.c_str(), file);
        std::fclose(file);
    }
    const int status = run_block(script, dir + "/out", dir + "/err");
    EXPECT_EQ(status, 0) << block.file << ":" << block.line << " (" << block.heading
                         << "), run in " << dir << ":\n"
                         << block.text << "--- its output:\n"
                         << read_file(dir + "/out") << "--- its errors:\n"
                         << read_file(dir + "/err");
}

std::string block_name(const testing::TestParamInfo<doc_block> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(blocks, docs_example, testing::ValuesIn(sh_blocks()), block_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(docs_example);

} // namespace
