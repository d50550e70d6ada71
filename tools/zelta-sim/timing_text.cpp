#include "timing_text.h"

#include "adapter.h"
#include "text.h"

namespace {

constexpr std::string_view off_word = "off";
constexpr std::string_view on_word = "on";

} // namespace

bool parse_delay_ms(std::string_view text, off_allowed off, int &out, std::string &error) {
    if (off == off_allowed::yes && text == off_word) {
        out = no_delay;
        return true;
    }
    long long number = 0;
    if (!parse_integer(text, 0, max_delay_ms, number)) {
        error = "expected whole milliseconds from 0 to " + std::to_string(max_delay_ms) +
                (off == off_allowed::yes ? " or off" : "") + ", not '" + std::string(text) + "'";
        return false;
    }
    out = static_cast<int>(number);
    return true;
}

bool parse_channel_delay(std::string_view text, off_allowed off, int &index, int &delay_ms,
                         std::string &error) {
    const auto equals = text.find('=');
    long long number = 0;
    if (equals == std::string_view::npos ||
        !parse_integer(text.substr(0, equals), first_channel_number, sim_channels, number)) {
        error = "expected CHANNEL=MS with CHANNEL 1 to 8, not '" + std::string(text) + "'";
        return false;
    }
    if (!parse_delay_ms(text.substr(equals + 1), off, delay_ms, error)) {
        return false;
    }
    index = static_cast<int>(number) - first_channel_number;
    return true;
}

bool parse_switch(std::string_view text, bool &out, std::string &error) {
    if (text != on_word && text != off_word) {
        error = "expected on or off, not '" + std::string(text) + "'";
        return false;
    }
    out = text == on_word;
    return true;
}

bool parse_late_margin(std::string_view text, int &out, std::string &error) {
    long long number = 0;
    if (!parse_integer(text, 1, max_delay_ms, number)) {
        error = "expected whole milliseconds from 1 to " + std::to_string(max_delay_ms) +
                ", not '" + std::string(text) + "'";
        return false;
    }
    out = static_cast<int>(number);
    return true;
}

bool parse_adapter_latency(std::string_view text, int &out, std::string &error) {
    long long number = 0;
    if (!parse_integer(text, 0, max_adapter_latency_ms, number)) {
        error = "expected whole milliseconds from 0 to " + std::to_string(max_adapter_latency_ms) +
                ", not '" + std::string(text) + "'";
        return false;
    }
    out = static_cast<int>(number);
    return true;
}

std::string format_delay(int delay_ms) {
    return delay_ms == no_delay ? "-" : std::to_string(delay_ms);
}

std::string format_delays(const std::array<int, sim_channels> &delays) {
    std::string text;
    for (const int delay : delays) {
        if (!text.empty()) {
            text += ',';
        }
        text += format_delay(delay);
    }
    return text;
}
