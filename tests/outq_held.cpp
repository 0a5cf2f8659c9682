// Loaded into the program (LD_PRELOAD) by the line tests: the port that COM1
// names passes for a UART (its device number: a pty's queue is never asked)
// and answers TIOCOUTQ as one whose line flow control holds, so that
// everything written to it is still queued in the OS (a pseudo-terminal
// itself always says 0); with OUTQ_BYTES_PER_S set, as a line that drains at
// that many bytes a second instead. What it really takes still reaches the
// far end at once.
#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

double g_queued = 0;    // bytes written to the port and not yet left, as of g_at
double g_at = 0;        // when g_queued was last brought up to date

double now_s() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What has left since the last look, at the rate asked (none when held).
void drain_to_now() {
    const char* rate = std::getenv("OUTQ_BYTES_PER_S");
    const double now = now_s();
    if (rate != nullptr) {
        g_queued -= (now - g_at) * std::atof(rate);
        if (g_queued < 0) g_queued = 0;
    }
    g_at = now;
}

bool is_port(int fd) {
    const char* dev = std::getenv("COM1");
    struct stat a{}, b{};
    return dev != nullptr && ::fstat(fd, &a) == 0 && ::stat(dev, &b) == 0 && S_ISCHR(a.st_mode) &&
           a.st_rdev == b.st_rdev;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    static auto real = next<int (*)(int, unsigned long, void*)>("ioctl");
    if (req == TIOCOUTQ && is_port(fd)) {
        drain_to_now();
        *static_cast<int*>(arg) = int(g_queued + 0.999);
        return 0;
    }
    if (req == TIOCGDEV && is_port(fd)) { // a UART's number (ttyS63): a pty is never asked its queue
        *static_cast<unsigned*>(arg) = (4u << 8) | 127u;
        return 0;
    }
    return real(fd, req, arg);
}

extern "C" ssize_t write(int fd, const void* p, size_t n) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    ssize_t r = real(fd, p, n);
    if (r > 0 && is_port(fd)) {
        drain_to_now();
        g_queued += double(r);
    }
    return r;
}
