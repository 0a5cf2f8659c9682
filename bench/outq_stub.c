/* Loaded into a measured process (LD_PRELOAD), it makes the pseudo-terminal
 * that COM1 names drain like a 4800-baud line: what is written to it leaves
 * at 480 bytes a second, and TIOCOUTQ reports what is still on its way (a
 * pty itself always reports 0, and is not asked: TIOCGDEV gives a UART's
 * number instead). It counts the queue queries and the writes
 * and leaves them in the file OUTQ_REPORT names at the exit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const double kBytesPerSecond = 480.0; /* 4800 baud, 10 bits a byte */
static double g_busy_until;                 /* when the last byte written has left */
static long g_queries, g_writes;

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int is_port(int fd) {
    const char* dev = getenv("COM1");
    struct stat a, b;
    return dev != NULL && fstat(fd, &a) == 0 && stat(dev, &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    static int (*real)(int, unsigned long, void*);
    if (real == NULL) real = (int (*)(int, unsigned long, void*))dlsym(RTLD_NEXT, "ioctl");
    if (req == TIOCOUTQ && is_port(fd)) {
        double left = g_busy_until - now_s();
        *(int*)arg = left > 0 ? (int)(left * kBytesPerSecond + 0.999) : 0;
        ++g_queries;
        return 0;
    }
    if (req == TIOCGDEV && is_port(fd)) { /* a UART's number (ttyS63): a pty is never asked its queue */
        *(unsigned*)arg = (4u << 8) | 127u;
        return 0;
    }
    return real(fd, req, arg);
}

ssize_t write(int fd, const void* p, size_t n) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    ssize_t r = real(fd, p, n);
    if (r > 0 && is_port(fd)) {
        double now = now_s();
        if (g_busy_until < now) g_busy_until = now;
        g_busy_until += (double)r / kBytesPerSecond;
        ++g_writes;
    }
    return r;
}

__attribute__((destructor)) static void report(void) {
    const char* path = getenv("OUTQ_REPORT");
    FILE* f = path != NULL ? fopen(path, "w") : NULL;
    if (f == NULL) return;
    fprintf(f, "queries=%ld\nport_writes=%ld\n", g_queries, g_writes);
    fclose(f);
}
