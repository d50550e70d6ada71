// The few system calls of a transaction and of its waits, on serial_fd and
// the query socket. They exist so that a test executable can link its own
// definitions in place of line_io.cpp and drive every timing case without
// real time or a real line.
//
// Times are microseconds on CLOCK_MONOTONIC: line_now_us reads the clock.
// line_flush_input returns the number of input bytes it discarded (as
// FIONREAD counted them just before the flush; 0 when it cannot count them),
// or -1 when the flush failed. line_write, line_read and line_waiting return
// what the system call they wrap returns; line_waiting stores the number of
// input bytes queued in *count (FIONREAD).
// line_sleep_until_us returns once deadline_us has passed, line_sleep_us
// once that many microseconds have; a signal does not cut either short.
// line_await_input returns true as soon as fd is ready to be read (input, or
// an error to collect) before deadline_us, and false once deadline_us has
// passed, also when fd cannot be waited on; it reads nothing, and a signal
// does not end it early.
// line_get_serial and line_set_serial read and write the port's serial
// settings (TIOCGSERIAL, TIOCSSERIAL) and return what ioctl returns.
// None of them prints or allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

int line_flush_input(int fd);
ssize_t line_write(int fd, const void *data, size_t length);
ssize_t line_read(int fd, void *data, size_t length);
int line_waiting(int fd, int *count);

struct serial_struct;
int line_get_serial(int fd, serial_struct *settings);
int line_set_serial(int fd, const serial_struct *settings);

int64_t line_now_us();
void line_sleep_until_us(int64_t deadline_us);
void line_sleep_us(unsigned microseconds);
bool line_await_input(int fd, int64_t deadline_us);
