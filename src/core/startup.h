// Start-up hygiene: what zeltad does before it reads its command line, so
// that nothing it opens later can be turned against the serial line.
//
// claim_standard_descriptors opens /dev/null on each of descriptors 0, 1 and
// 2 that is closed at start, so that neither the serial line nor a socket
// can become standard output and receive the daemon's messages. When
// /dev/null cannot be opened it holds the slot with the root directory,
// opened read-only, on which every read and write fails.
// ignore_broken_pipes makes a write into a pipe whose reader has gone fail
// with EPIPE instead of ending the process with SIGPIPE.
// Neither prints or allocates.
#pragma once

void claim_standard_descriptors();
void ignore_broken_pipes();
