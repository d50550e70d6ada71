/*
 * Keeps a process at the kernel's default timer slack (50 us), loaded with
 * LD_PRELOAD into zeltad by the adapter bench: prctl(PR_SET_TIMERSLACK, ...)
 * succeeds and does nothing; every other prctl passes through.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/prctl.h>

typedef int (*prctl_fn)(int, unsigned long, unsigned long, unsigned long, unsigned long);

int prctl(int option, ...) {
    va_list args;
    va_start(args, option);
    unsigned long a2 = va_arg(args, unsigned long);
    unsigned long a3 = va_arg(args, unsigned long);
    unsigned long a4 = va_arg(args, unsigned long);
    unsigned long a5 = va_arg(args, unsigned long);
    va_end(args);
    if (option == PR_SET_TIMERSLACK) {
        return 0;
    }
    static prctl_fn real;
    if (real == 0) {
        real = (prctl_fn)dlsym(RTLD_NEXT, "prctl");
    }
    return real(option, a2, a3, a4, a5);
}
