// The few system calls of a transaction, on serial_fd. They exist so that a
// test executable can link its own definitions in place of line_io.cpp and
// drive every timing case without real time or a real line.
//
// Each returns what the system call it wraps returns; line_waiting stores the
// number of input bytes queued in *count (FIONREAD).
#pragma once

#include <cstddef>
#include <sys/types.h>

int line_flush_input(int fd);
ssize_t line_write(int fd, const void *data, size_t length);
ssize_t line_read(int fd, void *data, size_t length);
int line_waiting(int fd, int *count);
void line_sleep_us(unsigned microseconds);
