// Figures of a running process and its block, shared by the benchmarks.
//
// status_kib reads one "Name:  N kB" field of /proc/PID/status (-1 when it is
// missing); scan_period_ms is the mean scan period over about seconds, from
// one change of scan_count to another, each change seen within 0.2 ms. It
// waits for scans and never returns while the daemon does not scan.
#pragma once

#include "support/process.h" // cpu_seconds
#include "zelta/shared_block.h"

long status_kib(int pid, const char *field);
double scan_period_ms(shared_block *block, double seconds);
