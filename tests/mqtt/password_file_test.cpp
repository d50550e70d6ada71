// The broker login read from its file: the accepted layouts, the refused
// ones, and errors that never show what the file holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "password_file.h"
#include "support/process.h"

namespace {

TEST(mqtt_password_file, layouts) {
    struct layout_case {
        const char *name;
        std::string text;
        std::string user;
        bool has_password;
        std::string password;
    };
    const layout_case cases[] = {
        {"a line feed alone (the unit's default): anonymous", "\n", "", false, ""},
        {"user only", "bridge\n", "bridge", false, ""},
        {"user only, no line feed", "bridge", "bridge", false, ""},
        {"user and password", "bridge\npa:ss word\n", "bridge", true, "pa:ss word"},
        {"no final line feed", "bridge\npass", "bridge", true, "pass"},
        {"carriage returns", "bridge\r\npass\r\n", "bridge", true, "pass"},
        {"an empty password", "bridge\n\n", "bridge", true, ""},
        {"spaces are kept", " bridge \n pass \n", " bridge ", true, " pass "},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        broker_login login;
        std::string error;
        ASSERT_TRUE(parse_password_text(c.text, login, error)) << error;
        EXPECT_EQ(login.user, c.user);
        EXPECT_EQ(login.has_password, c.has_password);
        EXPECT_EQ(login.password, c.password);
    }
}

TEST(mqtt_password_file, refused_without_quoting_the_content) {
    const std::pair<std::string, const char *> cases[] = {
        {"bridge\nsecret-pw\nextra\n", "more than two lines"},
        {"\nsecret-pw\n", "no user name"},
        {"", "is empty: it must hold the broker's user name"},
        {std::string("bridge\nsecret-pw\0x", 17), "NUL"},
    };
    for (const auto &[text, reason] : cases) {
        broker_login login;
        std::string error;
        EXPECT_FALSE(parse_password_text(text, login, error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_TRUE(login.user.empty() && login.password.empty());
    }
}

TEST(mqtt_password_file, read_from_a_file) {
    const std::string path = temp_dir() + "/login";
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("bridge\nsecret-pw\n", file);
    std::fclose(file);
    chmod(path.c_str(), 0600);

    broker_login login;
    std::string error;
    ASSERT_TRUE(read_password_file(path, login, error)) << error;
    EXPECT_EQ(login.user, "bridge");
    EXPECT_EQ(login.password, "secret-pw");
    forget_login(login);
    EXPECT_TRUE(login.user.empty() && login.password.empty() && !login.has_password);

    file = std::fopen(path.c_str(), "w");
    std::fputs("bridge\nsecret-pw\nthird\n", file);
    std::fclose(file);
    EXPECT_FALSE(read_password_file(path, login, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;

    // Larger than any login: refused before it is all read.
    file = std::fopen(path.c_str(), "w");
    for (int i = 0; i < 70000; ++i) {
        std::fputc('x', file);
    }
    std::fclose(file);
    EXPECT_FALSE(read_password_file(path, login, error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
    std::remove(path.c_str());

    EXPECT_FALSE(read_password_file(path, login, error));
    EXPECT_NE(error.find("cannot read the password file " + path), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(read_password_file(temp_dir(), login, error)); // a directory
}

} // namespace
