/* The bound a replayer meets when it hands a block to a pty only once the
 * reader has read the one before: nothing but that round trip. A raw pty
 * read by cat; per block one write of the block to the master, then until
 * the slave is found empty one wait for the reader's read (inotify
 * IN_ACCESS), the event read, and one poll and FIONREAD of the slave. No
 * file, no console, no flush or listener handling. Only for the benchmark:
 *   pty_round_trip BLOCK_BYTES BLOCKS   (prints blocks, us_per_block, mb_s) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int size = atoi(argv[1]), blocks = atoi(argv[2]);
    if (size <= 0 || size > 65536 || blocks <= 0) return 2;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    char name[64];
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) return 1;
    int s = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios t;
    if (s < 0 || tcgetattr(s, &t) != 0) return 1;
    cfmakeraw(&t);
    if (tcsetattr(s, TCSANOW, &t) != 0) return 1;
    int in = inotify_init1(IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, name, IN_ACCESS) < 0) return 1;
    pid_t cat = fork();
    if (cat == 0) {
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        execlp("cat", "cat", name, (char*)0);
        _exit(127);
    }
    usleep(200000); /* cat has opened the slave */
    static char ev[4096], block[65536];
    while (read(in, ev, sizeof ev) > 0) {
    }
    memset(block, 'x', (size_t)size);
    const double t0 = now_s();
    for (int i = 0; i < blocks; ++i) {
        if (write(m, block, (size_t)size) != size) return 1;
        for (int waiting = 1; waiting > 0;) {
            struct pollfd p = {in, POLLIN, 0};
            if (ppoll(&p, 1, NULL, NULL) < 0) return 1;
            while (read(in, ev, sizeof ev) > 0) {
            }
            struct pollfd q = {s, POLLIN, 0};
            waiting = 0;
            if (poll(&q, 1, 0) < 0) return 1;
            if ((q.revents & POLLIN) && ioctl(s, FIONREAD, &waiting) != 0) return 1;
        }
    }
    const double secs = now_s() - t0;
    printf("blocks=%d us_per_block=%.1f mb_s=%.2f\n", blocks, secs / blocks * 1e6, (double)blocks * size / secs / 1e6);
    kill(cat, SIGTERM);
    waitpid(cat, NULL, 0);
    return 0;
}
