/*
 * Heap-call counter for the benchmarks, loaded with LD_PRELOAD into zeltad.
 *
 * Counts every call of malloc, calloc, realloc, memalign, posix_memalign,
 * aligned_alloc, valloc and pvalloc (operator new ends in malloc) made after
 * the trigger: the first fflush(stdout), which zeltad calls right after it
 * has written "server ready\n". At process exit the result goes to the file
 * named by ZELTA_ALLOC_COUNT, one line:
 *
 *   armed=<0|1> allocations=<calls after the trigger>
 *
 * armed=0 means the trigger never came, so the count says nothing. The
 * allocations themselves are glibc's own (__libc_*), so free needs no
 * interposing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static atomic_int armed;
static atomic_long allocations;

static void note(void) {
    if (atomic_load_explicit(&armed, memory_order_relaxed)) {
        atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    }
}

void *malloc(size_t size) {
    note();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size) {
    note();
    return __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    note();
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void *pointer = __libc_memalign(alignment, size);
    if (pointer == NULL) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}

void *valloc(size_t size) {
    note();
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void *pvalloc(size_t size) {
    note();
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return __libc_memalign(page, (size + page - 1) / page * page);
}

typedef int (*fflush_fn)(FILE *);

int fflush(FILE *stream) {
    static fflush_fn real_fflush;
    if (real_fflush == NULL) {
        real_fflush = (fflush_fn)dlsym(RTLD_NEXT, "fflush");
    }
    const int result = real_fflush(stream);
    if (stream == stdout) {
        atomic_store_explicit(&armed, 1, memory_order_relaxed);
    }
    return result;
}

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("ZELTA_ALLOC_COUNT");
    if (path == NULL || path[0] == 0) {
        return;
    }
    char line[64];
    const int length = snprintf(line, sizeof line, "armed=%d allocations=%ld\n", atomic_load(&armed),
                                atomic_load(&allocations));
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 && length > 0) {
        const ssize_t written = write(fd, line, (size_t)length);
        (void)written;
    }
    if (fd >= 0) {
        close(fd);
    }
}
