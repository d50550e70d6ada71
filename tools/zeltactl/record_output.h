// Where zeltactl record writes: standard output, or files that are always
// created new and, with --rotate, cut at a boundary without losing or
// doubling a scan.
//
// parse_rotate takes "hourly", "daily", a period ("30s", "15min", "6h") or a
// size in bytes ("500000", "64k", "100M", "2G"; k, M and G are powers of
// 1024). Periods are aligned to the epoch in UTC, so "hourly" cuts at every
// full hour and "daily" at midnight UTC. cut_before_row says whether the row
// of a scan read at row_ms (wall clock, ms since the epoch) belongs in a new
// file: its time is at or past the current file's period end, or the file
// has reached the size. The cut always falls between two rows, and the new
// file starts with the row that was due.
//
// rotated_name gives a file's name: PATH as given without rotation; with it,
// PATH's stem, "-", the UTC start of the file's period (or of its first row,
// for a size rule) as YYYYmmddTHHMMSSZ, and PATH's extension:
// "lab.csv" -> "lab-20240501T120000Z.csv". create_new_file never truncates
// or appends: a taken name gets "-1", "-2", ... before the extension, so a
// restarted record starts a file of its own. write_all writes text with one
// write() (more only after a short one), so that a process killed between
// rows leaves whole rows. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>

enum class rotate_kind { none, period, size };

struct rotate_rule {
    rotate_kind kind = rotate_kind::none;
    int64_t period_ms = 0;
    uint64_t bytes = 0;
};

constexpr int64_t ms_per_hour = 3600 * 1000;
constexpr int64_t ms_per_day = 24 * ms_per_hour;

bool parse_rotate(const std::string &text, rotate_rule &out);
// The start and the end of the period that holds wall_ms.
int64_t period_start_ms(const rotate_rule &rule, int64_t wall_ms);
int64_t period_end_ms(const rotate_rule &rule, int64_t wall_ms);
bool cut_before_row(const rotate_rule &rule, int64_t file_end_ms, uint64_t file_bytes,
                    int64_t row_ms);

std::string utc_stamp(int64_t wall_ms); // 20240501T120000Z
std::string rotated_name(const std::string &path, const rotate_rule &rule, int64_t start_ms);
// The descriptor of a file created for writing (O_EXCL), its name in
// created; -1 with the reason in error.
int create_new_file(const std::string &name, std::string &created, std::string &error);
bool write_all(int fd, const std::string &text);
