// zelta-exporter's command line.
//
//   zelta-exporter [--listen [ADDR]:PORT] [--target NAME=KEY:PORT]...
//                  [--timeout MS] [--stale-ms MS] [-h] [-V]
//
// parse_exporter_options fills out and returns run, or help or version (the
// caller prints exporter_usage or the version), or refused with the reason in
// error. Without any --target the one target is default_target_text. Nothing
// here prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/target.h"

constexpr const char default_listen_text[] = ":9110";
constexpr int default_status_timeout_ms = 2000; // zeltad is silent for about 1.7 s in a recovery
constexpr int max_status_timeout_ms = 60000;
constexpr size_t max_targets = 64;

struct exporter_options {
    std::string listen = default_listen_text;
    std::vector<daemon_target> targets;
    int timeout_ms = default_status_timeout_ms; // wait for a status reply
    uint64_t stale_ms = 0;                      // 0: three mean scan periods, at least 1 s
};

enum class parse_outcome { run, help, version, refused };

parse_outcome parse_exporter_options(int argc, char **argv, exporter_options &out,
                                     std::string &error);

extern const char exporter_usage[];
