// zelta-sim: the unit's side of the serial protocol, as plain functions.
//
// decode_command turns one received byte into a request: 0x01 is the version
// probe; a byte whose bits 4-1 hold resolution - 1 in 7..15 is a conversion
// request (bits 7-5 channel, bit 0 type flag); every other byte is unknown.
// encode_version and encode_reading build the replies. clamp_count limits a
// signal to the full scale of a resolution. Nothing here does I/O or keeps
// state.
#pragma once

#include <array>

enum class request_kind { version, reading, unknown };

struct request {
    request_kind kind = request_kind::unknown;
    int channel = 0;    // 0..7 (bits 7-5; channel number 1..8 less 1), readings only
    int resolution = 0; // 8..16, readings only
    int type_flag = 0;  // 0 or 1, readings only
};

constexpr int max_reply_length = 4; // longest reply ever sent: a reading plus one surplus byte

struct reply {
    std::array<unsigned char, max_reply_length> bytes{};
    int length = 0;
};

constexpr int full_conversion_ms = 800; // nominal conversion time at 16 bits, halved per bit less
constexpr int daemon_reading_margin_ms = 10; // the daemon waits this on top of the nominal time
constexpr long long character_ns = 1041667;  // one byte on the line: 10 bits at 9600 baud

request decode_command(unsigned char byte);
const char *request_name(request_kind kind);

// (1 << resolution) - 1: the largest magnitude of a count at that resolution.
int full_scale(int resolution);
int clamp_count(long long value, int resolution);

reply encode_version();
// Sign byte, then the magnitude high byte first; count lies within +-65535.
reply encode_reading(int count);

// 800 >> (16 - resolution): the unit's nominal conversion time in ms.
int nominal_conversion_ms(int resolution);
// How long the daemon waits for the reply to this request, in ms.
int daemon_timeout_ms(const request &req);
