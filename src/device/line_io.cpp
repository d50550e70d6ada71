#include "device/line_io.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int line_flush_input(int fd) { return tcflush(fd, TCIFLUSH); }

ssize_t line_write(int fd, const void *data, size_t length) { return write(fd, data, length); }

ssize_t line_read(int fd, void *data, size_t length) { return read(fd, data, length); }

int line_waiting(int fd, int *count) { return ioctl(fd, FIONREAD, count); }

void line_sleep_us(unsigned microseconds) { usleep(microseconds); }
