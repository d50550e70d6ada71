/*
 * Modem-line test layer, loaded with LD_PRELOAD (or linked into a test).
 *
 * A pseudo-terminal has no modem lines: TIOCMBIS, TIOCMBIC, TIOCMSET and
 * TIOCMGET fail on it. This layer passes every ioctl through; when one of
 * those four fails because the terminal lacks modem lines, it keeps the
 * lines' state itself and reports success. Every modem-line request, real or
 * emulated, is appended to the file named by ZELTA_MODEM_LOG, one line each:
 *
 *   <monotonic seconds>.<nanoseconds> <pid> <request> <lines> DTR=<0|1> RTS=<0|1>
 *
 * where request is TIOCMBIS, TIOCMBIC, TIOCMSET or TIOCMGET, lines is DTR,
 * RTS, DTR|RTS or - and the last two fields are the state afterwards. A close
 * of a descriptor that had modem-line requests adds "<time> <pid> CLOSE".
 *
 * The port's serial settings (TIOCGSERIAL, TIOCSSERIAL) are emulated the same
 * way on a terminal that has none: the flags are one value per process,
 * starting from ZELTA_MODEM_SERIAL_FLAGS (a number, 0 when unset; 0x2000 is
 * ASYNC_LOW_LATENCY), and back at that value once a descriptor that asked
 * for them is closed, as a replugged adapter comes back with its defaults. With ZELTA_MODEM_SERIAL_REFUSE=1 an emulated
 * TIOCSSERIAL fails with EPERM, as a driver that refuses the change does.
 * Each such request, real or emulated, adds one line:
 *
 *   <time> <pid> <request> <result> LOW_LATENCY=<0|1>
 *
 * where request is TIOCGSERIAL or TIOCSSERIAL, result is - for success or the
 * errno's name (EPERM) and the last field is the low-latency flag afterwards.
 * A request that fails for any other reason passes through unlogged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define MAX_TRACKED_FD 1024
#define TRACKED 0x10000 /* this descriptor had modem-line requests */
#define SERIAL_TRACKED 0x20000 /* this descriptor had serial-settings requests */
#define LINES_ON_OPEN (TIOCM_DTR | TIOCM_RTS)
#define SERIAL_FLAGS_VARIABLE "ZELTA_MODEM_SERIAL_FLAGS"
#define SERIAL_REFUSE_VARIABLE "ZELTA_MODEM_SERIAL_REFUSE"

static int line_state[MAX_TRACKED_FD];

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);

static ioctl_fn real_ioctl(void) {
    static ioctl_fn fn;
    if (fn == NULL) {
        fn = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    }
    return fn;
}

static close_fn real_close(void) {
    static close_fn fn;
    if (fn == NULL) {
        fn = (close_fn)dlsym(RTLD_NEXT, "close");
    }
    return fn;
}

static void log_line(const char *text) {
    const char *path = getenv("ZELTA_MODEM_LOG");
    if (path == NULL || path[0] == 0) {
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[160];
    int length = snprintf(line, sizeof line, "%lld.%09ld %d %s\n", (long long)now.tv_sec,
                          now.tv_nsec, (int)getpid(), text);
    if (length <= 0 || (size_t)length >= sizeof line) {
        return;
    }
    int saved = errno;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t written = write(fd, line, (size_t)length);
        (void)written;
        real_close()(fd);
    }
    errno = saved;
}

static const char *line_names(int bits) {
    switch (bits & (TIOCM_DTR | TIOCM_RTS)) {
    case TIOCM_DTR:
        return "DTR";
    case TIOCM_RTS:
        return "RTS";
    case TIOCM_DTR | TIOCM_RTS:
        return "DTR|RTS";
    default:
        return "-";
    }
}

static const char *request_name(unsigned long request) {
    switch (request) {
    case TIOCMBIS:
        return "TIOCMBIS";
    case TIOCMBIC:
        return "TIOCMBIC";
    case TIOCMSET:
        return "TIOCMSET";
    default:
        return "TIOCMGET";
    }
}

static int is_modem_request(unsigned long request) {
    return request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET ||
           request == TIOCMGET;
}

/* The emulated state after request, given the state before it. */
static int apply(unsigned long request, int state, int bits) {
    switch (request) {
    case TIOCMBIS:
        return state | bits;
    case TIOCMBIC:
        return state & ~bits;
    case TIOCMSET:
        return bits;
    default:
        return state;
    }
}

static void log_request(unsigned long request, int bits, int state) {
    char text[96];
    snprintf(text, sizeof text, "%s %s DTR=%d RTS=%d", request_name(request),
             request == TIOCMGET ? "-" : line_names(bits), (state & TIOCM_DTR) != 0,
             (state & TIOCM_RTS) != 0);
    log_line(text);
}

static int is_serial_request(unsigned long request) {
    return request == TIOCGSERIAL || request == TIOCSSERIAL;
}

/* The emulated serial flags of this process, read from the environment on first use. */
static int serial_flags_known;
static int serial_flags;

static int emulated_serial_flags(void) {
    if (!serial_flags_known) {
        const char *text = getenv(SERIAL_FLAGS_VARIABLE);
        serial_flags = text != NULL ? (int)strtol(text, NULL, 0) : 0;
        serial_flags_known = 1;
    }
    return serial_flags;
}

static int serial_refused(void) {
    const char *text = getenv(SERIAL_REFUSE_VARIABLE);
    return text != NULL && strcmp(text, "1") == 0;
}

static void log_serial_request(unsigned long request, int failed_with, int flags) {
    char text[96];
    snprintf(text, sizeof text, "%s %s LOW_LATENCY=%d",
             request == TIOCGSERIAL ? "TIOCGSERIAL" : "TIOCSSERIAL",
             failed_with == EPERM ? "EPERM" : "-", ((unsigned)flags & ASYNC_LOW_LATENCY) != 0);
    log_line(text);
}

/* A real port's answer is mirrored; a terminal without serial settings gets
 * this process's emulated ones. */
static int serial_request(int fd, unsigned long request, struct serial_struct *settings) {
    int result = real_ioctl()(fd, request, settings);
    if (result == 0) {
        log_serial_request(request, 0, settings->flags);
        return 0;
    }
    if (errno != ENOTTY && errno != EINVAL) {
        return result;
    }
    if (request == TIOCGSERIAL) {
        memset(settings, 0, sizeof *settings);
        settings->flags = emulated_serial_flags();
        log_serial_request(request, 0, settings->flags);
        return 0;
    }
    if (serial_refused()) {
        log_serial_request(request, EPERM, emulated_serial_flags());
        errno = EPERM;
        return -1;
    }
    serial_flags = settings->flags;
    serial_flags_known = 1;
    log_serial_request(request, 0, serial_flags);
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);

    if (is_serial_request(request) && argument != NULL) {
        if (fd >= 0 && fd < MAX_TRACKED_FD) {
            line_state[fd] |= SERIAL_TRACKED;
        }
        return serial_request(fd, request, (struct serial_struct *)argument);
    }
    int result = real_ioctl()(fd, request, argument);
    if (!is_modem_request(request) || fd < 0 || fd >= MAX_TRACKED_FD || argument == NULL) {
        return result;
    }
    int *bits = (int *)argument;
    if ((line_state[fd] & TRACKED) == 0) {
        line_state[fd] = (line_state[fd] & SERIAL_TRACKED) | TRACKED | LINES_ON_OPEN;
    }
    int state = line_state[fd] & ~(TRACKED | SERIAL_TRACKED);
    if (result == 0) {
        /* A real terminal with modem lines: mirror what it did. */
        state = request == TIOCMGET ? *bits : apply(request, state, *bits);
    } else if (errno == ENOTTY || errno == EINVAL) {
        if (request == TIOCMGET) {
            *bits = state;
        } else {
            state = apply(request, state, *bits);
        }
        result = 0;
    } else {
        return result;
    }
    line_state[fd] = (line_state[fd] & SERIAL_TRACKED) | TRACKED | state;
    log_request(request, request == TIOCMGET ? 0 : *bits, state);
    return result;
}

int close(int fd) {
    if (fd >= 0 && fd < MAX_TRACKED_FD && (line_state[fd] & SERIAL_TRACKED) != 0) {
        serial_flags_known = 0;
    }
    if (fd >= 0 && fd < MAX_TRACKED_FD && (line_state[fd] & TRACKED) != 0) {
        log_line("CLOSE");
    }
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
        line_state[fd] = 0;
    }
    return real_close()(fd);
}
