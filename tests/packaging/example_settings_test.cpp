// The example settings file that the package ships is one the clients'
// parser takes, found by its name, and it says what its comments promise:
// loopback for the queries, and the pressure sensor's calibration.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/unit_settings.h"

namespace {

TEST(example_settings, parses_under_its_name_with_loopback_and_a_calibrated_channel) {
    ASSERT_EQ(setenv(config_dir_variable, EXAMPLE_DIR, 1), 0);
    unit_settings unit;
    std::string error;
    ASSERT_TRUE(load_unit("lab-a", unit, error)) << error;
    unsetenv(config_dir_variable);
    EXPECT_EQ(unit.listen, "127.0.0.1");
    EXPECT_EQ(unit.key, ZELTA_DEFAULT_KEY);
    EXPECT_EQ(unit.port, ZELTA_DEFAULT_PORT);
    EXPECT_EQ(unit.device.rfind("/dev/serial/by-id/", 0), 0U) << unit.device;
    const channel_settings &pressure = unit.channels[0];
    EXPECT_EQ(pressure.name, "tank pressure");
    EXPECT_EQ(pressure.unit, "bar");
    // 0.5 V at 0 bar and 4.5 V at 10 bar through the 1:2 divider.
    EXPECT_DOUBLE_EQ(engineering_value(pressure, 250.0), 0.0);
    EXPECT_DOUBLE_EQ(engineering_value(pressure, 2250.0), 10.0);
}

} // namespace
