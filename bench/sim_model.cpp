#include "sim_model.h"

#include <algorithm>
#include <cmath>

#include "device/device.h"
#include "protocol.h"

namespace {

constexpr double ns_per_ms = 1e6;
constexpr double percent = 100.0;

double conversion_ms(int resolution, bool instant, int conversion_percent) {
    return instant ? 0.0 : nominal_conversion_ms(resolution) * conversion_percent / percent;
}

double character_ms() {
    return static_cast<double>(character_ns) / ns_per_ms;
}

} // namespace

double reply_complete_ms(int resolution, bool instant, int conversion_percent) {
    // The first reply byte goes out when the conversion ends; each further
    // byte one character time after the one before.
    const double pacing_ms = instant ? 0.0 : (reading_reply_length - 1) * character_ms();
    return conversion_ms(resolution, instant, conversion_percent) + pacing_ms;
}

double ideal_reading_ms(int resolution, bool instant, int conversion_percent) {
    const double steps =
        std::ceil(reply_complete_ms(resolution, instant, conversion_percent) / step_ms);
    const double check_ms = (steps < 1 ? 1 : steps) * step_ms;
    const double timeout_ms = nominal_conversion_ms(resolution) + daemon_reading_margin_ms;
    return std::min(check_ms, timeout_ms); // the last check is at the time-out itself
}

double line_floor_ms(int resolution, bool instant, int conversion_percent) {
    return (1 + reading_reply_length) * character_ms() +
           conversion_ms(resolution, instant, conversion_percent);
}
