/*
 * Turns a vector of target readings into one text page, appended piece by piece to a single
 * string. metrics_text is the entry: it goes family by family, and inside a family target by
 * target, because the format wants all lines of a family together. header() opens a family and
 * sample() adds a line; status_family and channel_family combine the two, choose the targets and
 * take the values from a callback. A report may be absent, so has_status has to be asked before
 * anything reads through it. Nothing is kept between calls.
 */
#include "exposition.h"

#include <cstdio>

#include "client/stale.h"

#ifndef ZELTA_VERSION
// Whatever the build defines here must be a string literal, since info_families joins it to the
// literals beside it at compile time.
#define ZELTA_VERSION "unknown"
#endif

namespace {

// header() writes these strings as they are, so a help text must hold no backslash or line feed,
// which the format would want escaped.
struct family {
    const char *name;
    const char *type;
    const char *help;
};

constexpr family up_family = {"zelta_up", "gauge",
                              "1 when the target's block exists, its running word is set and "
                              "its zeltad answered its status request or its scans go on; else 0."};
constexpr family scans_family = {"zelta_scans_total", "counter",
                                 "Scans zeltad completed since it started."};
constexpr family readings_family = {"zelta_readings_total", "counter",
                                    "Readings since zeltad started, by result."};
constexpr family recoveries_family = {
    "zelta_recoveries_total", "counter",
    "Recoveries zeltad started since it started (after four failed readings in a row)."};
constexpr family reopens_family = {"zelta_reopens_total", "counter",
                                   "Times zeltad opened the line again after a hang-up."};
constexpr family state_family = {"zelta_unit_state", "gauge",
                                 "1 for the unit's current state (ok, silent, unplugged or late; "
                                 "unknown while the block scans but no status reply of its "
                                 "zeltad came), 0 for the others."};
constexpr family build_family = {"zelta_build_info", "gauge",
                                 "Always 1; version is this zelta-exporter's own."};
constexpr family target_info_family = {
    "zelta_target_info", "gauge",
    "Always 1 for a target that is up; device and resolution from zeltad's status reply, "
    "version from its version reply (empty when zeltad does not say)."};
constexpr family channel_info_family = {
    "zelta_channel_info", "gauge",
    "Always 1 for an active channel; name and unit from the unit's settings."};
constexpr family filtered_family = {"zelta_channel_filtered_volts", "gauge",
                                    "The channel's latest filtered value, in volts."};
constexpr family raw_family = {"zelta_channel_raw_volts", "gauge",
                               "The channel's last good raw reading, in volts."};
constexpr family value_family = {
    "zelta_channel_value", "gauge",
    "The channel's filtered value in its own unit (zelta_channel_info): offset + scale x volts."};
constexpr family reading_time_family = {
    "zelta_channel_last_reading_timestamp_seconds", "gauge",
    "When the channel's last good reading was taken, in seconds since 1970."};
constexpr family stale_family = {
    "zelta_channel_stale", "gauge",
    "1 when the channel's last good reading is older than the stale limit (three mean scan "
    "periods of its zeltad, at least 1 s, or --stale-ms), else 0."};

// The states that get a sample of their own. A state added to unit_state has to be added here too,
// or a target in it would show 0 on every line.
constexpr unit_state all_states[] = {unit_state::ok, unit_state::silent, unit_state::unplugged,
                                     unit_state::late};

// The sign is passed apart from the magnitude because whole division loses it: -5 / 1000 is 0, yet
// the text must be -0.005. The longest result, 17 digits, a sign, a point and three decimals, fits
// the buffer.
std::string magnitude_text(bool negative, uint64_t magnitude) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%llu.%03llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 1000),
                  static_cast<unsigned long long>(magnitude % 1000));
    return text;
}

// Runs before the targets are looked at, so a family without samples still shows its HELP and TYPE
// lines.
void header(std::string &out, const family &f) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
}

// name{target="NAME"<extra>} value
void sample(std::string &out, const family &f, const target_reading &r, const std::string &extra,
            const std::string &value) {
    // The target label stands first on each line, so extra is either empty or begins with its own
    // comma.
    out += f.name;
    out += "{target=\"";
    out += r.target->name; // names hold no character that needs escaping
    out += '"';
    out += extra;
    out += "} ";
    out += value;
    out += '\n';
}

// Indexes run from 0 and labels from 1: index 2 gives ,channel="3", with the comma that sample()
// expects.
std::string channel_label(int channel) {
    return ",channel=\"" + std::to_string(channel + 1) + "\"";
}

// The report is tested first, so that status is not read through an absent one.
bool has_status(const target_reading &r) {
    return r.report && r.report->status;
}

// The counters and states of the targets that are up, from their status.
template <typename F>
void status_family(std::string &out, const family &f, const std::vector<target_reading> &readings,
                   F each) {
    header(out, f);
    for (const target_reading &r : readings) {
        if (has_status(r)) {
            // The callback writes its own samples, so one target may get several lines under one
            // header, as the good and failed readings do.
            each(r, *r.report->status);
        }
    }
}

void state_family_samples(std::string &out, const std::vector<target_reading> &readings) {
    header(out, state_family);
    for (const target_reading &r : readings) {
        if (!r.up) {
            continue;
        }
        // A target can be up without a status reply. The && below then stops before the report is
        // read, the four named states get 0 and unknown gets 1. With a reply saying silent, silent
        // alone is 1.
        const bool known = has_status(r);
        for (unit_state state : all_states) {
            sample(out, state_family, r, std::string(",state=\"") + state_name(state) + "\"",
                   known && r.report->status->state == state ? "1" : "0");
        }
        sample(out, state_family, r, ",state=\"unknown\"", known ? "0" : "1");
    }
}

// A label value as the text format wants it: \ " and line feed escaped.
std::string label_value(const std::string &text) {
    // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b.
    // Bytes of multi-byte UTF-8 characters never equal the three special ones and pass unchanged.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The families of the active channels of the targets that are up; each gives
// its value of channel c of r.
template <typename F>
void channel_family(std::string &out, const family &f, const std::vector<target_reading> &readings,
                    F value) {
    header(out, f);
    for (const target_reading &r : readings) {
        // has_status sits in the loop condition, so a target without a status reply gives no lines
        // and channel_active is not called for it. Unlike in status_family, the callback only
        // returns the value's text.
        for (int c = 0; has_status(r) && c < ZELTA_CHANNELS; ++c) {
            if (channel_active(*r.report->status, c)) {
                sample(out, f, r, channel_label(c), value(r, c));
            }
        }
    }
}

// Ten significant digits hide the rounding noise of binary fractions, and %g drops trailing zeros.
// With scale 2.5 and offset -1.25, 1234 mV gives 1.835.
std::string number_text(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

void channel_families(std::string &out, const std::vector<target_reading> &readings) {
    // Written out here instead of through channel_family, whose callback can supply a value but no
    // further labels.
    header(out, channel_info_family);
    for (const target_reading &r : readings) {
        for (int c = 0; has_status(r) && c < ZELTA_CHANNELS; ++c) {
            if (channel_active(*r.report->status, c)) {
                const channel_settings &ch = r.channels[static_cast<size_t>(c)];
                sample(out, channel_info_family, r,
                       channel_label(c) + ",name=\"" + label_value(ch.name) + "\",unit=\"" +
                           label_value(ch.unit) + "\"",
                       "1");
            }
        }
    }
    channel_family(out, filtered_family, readings, [](const target_reading &r, int c) {
        // The braces widen the reading to int64_t, which selects the signed overload of
        // thousandths; a plain int32_t would fit both overloads equally well and not compile.
        return thousandths(int64_t{r.report->block.filtered_mv[c]});
    });
    channel_family(out, raw_family, readings, [](const target_reading &r, int c) {
        return thousandths(int64_t{r.report->block.raw_mv[c]});
    });
    channel_family(out, value_family, readings, [](const target_reading &r, int c) {
        return number_text(engineering_value(r.channels[static_cast<size_t>(c)],
                                             r.report->block.filtered_mv[c]));
    });
    channel_family(out, reading_time_family, readings, [](const target_reading &r, int c) {
        // The age is read without a test of its own, so channel_active must hold only for channels
        // that have one. Milliseconds through thousandths give seconds: a reply at 1700000010500
        // with an age of 2000 gives 1700000008.500.
        const uint64_t age_ms = *r.report->status->age_ms[static_cast<size_t>(c)];
        return thousandths(r.status_wall_ms - static_cast<int64_t>(age_ms));
    });
    channel_family(out, stale_family, readings, [](const target_reading &r, int c) {
        const daemon_status &s = *r.report->status;
        // Worked out from each target's own status, so targets with different scan periods get
        // different limits unless a setting overrides it.
        const uint64_t limit_ms = stale_limit_ms(s, r.report->stale_setting_ms);
        // channel_stale may give no answer; that counts as not stale.
        return channel_stale(s, c, limit_ms).value_or(false) ? "1" : "0";
    });
}

void info_families(std::string &out, const std::vector<target_reading> &readings) {
    header(out, build_family);
    // Written by hand because sample() would add a target label, and this line belongs to the
    // exporter itself.
    out += build_family.name;
    out += "{version=\"" ZELTA_VERSION "\"} 1\n";
    header(out, up_family);
    // The one family with a line for every target, whether it is up or not.
    for (const target_reading &r : readings) {
        sample(out, up_family, r, "", r.up ? "1" : "0");
    }
    header(out, target_info_family);
    for (const target_reading &r : readings) {
        if (has_status(r)) {
            const daemon_status &s = *r.report->status;
            // Fields that zeltad left out become empty labels instead of being dropped, so the set
            // of label names stays the same for every target.
            sample(out, target_info_family, r,
                   ",device=\"" + label_value(s.device.value_or("")) + "\",resolution=\"" +
                       (s.resolution ? std::to_string(*s.resolution) : "") + "\",version=\"" +
                       label_value(r.version) + "\"",
                   "1");
        }
    }
}

} // namespace

// For -5 the cast gives 2^64 - 5, and subtracting that from 0 wraps round to 5. INT64_MIN gives
// 2^63 the same way.
std::string thousandths(int64_t value) {
    // The magnitude of INT64_MIN does not fit int64_t: negate in unsigned arithmetic.
    const uint64_t magnitude =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return magnitude_text(value < 0, magnitude);
}

// Takes the full unsigned range, including values above INT64_MAX that the signed overload could
// not hold.
std::string thousandths(uint64_t value) {
    return magnitude_text(false, value);
}

std::string metrics_text(const std::vector<target_reading> &readings) {
    std::string out;
    // Only a starting size to save reallocations; the string still grows when labels or targets
    // need more.
    out.reserve(1024 + readings.size() * 2048);
    info_families(out, readings);
    status_family(out, scans_family, readings,
                  [&](const target_reading &r, const daemon_status &s) {
                      sample(out, scans_family, r, "", std::to_string(s.scans));
                  });
    status_family(
        out, readings_family, readings, [&](const target_reading &r, const daemon_status &s) {
            sample(out, readings_family, r, ",result=\"good\"", std::to_string(s.good));
            sample(out, readings_family, r, ",result=\"failed\"", std::to_string(s.failed));
        });
    status_family(out, recoveries_family, readings,
                  [&](const target_reading &r, const daemon_status &s) {
                      sample(out, recoveries_family, r, "", std::to_string(s.recoveries));
                  });
    status_family(out, reopens_family, readings,
                  [&](const target_reading &r, const daemon_status &s) {
                      sample(out, reopens_family, r, "", std::to_string(s.reopens));
                  });
    state_family_samples(out, readings);
    channel_families(out, readings);
    return out;
}
