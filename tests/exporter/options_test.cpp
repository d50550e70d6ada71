// zelta-exporter's command line and listen addresses: what is taken, what is
// refused and why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "listen.h"
#include "options.h"
#include "support/process.h"

namespace {

// Calls parse_exporter_options() as main() would: a program name in front, writable strings, and a
// null pointer after the last one. words is taken by value, so the strings that argv points into
// live until the parse returns.
parse_outcome parse(std::vector<std::string> words, exporter_options &out, std::string &error) {
    // The name goes in before the first pointer is taken. An insert after the loop could move the
    // strings and leave argv pointing at the old ones.
    words.insert(words.begin(), "zelta-exporter");
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    // The closing null is not counted: argc comes from words.size(), so {"--help"} gives argc 2
    // and an argv of three entries.
    argv.push_back(nullptr);
    return parse_exporter_options(static_cast<int>(words.size()), argv.data(), out, error);
}

// One options object goes through all the parses, so the second one also shows that nothing of the
// first is left over: it must end with two targets, not three.
TEST(exporter_options, defaults_and_every_option) {
    exporter_options options;
    std::string error;
    ASSERT_EQ(parse({}, options, error), parse_outcome::run) << error;
    EXPECT_EQ(options.listen, ":9110");
    ASSERT_EQ(options.targets.size(), 1u);
    EXPECT_EQ(target_text(options.targets[0]), "zelta=1098:1050");
    EXPECT_EQ(options.timeout_ms, 2000);
    // 0 lies outside the 1 to 86400000 that --stale-ms takes, so it can only mean that the option
    // was not given.
    EXPECT_EQ(options.stale_ms, 0u);

    // Both spellings of an option with a value are used. In --target=b=3:4 only the first equals
    // sign ends the option's name; the second belongs to the target.
    ASSERT_EQ(parse({"--listen", "127.0.0.1:9200", "--target", "a=1:2", "--target=b=3:4",
                     "--timeout", "500", "--stale-ms", "1500"},
                    options, error),
              parse_outcome::run)
        << error;
    EXPECT_EQ(options.listen, "127.0.0.1:9200");
    ASSERT_EQ(options.targets.size(), 2u) << "the default target is only there without --target";
    EXPECT_EQ(target_text(options.targets[1]), "b=3:4");
    EXPECT_EQ(options.timeout_ms, 500);
    EXPECT_EQ(options.stale_ms, 1500u);

    EXPECT_EQ(parse({"--help"}, options, error), parse_outcome::help);
    EXPECT_EQ(parse({"-V"}, options, error), parse_outcome::version);
}

// The directory comes from ZELTA_CONFIG_DIR and the file name is the unit's name plus .conf, so
// file and variable must both be there before the parse. KEY and PORT become the target's numbers
// and NAME_1 the name of channels[0].
TEST(exporter_options, a_unit_names_a_target_by_its_settings_file) {
    const std::string dir = temp_dir() + "/exporter-units";
    std::filesystem::create_directory(dir);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it.
    std::ofstream(dir + "/lab-a.conf") << "KEY=1101\nPORT=1061\nNAME_1=temperature\n";
    setenv("ZELTA_CONFIG_DIR", dir.c_str(), 1);
    exporter_options options;
    std::string error;
    ASSERT_EQ(parse({"--unit", "lab-a", "--target", "b=3:4"}, options, error), parse_outcome::run)
        << error;
    // Targets keep the order of the command line, whichever option they came from: the unit first,
    // then b.
    ASSERT_EQ(options.targets.size(), 2u);
    EXPECT_EQ(target_text(options.targets[0]), "lab-a=1101:1061");
    EXPECT_EQ(options.targets[0].channels[0].name, "temperature");
    // No lab-z.conf was written, so this unit is refused. The test pins only the start of the
    // message, which has to name the unit.
    EXPECT_EQ(parse({"--unit", "lab-z"}, options, error), parse_outcome::refused);
    EXPECT_NE(error.find("unit lab-z: "), std::string::npos) << error;
    // The environment belongs to the whole process, so the variable must not outlast this test.
    unsetenv("ZELTA_CONFIG_DIR");
    std::filesystem::remove_all(dir);
}

TEST(exporter_options, refusals_say_why) {
    // Each message is compared whole, so a change of wording in the parser has to be made here
    // too. The two targets named a differ in key and port: the name alone makes them clash.
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"--target", "a=1"}, "target \"a=1\": not NAME=KEY:PORT"},
        {{"--target", "a=1:2", "--target", "a=3:4"},
         "target \"a=3:4\": same name as target \"a=1:2\""},
        {{"--timeout", "0"}, "--timeout must be 1 to 60000 ms: 0"},
        {{"--timeout", "2s"}, "--timeout must be 1 to 60000 ms: 2s"},
        {{"--stale-ms", "-1"}, "--stale-ms must be 1 to 86400000 ms: -1"},
        {{"--listen"}, "missing argument: --listen"},
        {{"--port", "9"}, "unknown option: --port"},
        {{"extra"}, "unexpected argument: extra"},
    };
    for (const auto &[words, why] : cases) {
        SCOPED_TRACE(why);
        exporter_options options;
        std::string error;
        EXPECT_EQ(parse(words, options, error), parse_outcome::refused);
        EXPECT_EQ(error, why);
    }
    // The loop runs up to and including max_targets, so with a limit of 64 it makes 65 targets,
    // t0=1:1 to t64=65:65. Names, keys and ports all differ, which leaves the number of targets as
    // the reason for the refusal.
    std::vector<std::string> many;
    for (size_t i = 0; i <= max_targets; ++i) {
        many.push_back("--target");
        many.push_back("t" + std::to_string(i) + "=" + std::to_string(i + 1) + ":" +
                       std::to_string(i + 1));
    }
    exporter_options options;
    std::string error;
    EXPECT_EQ(parse(many, options, error), parse_outcome::refused);
    EXPECT_EQ(error, "at most 64 targets");
}

// Writes a parsed address back as numeric text, to compare it with the table below. IPv6 gets
// brackets, as its own colons would otherwise run into the port; the port is stored in network
// byte order, hence ntohs().
std::string address_of(const listen_address &a) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (a.address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a.address)->sin6_addr, host,
                  sizeof host);
        return std::string("[") + host + "]:" +
               std::to_string(ntohs(reinterpret_cast<const sockaddr_in6 *>(&a.address)->sin6_port));
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a.address)->sin_addr, host,
              sizeof host);
    return std::string(host) + ":" +
           std::to_string(ntohs(reinterpret_cast<const sockaddr_in *>(&a.address)->sin_port));
}

TEST(exporter_listen, addresses_taken_and_refused) {
    const std::pair<const char *, const char *> taken[] = {
        {":9110", "[::]:9110"},
        {"127.0.0.1:9200", "127.0.0.1:9200"},
        {"[::1]:0", "[::1]:0"},
        {"localhost:9300", nullptr}, // 127.0.0.1 or ::1, whichever comes first
    };
    for (const auto &[text, expected] : taken) {
        SCOPED_TRACE(text);
        listen_address address;
        std::string error;
        ASSERT_TRUE(parse_listen_address(text, address, error)) << error;
        if (expected != nullptr) {
            EXPECT_EQ(address_of(address), expected);
        }
        // any must be set just for the texts without an address: true for ":9110", false for
        // "[::1]:0" even though that one starts with a bracket and colons.
        EXPECT_EQ(address.any, std::string(text)[0] == ':');
    }
    const std::pair<const char *, const char *> refused[] = {
        {"9110", "--listen must be [ADDR]:PORT with a PORT of 0 to 65535: 9110"},
        {":65536", "--listen must be [ADDR]:PORT with a PORT of 0 to 65535: :65536"},
        {"127.0.0.1:", "--listen must be [ADDR]:PORT with a PORT of 0 to 65535: 127.0.0.1:"},
        {"::1:9110", "--listen: an IPv6 address goes in brackets, [::1]:PORT"},
        {"[1.2.3.4]:9110", "--listen: not an IPv6 address: [1.2.3.4]"},
        {"no-such-host.invalid:9110", "--listen: cannot resolve no-such-host.invalid: "},
    };
    for (const auto &[text, why] : refused) {
        SCOPED_TRACE(text);
        listen_address address;
        std::string error;
        EXPECT_FALSE(parse_listen_address(text, address, error));
        // Compares only as many characters as the table gives, because the message on a failed
        // lookup goes on after "cannot resolve no-such-host.invalid: ".
        EXPECT_EQ(error.substr(0, std::string(why).size()), why);
    }
}

// Port 0 lets the system pick a free port, so the test does not depend on a fixed one.
// listener_name() then tells which port it was, and that text is parsed again for the second
// attempt.
TEST(exporter_listen, a_listener_on_a_port_in_use_is_refused_with_the_reason) {
    listen_address address;
    std::string error;
    ASSERT_TRUE(parse_listen_address("127.0.0.1:0", address, error)) << error;
    const int first = open_listener(address, error);
    ASSERT_GE(first, 0) << error;
    const std::string bound = listener_name(first);
    // rfind() with position 0 can only match at the start, so this checks the prefix; the port
    // after it differs from run to run.
    EXPECT_EQ(bound.rfind("127.0.0.1:", 0), 0u) << bound;

    listen_address same;
    ASSERT_TRUE(parse_listen_address(bound, same, error)) << error;
    // The first listener must still be open here, since it is what keeps the port in use.
    EXPECT_EQ(open_listener(same, error), -1);
    EXPECT_EQ(error, "cannot listen on " + bound + ": Address already in use");
    close(first);
}

} // namespace
