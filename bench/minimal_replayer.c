/* The baseline a replayer can hardly beat: the data file read once, then per
 * block one console write and one port write, one timer wake-up per pause
 * (clock_nanosleep to its deadline), and a poll for the key. Only for the
 * benchmark; it knows nothing of queues, devices that go away or signals. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "minimal_data.h"

int main(void) {
    const char* dev = getenv("COM1");
    int port = open(dev != NULL ? dev : "/dev/null", O_WRONLY | O_NOCTTY);
    struct termios t;
    if (port >= 0 && tcgetattr(port, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B4800);
        tcsetattr(port, TCSANOW, &t);
    }
    struct termios keys, saved;
    int tty = tcgetattr(0, &saved) == 0;
    if (tty) {
        keys = saved;
        keys.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        tcsetattr(0, TCSANOW, &keys);
    }
    static char data[1 << 20];
    const long got = read_data(data, sizeof data);
    if (got < 0) return 1;
    const size_t n = (size_t)got;
    char block[1026];
    for (;;) {
        size_t len = 0;
        for (size_t i = 0; i < n; ++i) {
            if (data[i] != '#' && len < 1024) {
                block[len++] = data[i];
                continue;
            }
            if (write(port, block, len) < 0) { /* counted as failed by a real replayer */ }
            block[len] = '+';
            if (write(1, block, len + 1) < 0) return 1;
            struct timespec at;
            clock_gettime(CLOCK_MONOTONIC, &at);
            at.tv_nsec += 200000000L;
            at.tv_sec += 1 + at.tv_nsec / 1000000000L;
            at.tv_nsec %= 1000000000L;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
            struct pollfd pf = {0, POLLIN, 0};
            if (poll(&pf, 1, 0) > 0) {
                if (tty) tcsetattr(0, TCSAFLUSH, &saved);
                return 0;
            }
            len = 0;
            if (data[i] != '#') block[len++] = data[i];
        }
    }
}
